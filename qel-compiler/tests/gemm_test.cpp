// Configuration checks, derived sizes and resident block placement of plan_blocked_gemm.
#include "qel_compiler/gemm.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gemm_layout.hpp"
#include "planner_test_support.hpp"

namespace qel_compiler {
namespace {

// The end-to-end layer: 512 × 2048 by 2048 × 2048, 64 × 64 blocks, 1472 tiles.
BlockedGemmConfig end_to_end_layer() {
  // The arguments are data type, rows, inner dimension, columns, column block, inner block, row
  // block and tile count, in the order small_f32 passes them.
  return testing::gemm_config(GemmDataType::F32{}, 512, 2048, 2048, 64, 64, 13, 1472);
}

BlockedGemmConfig small_f32(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns,
                            std::uint16_t row_block, std::uint16_t tiles) {
  return testing::gemm_config(GemmDataType::F32{}, rows, inner, columns, 64, 64, row_block, tiles);
}

// Success folds to the string "planned" and failure to the error message, so accepting and
// rejecting cases compare with one EXPECT_EQ.
std::string failure(const BlockedGemmConfig& config) {
  auto plan = plan_blocked_gemm(config);
  if (plan) return "planned";
  return plan.error().message();
}

TEST(GemmLayout, AlignRoundsUpToAnyAlignment) {
  const struct {
    std::uint32_t value, alignment, aligned;
  } cases[] = {
      {0x60010, 32, 0x60020},       {0x60020, 32, 0x60020}, {0, 7, 0}, {5, 3, 6}, {6, 3, 6},
      {0xFFFFFFE0, 32, 0xFFFFFFE0}, {0x80D00, 32, 0x80D00}};
  // Values round up to a multiple of any alignment, not just powers of two: 5 by 3 gives 6 and 0
  // stays 0. The already aligned 0xFFFFFFE0 comes back unchanged rather than wrapping.
  for (const auto& c : cases) {
    EXPECT_EQ(align_u32(c.value, c.alignment), c.aligned) << c.value << " to " << c.alignment;
  }
}

TEST(GemmLayout, EndToEndShapeDerivesTheDocumentedSizes) {
  auto layout = gemm_detail::derive_gemm_layout(end_to_end_layer());
  ASSERT_TRUE(layout) << layout.error().message();
  // 512 rows in blocks of at most 13 need 40 block rows, and 512 / 40 is 12 remainder 32, so block
  // rows 0 to 31 get 13 rows and row_start_of(39) = 32 × 13 + 7 × 12 = 500. An F32 13 × 64 left
  // block is 3328 bytes and a 64 × 64 right block 16384, so a slot is 19712 bytes, output_end is
  // 0x80000 + 3328 and right operands start 3328 past 0x50000.
  EXPECT_EQ(layout->row_grid, 40);
  EXPECT_EQ(layout->base_rows, 12);
  EXPECT_EQ(layout->larger_row_shards, 32);
  EXPECT_EQ(layout->column_grid, 32);
  EXPECT_EQ(layout->inner_grid, 32);
  EXPECT_EQ(layout->output_block_count, 1280u);
  EXPECT_EQ(layout->right_block_bytes, 16384u);
  EXPECT_EQ(layout->max_left_bytes, 3328u);
  EXPECT_EQ(layout->max_output_bytes, 3328u);
  EXPECT_EQ(layout->exchange_slot_bytes, 19712u);
  EXPECT_EQ(layout->inner_batch_size, 1);
  EXPECT_EQ(layout->output_end, 0x80D00u);
  EXPECT_EQ(layout->right_exchange_address, 0x50D00u);
  // Tensor ids come in runs: 1280 left blocks, then 1024 right blocks, then 1280 outputs, then
  // scratch, with evacuation ids starting two 1280-spans after scratch.
  EXPECT_EQ(layout->output_tensor_base, 1280u + 1024u);
  EXPECT_EQ(layout->scratch_tensor_base, 1280u + 1024u + 1280u);
  EXPECT_EQ(layout->evacuation_tensor_base, 1280u + 1024u + 3 * 1280u);
  EXPECT_EQ(layout->rows_of(31), 13);
  EXPECT_EQ(layout->rows_of(32), 12);
  EXPECT_EQ(layout->row_start_of(39), 500);
}

TEST(GemmLayout, BalancesRowsOverBlockRows) {
  // F16 keeps 86-row blocks within one exchange slot.
  BlockedGemmConfig config = small_f32(512, 32, 32, 100, 64);
  config.data_type = GemmDataType::F16{};
  config.block_dimension = 32;
  config.inner_block_dimension = 32;
  auto plan = plan_blocked_gemm(config);
  ASSERT_TRUE(plan) << plan.error().message();
  std::vector<std::uint16_t> rows, starts;
  for (const BlockPlacement& block : plan->output) {
    rows.push_back(block.rows);
    starts.push_back(block.row_start);
  }
  // Rows are balanced rather than packed to the row block: 512 rows need ceil(512 / 100) = 6 block
  // rows, and 512 / 6 is 85 remainder 2, so only the first two hold 86.
  EXPECT_EQ(rows, (std::vector<std::uint16_t>{86, 86, 85, 85, 85, 85}));
  EXPECT_EQ(starts, (std::vector<std::uint16_t>{0, 86, 172, 257, 342, 427}));
}

TEST(GemmLayout, RejectsConfigurationsWithTheFirstFailingCheck) {
  const std::string shape_f32 =
      "invalid graph: blocked GEMM requires a supported column block and inner blocks divisible by "
      "8";
  const std::string shape_f8 =
      "invalid graph: blocked GEMM requires a supported column block and inner blocks divisible by "
      "32";
  const std::string memory_window =
      "SRAM allocation failed: GEMM operands do not fit their required QEL21 memory elements";
  struct Case {
    const char* name;
    BlockedGemmConfig config;
    std::string message;
  };
  const auto with = [](auto change) {
    BlockedGemmConfig config = end_to_end_layer();
    change(config);
    return config;
  };
  // Each case edits the passing end-to-end layer. In the data-limit case the window from 0xA0000
  // is one byte short of 0x4D00 = 3328 + 16384, one left and one right block.
  const std::vector<Case> cases = {
      {"zero rows", with([](auto& c) { c.rows = 0; }), shape_f32},
      {"zero inner dimension", with([](auto& c) { c.inner_dimension = 0; }), shape_f32},
      {"zero columns", with([](auto& c) { c.columns = 0; }), shape_f32},
      {"f32 block 32", with([](auto& c) { c.block_dimension = 32; }), shape_f32},
      {"f32 block 128", with([](auto& c) { c.block_dimension = 128; }), shape_f32},
      {"inner block off the micro grid", with([](auto& c) { c.inner_block_dimension = 60; }),
       shape_f32},
      {"zero inner block", with([](auto& c) { c.inner_block_dimension = 0; }), shape_f32},
      {"columns not whole blocks", with([](auto& c) { c.columns = 2050; }), shape_f32},
      {"inner not whole blocks", with([](auto& c) { c.inner_dimension = 2056; }), shape_f32},
      {"empty data window", with([](auto& c) { c.data_limit = c.data_base; }), shape_f32},
      {"f8 inner block 48", with([](auto& c) {
         c.data_type = GemmDataType::F8F143{0, 0};
         c.inner_block_dimension = 48;
         c.inner_dimension = 48 * 4;
       }),
       shape_f8},
      {"f8 product scale 32", with([](auto& c) {
         // The two F8F143 fields add up to the product scale: 20 + 12 = 32 and -20 - 13 = -33 fall
         // just outside the signed six-bit range -32..31.
         c.data_type = GemmDataType::F8F143{20, 12};
       }),
       "invalid graph: native FP8 GEMM product scale is outside the hardware's signed six-bit "
       "range"},
      {"f8 product scale -33", with([](auto& c) {
         c.data_type = GemmDataType::F8F143{-20, -13};
       }),
       "invalid graph: native FP8 GEMM product scale is outside the hardware's signed six-bit "
       "range"},
      {"no tiles", with([](auto& c) { c.tile_count = 0; }),
       "invalid graph: blocked GEMM requires at least one tile"},
      {"zero row block", with([](auto& c) { c.row_block_dimension = 0; }),
       "invalid graph: blocked GEMM requires a non-zero row block dimension"},
      {"23 rows in 12-row blocks", with([](auto& c) {
         // 23 rows need two 12-row block rows, but balancing gives 12 and 11 rows, and 11 is below
         // the row block.
         c.rows = 23;
         c.row_block_dimension = 12;
       }),
       "invalid graph: blocked GEMM requires at least 12 rows in every balanced row shard"},
      {"f16 128-byte-wide blocks exceed a transfer", with([](auto& c) {
         c.data_type = GemmDataType::F16{};
         // An F16 128 × 128 block is 128 × 128 × 2 = 32768 bytes.
         c.block_dimension = 128;
         c.inner_block_dimension = 128;
       }),
       "invalid graph: 32768-byte GEMM blocks exceed one exchange transfer"},
      {"86-row left block and right block exceed the staging window",
       with([](auto& c) { c.row_block_dimension = 100; }),
       "SRAM allocation failed: one GEMM operand pair and its scratch do not fit on a tile"},
      {"operand window overlaps the accumulator", with([](auto& c) {
         // This window covers the accumulators at 0x80000..0x80D00.
         c.data_base = 0x7C000;
         c.data_limit = 0x90000;
       }),
       memory_window},
      {"unaligned data base", with([](auto& c) { c.data_base = 0xA0004; }), memory_window},
      {"operand pair beyond the data limit", with([](auto& c) { c.data_limit = 0xA4D00 - 1; }),
       memory_window},
      {"accumulator beyond interleaved memory", with([](auto& c) {
         c.data_type = GemmDataType::F16{};
         c.block_dimension = 128;
         c.inner_block_dimension = 16;
         // 512 rows in 200-row blocks balance to 171, 171 and 170. The largest F16 accumulator is
         // then 171 × 128 × 2 = 43776 bytes, more than the 32768-byte one that the accepting test
         // below shows filling interleaved memory.
         c.row_block_dimension = 200;
       }),
       memory_window},
      // Several faults at once: the earlier check is reported.
      {"shape before product scale", with([](auto& c) {
         c.data_type = GemmDataType::F8F143{20, 12};
         // 48 is not a multiple of 32, so the shape message wins over the out-of-range scale.
         c.inner_block_dimension = 48;
       }),
       shape_f8},
      {"product scale before row shards", with([](auto& c) {
         c.data_type = GemmDataType::F8F143{20, 12};
         c.rows = 23;
         c.row_block_dimension = 12;
       }),
       "invalid graph: native FP8 GEMM product scale is outside the hardware's signed six-bit "
       "range"},
      {"row shards before block size", with([](auto& c) {
         c.data_type = GemmDataType::F16{};
         c.block_dimension = 128;
         c.inner_block_dimension = 128;
         c.rows = 23;
         c.row_block_dimension = 12;
       }),
       "invalid graph: blocked GEMM requires at least 12 rows in every balanced row shard"},
      {"staging window before the memory windows", with([](auto& c) {
         c.row_block_dimension = 100;
         // Across these last four cases the reported order is shape, product scale, row shards,
         // then transfer size, with the staging window ahead of the memory windows.
         c.data_base = 0xA0004;
       }),
       "SRAM allocation failed: one GEMM operand pair and its scratch do not fit on a tile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(c.config), c.message);
  }
}

TEST(GemmLayout, WindowsThatOnlyTouchAreAccepted) {
  // 24-row blocks on two tiles: a 6144-byte left block, a 16384-byte right block and a
  // 6144-byte accumulator ending at 0x81800.
  const auto with = [](auto change) {
    BlockedGemmConfig config = small_f32(24, 64, 64, 24, 2);
    change(config);
    return config;
  };
  const struct {
    const char* name;
    BlockedGemmConfig config;
  } cases[] = {
      {"operand window starts at the accumulator's end", with([](auto& c) {
         c.data_base = 0x81800;
         c.data_limit = 0x90000;
       })},
      {"operand window ends at the accumulator", with([](auto& c) {
         // The accumulator spans 0x80000..0x81800, so a window starting at 0x81800, or this one
         // ending exactly at 0x80000 with room for one operand pair below it, touches it without
         // overlapping.
         c.data_base = 0x80000 - 6144 - 16384;
         c.data_limit = 0x90000;
       })},
      {"resident data ends at the data limit",
       with([](auto& c) { c.data_limit = 0xA0000 + 6144 + 16384 + 6144; })},
      {"accumulator fills interleaved memory", with([](auto& c) {
         c.data_type = GemmDataType::F16{};
         c.rows = 128;
         c.row_block_dimension = 128;
         c.inner_dimension = 16;
         c.inner_block_dimension = 16;
         c.columns = 128;
         c.block_dimension = 128;
       })},
  };
  // In the data-limit case, 0xA0000 + 28672 is exactly what the one non-computing tile holds: its
  // left, right and output blocks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(c.config), "planned");
  }
}

TEST(GemmLayout, AcceptsEveryBlockDimensionForSixteenBitTypes) {
  for (const std::uint16_t block : std::vector<std::uint16_t>{32, 64, 128}) {
    SCOPED_TRACE(block);
    // With F16, column blocks of 32, 64 and 128 all divide 256 columns, whereas F32 rejects 32 and
    // 128 in the case list above.
    BlockedGemmConfig config = small_f32(24, 64, 256, 24, 8);
    config.data_type = GemmDataType::F16{};
    config.block_dimension = block;
    config.inner_block_dimension = 32;
    EXPECT_EQ(failure(config), "planned");
  }
  // Eight-bit weights keep a 128 × 128 block within one transfer where F16 does not; the
  // expanded copy then overflows interleaved memory, a later check.
  BlockedGemmConfig config = small_f32(24, 128, 128, 24, 8);
  config.data_type = GemmDataType::F16F8Weights{0};
  config.block_dimension = 128;
  config.inner_block_dimension = 128;
  EXPECT_EQ(
      failure(config),
      "SRAM allocation failed: GEMM operands do not fit their required QEL21 memory elements");
  // Only the type changes: F16 doubles the right block to 32768 bytes, so the transfer check now
  // fires, while eight-bit weights kept it at 16384.
  config.data_type = GemmDataType::F16{};
  EXPECT_EQ(failure(config), "invalid graph: 32768-byte GEMM blocks exceed one exchange transfer");
}

TEST(GemmPlacement, StoresOperandsOnTheLeastFilledNonConsumer) {
  // Two 12-row block rows, one inner block and two column blocks give 2 left, 2 right and 4 output
  // blocks. Output block i computes on tile i, so left block 0, needed by tiles 0 and 1, lands on
  // tile 2. Right block 0 (tiles 0 and 2) picks empty tile 3 over tile 1, which already holds 3072
  // bytes, and right block 1 picks empty tile 0.
  auto plan = plan_blocked_gemm(small_f32(24, 64, 128, 12, 4));
  ASSERT_TRUE(plan) << plan.error().message();
  // 12-row left blocks are 3072 bytes, right blocks 16384.
  const std::vector<BlockPlacement> left = {
      {TensorId{0}, 2, 0xA0000, 0, 0, 0, 12, 0, 64},
      {TensorId{1}, 1, 0xA0000, 1, 0, 12, 12, 0, 64},
  };
  const std::vector<BlockPlacement> right = {
      {TensorId{2}, 3, 0xA0000, 0, 0, 0, 64, 0, 64},
      {TensorId{3}, 0, 0xA0000, 0, 1, 0, 64, 64, 64},
  };
  // Each output home sits one tile past its computing tile, after what that tile already holds:
  // 3072 bytes on tiles 1 and 2 put it at 0xA0C00, and 16384 bytes on tiles 3 and 0 put it at
  // 0xA4000.
  const std::vector<BlockPlacement> output = {
      {TensorId{4}, 1, 0xA0C00, 0, 0, 0, 12, 0, 64},
      {TensorId{5}, 2, 0xA0C00, 0, 1, 0, 12, 64, 64},
      {TensorId{6}, 3, 0xA4000, 1, 0, 12, 12, 0, 64},
      {TensorId{7}, 0, 0xA4000, 1, 1, 12, 12, 64, 64},
  };
  EXPECT_EQ(plan->left, left);
  EXPECT_EQ(plan->right, right);
  EXPECT_EQ(plan->output, output);

  // The first allocations are the permanent homes, in left, right, output order.
  std::vector<BlockPlacement> placed = left;
  placed.insert(placed.end(), right.begin(), right.end());
  placed.insert(placed.end(), output.begin(), output.end());
  ASSERT_GE(plan->schedule.allocations.size(), placed.size());
  for (std::size_t i = 0; i < placed.size(); ++i) {
    SCOPED_TRACE(i);
    const Allocation& home = plan->schedule.allocations[i];
    EXPECT_EQ(home.tensor, placed[i].tensor);
    EXPECT_EQ(home.tile, placed[i].tile);
    EXPECT_EQ(home.address, placed[i].address);
    // Sizes follow the home order: two 3072-byte left blocks, two 16384-byte right blocks, then
    // 3072-byte outputs.
    EXPECT_EQ(home.size, i < 2 ? 3072u : (i < 4 ? 16384u : 3072u));
    EXPECT_TRUE(home.is_permanent());
    EXPECT_EQ(home.kind, AllocationKind(AllocationKind::Home{}));
  }
  EXPECT_EQ(plan->schedule.tile_count, 4);
}

TEST(GemmPlacement, OperandsThatEveryTileConsumesGoToTheLowestLeastFilledTile) {
  // Four block columns on four tiles: every tile computes with every left block. Block row 0
  // holds 13 rows (3328 bytes), block row 1 12 rows (3072 bytes).
  auto plan = plan_blocked_gemm(small_f32(25, 192, 256, 13, 4));
  ASSERT_TRUE(plan) << plan.error().message();
  std::vector<std::pair<std::uint16_t, std::uint32_t>> placed;
  // Tensors 0 to 2 are the 3328-byte row-0 left blocks and 3 to 5 the 3072-byte row-1 ones. Tensor
  // 3 takes the empty tile 3. Tensor 4 goes to tile 3 again at 0xA0C00, since 3072 is less than
  // 3328. Tensor 5 goes to tile 0 at 0xA0D00 once tile 3 holds 6144.
  for (const BlockPlacement& block : plan->left) placed.emplace_back(block.tile, block.address);
  // Tensor 5 prefers tile 1, but tiles 0 to 2 all hold 3328 bytes: the lowest tile wins.
  EXPECT_EQ(
      placed,
      (std::vector<std::pair<std::uint16_t, std::uint32_t>>{
          {0, 0xA0000}, {1, 0xA0000}, {2, 0xA0000}, {3, 0xA0000}, {3, 0xA0C00}, {0, 0xA0D00}}));
}

TEST(GemmPlacement, OneTileHoldsEverything) {
  // Two 12-row block rows and two 64-deep inner blocks give 4 left blocks, and two inner by two
  // column blocks give 4 right blocks.
  auto plan = plan_blocked_gemm(small_f32(24, 128, 128, 12, 1));
  ASSERT_TRUE(plan) << plan.error().message();
  for (const auto* list : {&plan->left, &plan->right, &plan->output}) {
    for (const BlockPlacement& block : *list) EXPECT_EQ(block.tile, 0);
  }
  // Packed one after the other: 4 left blocks, 4 right blocks, then the outputs.
  EXPECT_EQ(plan->right.front().address, 0xA0000u + 4 * 3072);
  EXPECT_EQ(plan->output.front().address, 0xA0000u + 4 * 3072 + 4 * 16384);
}

TEST(GemmPlacement, ReportsTheFirstTileWhoseResidentDataOverflows) {
  // One tile: one operand pair fits, the whole matrix does not.
  BlockedGemmConfig config = small_f32(24, 128, 128, 12, 1);
  // Tile 0 needs 4 × 3072 + 4 × 16384 + 4 × 3072 = 0x16000 bytes, ending at 0xB6000, far past
  // 0xA4C00.
  config.data_limit = 0xA0000 + 3072 + 16384;
  EXPECT_EQ(failure(config),
            "SRAM allocation failed: GEMM resident data exhausts tile 0: 0xb6000 exceeds 0xa4c00");
  // Two tiles: everything lands on tile 1, the only tile that does not compute; tile 0 is
  // empty and not reported.
  config = small_f32(24, 64, 64, 24, 2);
  // 6144 + 16384 + 6144 = 28672 bytes end tile 1 at 0xA7000, 6144 past the limit 0xA5800.
  config.data_limit = 0xA0000 + 6144 + 16384;
  EXPECT_EQ(failure(config),
            "SRAM allocation failed: GEMM resident data exhausts tile 1: 0xa7000 exceeds 0xa5800");
}

}  // namespace
}  // namespace qel_compiler
