// plan_blocked_mlp and its steps: layer arenas and tensor ranges, accumulator forwarding,
// GELU transitions, joining, the network output and the end-to-end network.
#include "qel_compiler/mlp.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "gemm_layout.hpp"
#include "mlp_detail.hpp"
#include "planner_test_support.hpp"
#include "qel_compiler_testing/default_mlp.hpp"
#include "qel_support/tile_memory_map.hpp"

namespace qel_compiler {
namespace {

using testing::compute_at;
using testing::entries;
using testing::exchange_at;
using testing::gemm_config;
using testing::plan_or_fail;

BlockedMlpConfig small_network(std::uint16_t batch, std::uint16_t width, std::uint16_t layers,
                               std::uint16_t tiles) {
  return BlockedMlpConfig{.batch = batch,
                          .width = width,
                          .layers = layers,
                          .block_dimension = 64,
                          .inner_block_dimension = 64,
                          .row_block_dimension = 12,
                          .tile_count = tiles,
                          .data_base = qel_support::tile_memory::kDefaultDataBase,
                          .data_limit = qel_support::tile_memory::kDefaultDataLimit,
                          .data_type = GemmDataType::F32{}};
}

std::string failure(const BlockedMlpConfig& config) {
  auto plan = plan_blocked_mlp(config);
  return plan ? "planned" : plan.error().message();
}

void expect_ops_equal_indices(const Schedule& schedule) {
  for (std::size_t i = 0; i < schedule.phases.size(); ++i) {
    if (const auto* compute = schedule.phases[i].compute()) {
      ASSERT_EQ(compute->op, OpId{i}) << "phase " << i;
    }
  }
}

TEST(PlanBlockedMlp, OneLayerEndsWithOneGeluTransition) {
  // 24 × 128 on 8 tiles: four 12 × 64 blocks; the GEMM has 6 phases.
  auto plan = plan_blocked_mlp(small_network(24, 128, 1, 8));
  ASSERT_TRUE(plan) << plan.error().message();
  const Schedule& schedule = plan->schedule;
  // Eight phases: the six GEMM phases, then the final transition's exchange (phase 6) and its GELU
  // compute (phase 7).
  ASSERT_EQ(schedule.phases.size(), 8u);
  expect_ops_equal_indices(schedule);
  EXPECT_EQ(schedule.tile_count, 8);
  ASSERT_EQ(plan->weights.size(), 1u);
  EXPECT_EQ(plan->weights[0].size(), 4u);
  EXPECT_EQ(plan->input.size(), 4u);

  // Layer tensors run to 26 (the last evacuated chunk), so the network output starts at 27,
  // on tile i, packed after the layer's resident data (which ends at 0xA4C00 on tile 1).
  ASSERT_EQ(plan->output.size(), 4u);
  // Output block i sits on tile i; with two column blocks, blocks 0 and 1 cover rows 0 to 11 and
  // blocks 2 and 3 rows 12 to 23, and their column starts alternate between 0 and 64.
  for (std::uint16_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const BlockPlacement& block = plan->output[i];
    EXPECT_EQ(block.tensor, TensorId{27u + i});
    EXPECT_EQ(block.tile, i);
    EXPECT_EQ(block.address, 0xA4C00u);
    EXPECT_EQ(block.rows, 12);
    EXPECT_EQ(block.row_start, i < 2 ? 0 : 12);
    EXPECT_EQ(block.column_start, i % 2 == 0 ? 0 : 64);
  }

  // The GEMM's output blocks (tensors 8 to 11 on tiles 1 to 4) move to the output tiles.
  EXPECT_EQ(exchange_at(schedule, 6).transfers,
            (std::vector<Transfer>{{1, 0, TensorId{8}, 3072},
                                   {2, 1, TensorId{9}, 3072},
                                   {3, 2, TensorId{10}, 3072},
                                   {4, 3, TensorId{11}, 3072}}));
  // The last eight allocations come from the final transition: first the four output homes, live
  // from 0 forever, then four staging areas at 0x50000 for exchange phase 6. Each is 3072 bytes,
  // which is 12 rows × 64 columns × 4 bytes.
  const std::vector<Allocation> tail(schedule.allocations.end() - 8, schedule.allocations.end());
  for (std::uint16_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tail[i], (Allocation{TensorId{27u + i}, i, 0xA4C00, 3072, 0, kForever,
                                   AllocationKind::Home{}}));
    EXPECT_EQ(tail[4 + i], (Allocation{TensorId{8u + i}, i, 0x50000, 3072, 6, 7,
                                       AllocationKind::ExchangeStaging{6}}));
  }

  // The fourth command runs on tile 3 and reads its staged tensor 11 as both inputs. It writes
  // output tensor 30, which is 27 + 3. Its first argument matches the block's 12 rows, and its
  // block row and column metadata are both 1 because it starts at row 12, column 64.
  const auto& gelus = compute_at(schedule, 7).commands;
  ASSERT_EQ(gelus.size(), 4u);
  const KernelCommand& gelu = gelus[3];
  EXPECT_EQ(gelu.tile, 3);
  EXPECT_EQ(gelu.output, TensorId{30});
  EXPECT_EQ(gelu.inputs, (std::vector<TensorId>{TensorId{11}, TensorId{11}}));
  EXPECT_EQ(gelu.arguments, (std::vector<std::uint32_t>{12, 2, 0}));
  EXPECT_EQ(gelu.specialization.operation, "gelu_c16_to_a8");
  EXPECT_EQ(gelu.specialization.shape, (std::vector<std::uint64_t>{12, 64}));
  EXPECT_EQ(gelu.specialization.worker_count, 6);
  EXPECT_EQ(gelu.specialization.role, "layer-0");
  EXPECT_EQ(gelu.specialization.alignment, 8u);
  EXPECT_EQ(entries(gelu.metadata),
            (std::vector<std::pair<std::string, std::string>>{{"columns", "64"},
                                                              {"label", "MLP layer 0 GeLU"},
                                                              {"layer", "0"},
                                                              {"output_block_column", "1"},
                                                              {"output_block_row", "1"},
                                                              {"rows", "12"}}));
}

// With two layers, layer 0's accumulators feed layer 1 directly. So layer 0 drops its two
// evacuation phases, which gives 4 + 2 + 6 + 2 = 14 phases.
TEST(PlanBlockedMlp, ForwardsAccumulatorsIntoTheNextLayer) {
  auto plan = plan_blocked_mlp(small_network(24, 128, 2, 8));
  ASSERT_TRUE(plan) << plan.error().message();
  const Schedule& schedule = plan->schedule;
  // Layer 0 keeps 4 of its 6 phases, then its transition, layer 1's 6 and the final two.
  ASSERT_EQ(schedule.phases.size(), 4u + 2 + 6 + 2);
  expect_ops_equal_indices(schedule);
  // The joined list must still pass the schedule's own allocation check, even though every
  // lifetime has been shifted.
  const auto valid = schedule.validate_allocations();
  EXPECT_TRUE(valid) << valid.error().message();

  // Layer 0 no longer evacuates: nothing of it lives from phase 4 on except the transition,
  // and its output blocks (tensors 8 to 11) have no storage at all.
  for (const Allocation& allocation : schedule.allocations) {
    // For layer 0's tensors, output blocks 8 to 11 must have no allocation at all. Any home that
    // is not permanent must also end its life within layer 0's four kept phases.
    if (allocation.tensor.value > 26) continue;  // layer 1 and the network output
    EXPECT_FALSE(allocation.tensor.value >= 8 && allocation.tensor.value <= 11)
        << "output block " << allocation.tensor.value << " kept";
    if (allocation.kind.exchange_staging() == nullptr && allocation.live_until != kForever) {
      EXPECT_LT(allocation.live_from, 4u) << "tensor " << allocation.tensor.value;
    }
  }

  // The transition reads the accumulators (tensors 12 to 15, computed on tiles 0 to 3) and
  // writes layer 1's left blocks in place, as GELU commands of layer 0.
  const auto& transfers = exchange_at(schedule, 4).transfers;
  // The transition's exchange is phase 4 and its GELU compute is phase 5. Layer 1 starts at phase
  // 6.
  const auto& gelus = compute_at(schedule, 5).commands;
  ASSERT_EQ(transfers.size(), 4u);
  ASSERT_EQ(gelus.size(), 4u);
  ASSERT_EQ(plan->weights.size(), 2u);
  // For each i, accumulator 12 + i moves from tile i to the tile whose GELU writes layer 1's left
  // block 27 + i. So the destination tile of each transfer equals the tile of its command.
  for (std::uint16_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(transfers[i].source_tile, i);
    EXPECT_EQ(transfers[i].tensor, TensorId{12u + i});
    EXPECT_EQ(gelus[i].inputs, (std::vector<TensorId>{TensorId{12u + i}, TensorId{12u + i}}));
    EXPECT_EQ(gelus[i].specialization.role, "layer-0");
    EXPECT_EQ(gelus[i].output.value, 27u + i);  // layer 1 numbers its tensors from 27
    EXPECT_EQ(gelus[i].tile, transfers[i].destination_tile);
  }
  // Accumulator 12 stays live from layer 0's first phase until the end of the transition's
  // exchange, so the staging copy still reads live data.
  const auto accumulator =
      std::ranges::find(schedule.allocations, TensorId{12}, &Allocation::tensor);
  ASSERT_NE(accumulator, schedule.allocations.end());
  EXPECT_EQ(accumulator->live_from, 0u);
  EXPECT_EQ(accumulator->live_until, 5u);  // through the transition's exchange phase

  // Layer 1's schedule is shifted behind the transition.
  EXPECT_EQ(compute_at(schedule, 7).commands.front().metadata.find("label"),
            "MLP layer 1: GEMM block (0, 0) inner block 0");
  EXPECT_EQ(compute_at(schedule, 7).commands.front().metadata.find("layer"), "1");
  EXPECT_EQ(compute_at(schedule, 13).commands.front().specialization.role, "layer-1");
}

// Each config fails at a different step of planning. The expected messages show that errors from
// the GEMM planner and from the joining steps come through unchanged.
TEST(PlanBlockedMlp, ReportsTheFirstFailure) {
  struct Case {
    const char* name;
    BlockedMlpConfig config;
    std::string message;
  };
  BlockedMlpConfig no_layers = small_network(24, 128, 0, 8);
  BlockedMlpConfig eleven_rows = small_network(11, 128, 1, 8);
  // A 24 × 192 network on 4 tiles has 2 × 3 = 6 output blocks, more than there are tiles, so the
  // GEMM runs in two waves. With two layers, forwarding rejects this. With one layer, the final
  // transition puts two blocks on one tile instead.
  BlockedMlpConfig two_waves = small_network(24, 192, 2, 4);
  BlockedMlpConfig two_waves_last = small_network(24, 192, 1, 4);
  BlockedMlpConfig expanding = small_network(24, 128, 2, 8);
  // Two layers with F16F8Weights fail when the accumulator phase is looked for.
  expanding.data_type = GemmDataType::F16F8Weights{0};
  // One 24 × 64 block on two tiles: the layer fills tile 1 up to 0xA7000, where the output
  // block would start on tile 0.
  BlockedMlpConfig full = small_network(24, 64, 1, 2);
  // A single 24-row, 64-column block takes 24 × 64 × 4 = 6144 = 0x1800 bytes. Starting at 0xA7000,
  // the output would end at 0xA8800, past the limit.
  full.row_block_dimension = 24;
  full.data_limit = 0xA7000;
  const std::vector<Case> cases = {
      {"no layers", no_layers, "invalid graph: blocked MLP requires at least one layer"},
      {"GEMM error passes unchanged", eleven_rows,
       "invalid graph: blocked GEMM requires at least 12 rows in every balanced row shard"},
      {"forwarded layer with two waves", two_waves,
       "invalid graph: MLP accumulator forwarding requires a single-wave GEMM"},
      {"last layer with two waves", two_waves_last,
       "invalid graph: MLP transition assigns multiple blocks to one destination tile"},
      {"expanded weights", expanding,
       "invalid graph: MLP could not identify the final GEMM accumulator phase"},
      {"output beyond the arena", full,
       "SRAM allocation failed: MLP resident data exhausts tile 0: 0xa8800 exceeds 0xa7000"},
  };
  // Each case is planned from scratch, and the error message of that case's failing step is
  // compared as a string.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(c.config), c.message);
  }
  // An output that ends exactly at the limit fits.
  full.data_limit = 0xA8800;
  EXPECT_EQ(failure(full), "planned");
}

// A 2 × 2 grid of blocks on 4 tiles still gives one block per tile, so forwarding applies and the
// phase count matches the 8-tile run.
TEST(PlanBlockedMlp, ForwardsAGemmThatOccupiesEveryTile) {
  // Four output blocks on four tiles are still one wave.
  auto plan = plan_blocked_mlp(small_network(24, 128, 2, 4));
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->schedule.phases.size(), 4u + 2 + 6 + 2);
  const auto valid = plan->schedule.validate_allocations();
  EXPECT_TRUE(valid) << valid.error().message();
}

// The planner joins its layers in one list, in place; this joins separately planned layers
// with the steps one at a time, each list copied, and expects the same schedule.
Schedule joined_layer_by_layer(const BlockedMlpConfig& config, const BlockedMlpPlan& planned) {
  // The layers are planned first, each into its own plan. They are joined in a second loop.
  std::vector<BlockedGemmPlan> layers;
  // Each layer's arena starts where the previous layer's resident data ends, rounded up to 32
  // bytes. For example, an end of 0xA4C05 becomes 0xA4C20.
  std::uint32_t data_base = config.data_base;
  // Tensors are renumbered so that each layer continues one past the previous layer's highest
  // tensor id.
  std::uint64_t tensor_base = 0;
  for (std::uint16_t layer = 0; layer < config.layers; ++layer) {
    BlockedGemmConfig gemm = gemm_config(config.data_type, config.batch, config.width, config.width,
                                         config.block_dimension, config.inner_block_dimension,
                                         config.row_block_dimension, config.tile_count);
    gemm.data_base = data_base;
    gemm.data_limit = config.data_limit;
    // Planning with the layer index makes the commands already carry that layer's labels and
    // metadata.
    auto plan = gemm_detail::plan_blocked_gemm(gemm, layer);
    EXPECT_TRUE(plan) << plan.error().message();
    if (!plan) return {};
    const auto end = mlp::resident_end(*plan, config.data_type.element_bytes());
    EXPECT_TRUE(end);
    if (!end) return {};
    data_base = (*end + 31) & ~std::uint32_t{31};
    mlp::remap_tensors(*plan, tensor_base);
    tensor_base = mlp::maximum_tensor(*plan) + 1;
    layers.push_back(std::move(*plan));
  }
  Schedule out;
  std::vector<BlockPlacement> previous;
  // Every layer except the last is deferred, which drops its evacuation and returns its
  // accumulators. From layer 1 on, the transition out of the previous layer goes in before this
  // layer's schedule and writes this layer's left blocks.
  for (std::uint64_t layer = 0; layer < layers.size(); ++layer) {
    BlockedGemmPlan& plan = layers[layer];
    const bool last = layer + 1 == layers.size();
    std::vector<BlockPlacement> deferred;
    if (!last) deferred = mlp::defer_single_wave_output(plan).value();
    if (layer > 0) {
      EXPECT_TRUE(mlp::append_activation_transition(out.phases, out.allocations, previous,
                                                    plan.left, layer - 1, config.data_type));
    }
    EXPECT_TRUE(mlp::append_schedule(out.phases, out.allocations, plan.schedule));
    // The next transition reads the deferred accumulators. After the last layer, it reads that
    // layer's evacuated output blocks instead.
    previous = last ? plan.output : deferred;
  }
  const std::uint32_t element_bytes = config.data_type.element_bytes();
  // Output homes are copied from the planner's own placements and appended after every layer's
  // allocations. That way only the joining is compared, not where the output was placed.
  for (const BlockPlacement& block : planned.output) {
    out.allocations.push_back(
        Allocation{.tensor = block.tensor,
                   .tile = block.tile,
                   .address = block.address,
                   .size = std::uint32_t{block.rows} * block.columns * element_bytes,
                   .live_from = 0,
                   .live_until = kForever,
                   .kind = AllocationKind::Home{}});
  }
  // The final transition writes the network output and is labelled with the last layer's index.
  EXPECT_TRUE(mlp::append_activation_transition(
      out.phases, out.allocations, previous, planned.output, config.layers - 1u, config.data_type));
  out.tile_count = config.tile_count;
  return out;
}

TEST(PlanBlockedMlp, JoinsInPlaceWhatTheStepsJoinOneLayerAtATime) {
  // The last case has 36 / 12 = 3 row blocks and 192 / 64 = 3 column blocks, which is 9 blocks on
  // 9 tiles.
  const BlockedMlpConfig cases[] = {
      small_network(24, 128, 1, 8),
      small_network(24, 128, 3, 8),
      small_network(24, 128, 3, 4),  // every tile computes, so transitions move every block
      small_network(36, 192, 4, 9),
  };
  for (const BlockedMlpConfig& config : cases) {
    SCOPED_TRACE(fmt::format("{} layers on {} tiles", config.layers, config.tile_count));
    const auto plan = plan_blocked_mlp(config);
    ASSERT_TRUE(plan) << plan.error().message();
    const Schedule expected = joined_layer_by_layer(config, *plan);
    EXPECT_EQ(plan->schedule.phases, expected.phases);
    // The sizes are checked first, so a difference in count is reported before the element-wise
    // comparison.
    ASSERT_EQ(plan->schedule.allocations.size(), expected.allocations.size());
    EXPECT_EQ(plan->schedule.allocations, expected.allocations);
  }
}

// When a GEMM is given an existing allocation list, the result must be that list unchanged,
// followed by exactly the allocations it would plan alone. Its phases must not change.
TEST(MlpSteps, GemmPlannerAppendsItsAllocationsToTheGivenList) {
  const BlockedGemmConfig config = gemm_config(GemmDataType::F32{}, 24, 128, 128, 64, 64, 12, 3);
  const std::vector<Allocation> before = {Allocation{.tensor = TensorId{900},
                                                     .tile = 1,
                                                     .address = 0x50000,
                                                     .size = 64,
                                                     .live_from = 0,
                                                     .live_until = kForever,
                                                     .kind = AllocationKind::Home{}}};
  const auto alone = gemm_detail::plan_blocked_gemm(config, 2);
  // Tensor 900 lies outside the plan's own numbering, so it cannot collide with anything the
  // planner adds.
  const auto appended = gemm_detail::plan_blocked_gemm(config, 2, before);
  ASSERT_TRUE(alone && appended);
  std::vector<Allocation> expected = before;
  expected.insert(expected.end(), alone->schedule.allocations.begin(),
                  alone->schedule.allocations.end());
  EXPECT_EQ(appended->schedule.allocations, expected);
  EXPECT_EQ(appended->schedule.phases, alone->schedule.phases);
}

TEST(PlanBlockedMlp, ChecksTheOutputBeforeAnyTransition) {
  // Six blocks on four tiles cannot be forwarded, a failure found when joining the layers.
  BlockedMlpConfig config = small_network(24, 192, 2, 4);
  EXPECT_EQ(failure(config),
            "invalid graph: MLP accumulator forwarding requires a single-wave GEMM");
  // Where the two layers' resident data ends, the network output has no room left.
  std::uint32_t arena = config.data_base;
  for (int layer = 0; layer < 2; ++layer) {
    BlockedGemmConfig layer_config = gemm_config(GemmDataType::F32{}, 24, 192, 192, 64, 64, 12, 4);
    layer_config.data_base = arena;
    auto gemm = plan_blocked_gemm(layer_config);
    ASSERT_TRUE(gemm) << gemm.error().message();
    const auto end = mlp::resident_end(*gemm, 4);
    ASSERT_TRUE(end);
    arena = (*end + 31) & ~31u;
  }
  // Setting the limit to that end leaves no room for output. The error then comes from the output
  // check instead of forwarding, which shows the output is checked first.
  config.data_limit = arena;
  // Output blocks 0 and 4 go to tile 0.
  EXPECT_EQ(failure(config),
            fmt::format("SRAM allocation failed: MLP resident data exhausts tile 0: 0x{:x} exceeds "
                        "0x{:x}",
                        arena + 2 * 3072, arena));
}

// The end-to-end network, planned once per test binary.
class EndToEndMlp : public ::testing::Test {
 protected:
  // The suite plans once and keeps a pointer into the plan returned by reference. If the assertion
  // fails, it returns early and the pointer stays null. Each test checks for null before using it.
  static void SetUpTestSuite() {
    const auto& planned = qel_compiler_testing::default_mlp_plan();
    ASSERT_TRUE(planned) << planned.error().message();
    plan_ = &*planned;
  }
  static const BlockedMlpPlan* plan_;
};
// The pointer starts null until SetUpTestSuite succeeds.
const BlockedMlpPlan* EndToEndMlp::plan_ = nullptr;

// Layers 0 to 6 keep 64 phases each, after dropping their two evacuation phases, and layer 7 keeps
// all 66. With eight two-phase transitions, that is 7 × 64 + 66 + 16 = 530 phases.
TEST_F(EndToEndMlp, HasFiveHundredThirtyPhases) {
  ASSERT_NE(plan_, nullptr);
  const Schedule& schedule = plan_->schedule;
  ASSERT_EQ(schedule.phases.size(), 7u * 64 + 66 + 8 * 2);
  expect_ops_equal_indices(schedule);
  EXPECT_EQ(plan_->weights.size(), 8u);
  EXPECT_EQ(plan_->input.size(), 1280u);
  // Layer L (L >= 1) starts at 66 L; its incoming transition occupies the two phases before.
  for (std::size_t layer = 1; layer < 8; ++layer) {
    SCOPED_TRACE(layer);
    const std::size_t first = 66 * layer;
    EXPECT_EQ(exchange_at(schedule, first - 2).transfers.size(), 1280u);
    const auto& gelus = compute_at(schedule, first - 1).commands;
    ASSERT_EQ(gelus.size(), 1280u);
    EXPECT_EQ(gelus.front().specialization.role, "layer-" + std::to_string(layer - 1));
    EXPECT_EQ(compute_at(schedule, first + 1).commands.front().metadata.find("layer"),
              std::to_string(layer));
  }
}

TEST_F(EndToEndMlp, PassesAllocationValidation) {
  // Accumulators and staging areas of different layers share addresses but never phases.
  ASSERT_NE(plan_, nullptr);
  const auto valid = plan_->schedule.validate_allocations();
  EXPECT_TRUE(valid) << valid.error().message();
}

TEST_F(EndToEndMlp, GeluCommandsSpreadRowsOverSixWorkers) {
  ASSERT_NE(plan_, nullptr);
  const Schedule& schedule = plan_->schedule;
  // The transitions into layers 1 to 7, then the final one.
  for (const std::size_t phase : {65u, 131u, 197u, 263u, 329u, 395u, 461u, 529u}) {
    SCOPED_TRACE(phase);
    const auto& gelus = compute_at(schedule, phase).commands;
    ASSERT_EQ(gelus.size(), 1280u);
    for (std::size_t i = 0; i < gelus.size(); ++i) {
      const KernelCommand& gelu = gelus[i];
      ASSERT_EQ(gelu.specialization.operation, "gelu_c16_to_a8");
      ASSERT_EQ(gelu.specialization.worker_count, 6);
      ASSERT_EQ(gelu.specialization.alignment, 8u);
      // Block rows 0 to 31 hold 13 rows, the rest 12.
      ASSERT_EQ(gelu.arguments, i < 1024 ? (std::vector<std::uint32_t>{13, 2, 1})
                                         : (std::vector<std::uint32_t>{12, 2, 0}));
    }
  }
}

TEST_F(EndToEndMlp, OutputBlockIOnTileIAtTheArenaEnd) {
  ASSERT_NE(plan_, nullptr);
  ASSERT_EQ(plan_->output.size(), 1280u);
  // Every output block shares the first block's address, each on its own tile.
  const std::uint32_t address = plan_->output.front().address;
  for (std::uint16_t i = 0; i < 1280; ++i) {
    ASSERT_EQ(plan_->output[i].tile, i);
    ASSERT_EQ(plan_->output[i].address, address);
  }
  // Above every layer's resident blocks, on every tile.
  for (const auto& weights : plan_->weights) {
    for (const BlockPlacement& block : weights) {
      // Each weight block ends at its address plus rows × columns × 4 bytes, and that end must not
      // pass the output address.
      ASSERT_LE(block.address + std::uint32_t{block.rows} * block.columns * 4, address);
    }
  }
  // The output block with the most rows, 13 × 64 × 4 = 3328 bytes, must still end at or below
  // 0xE8000.
  EXPECT_LE(address + 13u * 64 * 4, 0xE8000u);
}

TEST_F(EndToEndMlp, LabelsNameTheirLayer) {
  ASSERT_NE(plan_, nullptr);
  const Schedule& schedule = plan_->schedule;
  // 66 × 3 + 1 is layer 3's first compute phase. 66 × 7 + 65 = 527 is layer 7's last phase, its
  // store. 66 × 7 + 67 = 529 is the final GELU.
  EXPECT_EQ(compute_at(schedule, 66 * 3 + 1).commands.at(33).metadata.find("label"),
            "MLP layer 3: GEMM block (1, 1) inner block 0");
  EXPECT_EQ(compute_at(schedule, 66 * 7 + 65).commands.at(0).metadata.find("label"),
            "MLP layer 7: store GEMM block (0, 0) rows 0..13");
  EXPECT_EQ(compute_at(schedule, 66 * 7 + 67).commands.at(0).metadata.find("label"),
            "MLP layer 7 GeLU");
}

// Planning the same config again must give identical schedules and placements, so the plan does
// not depend on leftover state.
TEST_F(EndToEndMlp, PlanningAgainGivesTheSameSchedule) {
  ASSERT_NE(plan_, nullptr);
  auto again = plan_blocked_mlp(qel_compiler_testing::default_mlp_config());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->schedule == plan_->schedule);
  EXPECT_EQ(again->input, plan_->input);
  EXPECT_EQ(again->weights, plan_->weights);
  EXPECT_EQ(again->output, plan_->output);
}

// resident_end returns the largest end over all left, right and output blocks. An empty plan is an
// error.
TEST(MlpSteps, ResidentEndCoversEveryBlockAtOutputWidth) {
  BlockedGemmPlan plan;
  EXPECT_EQ(mlp::resident_end(plan, 4).error().message(), "invalid graph: empty GEMM plan in MLP");
  plan.left.push_back(BlockPlacement{.address = 0x100, .rows = 2, .columns = 3});
  plan.output.push_back(BlockPlacement{.address = 0x10, .rows = 10, .columns = 10});
  // At 4 bytes, the output ends at 0x10 + 400 = 0x1A0, beyond the left block's 0x100 + 24. At 1
  // byte, the left block's 0x106 is past the output's 0x74.
  EXPECT_EQ(mlp::resident_end(plan, 4), 0x10u + 400);
  EXPECT_EQ(mlp::resident_end(plan, 1), 0x100u + 6);
  // A block at 0xFFFFFFF0 with 32 bytes would wrap a 32-bit address, so the error is reported
  // instead of a wrapped end.
  plan.right.push_back(BlockPlacement{.address = 0xFFFFFFF0, .rows = 1, .columns = 8});
  EXPECT_EQ(mlp::resident_end(plan, 4).error().message(),
            "SRAM allocation failed: MLP resident range overflow");
}

// remap_tensors adds the base to every tensor id the plan holds. That covers block placements,
// allocation tensors, alias sources, transfer tensors, and command inputs and outputs. The highest
// id moves from 6 to 106.
TEST(MlpSteps, RemapShiftsEveryTensorReference) {
  // F16 with a 300-row block evacuates in two chunks, so the plan holds aliases too.
  BlockedGemmPlan plan =
      plan_or_fail(gemm_config(GemmDataType::F16{}, 300, 16, 32, 32, 16, 300, 2));
  const BlockedGemmPlan before = plan;
  EXPECT_EQ(mlp::maximum_tensor(plan), 6u);
  mlp::remap_tensors(plan, 100);
  EXPECT_EQ(mlp::maximum_tensor(plan), 106u);
  EXPECT_EQ(plan.output[0].tensor, TensorId{102});
  EXPECT_EQ(plan.left[0].tensor, TensorId{100});
  EXPECT_EQ(plan.right[0].tensor, TensorId{101});
  ASSERT_EQ(plan.schedule.allocations.size(), before.schedule.allocations.size());
  std::size_t aliases = 0;
  for (std::size_t i = 0; i < plan.schedule.allocations.size(); ++i) {
    const Allocation& a = plan.schedule.allocations[i];
    EXPECT_EQ(a.tensor.value, before.schedule.allocations[i].tensor.value + 100);
    // Each alias made by the two-chunk evacuation must now point at the remapped output tensor
    // 102.
    if (const auto* alias = a.kind.home_alias()) {
      ++aliases;
      EXPECT_EQ(alias->source, TensorId{102});
    }
  }
  EXPECT_EQ(aliases, 2u);
  // Phases are compared pairwise with the copy taken before remapping. The lists line up because
  // remapping changes only ids.
  for (std::size_t p = 0; p < plan.schedule.phases.size(); ++p) {
    if (const auto* exchange = plan.schedule.phases[p].exchange()) {
      const auto& old = *before.schedule.phases[p].exchange();
      for (std::size_t t = 0; t < exchange->transfers.size(); ++t) {
        EXPECT_EQ(exchange->transfers[t].tensor.value, old.transfers[t].tensor.value + 100);
      }
    } else {
      const auto& old = *before.schedule.phases[p].compute();
      const auto& now = *plan.schedule.phases[p].compute();
      for (std::size_t c = 0; c < now.commands.size(); ++c) {
        EXPECT_EQ(now.commands[c].output.value, old.commands[c].output.value + 100);
        for (std::size_t i = 0; i < now.commands[c].inputs.size(); ++i) {
          EXPECT_EQ(now.commands[c].inputs[i].value, old.commands[c].inputs[i].value + 100);
        }
      }
    }
  }
}

// annotate_layer skips exchange phases. In each command it prefixes an existing label with the
// layer, overwrites a "layer" entry (9 becomes 3), and adds one where it is missing.
TEST(MlpSteps, AnnotateSetsLayerAndPrefixesLabels) {
  Schedule schedule;
  schedule.phases.emplace_back(Phase::Exchange{});
  KernelCommand labelled;
  labelled.metadata = Metadata{{"label", "GEMM block (0, 0) inner block 0"}, {"layer", "9"}};
  KernelCommand plain;
  plain.metadata = Metadata{{"rows", "12"}};
  schedule.phases.emplace_back(Phase::Compute{OpId{1}, {labelled, plain}});
  mlp::annotate_layer(schedule, 3);
  const auto& commands = schedule.phases[1].compute()->commands;
  EXPECT_EQ(entries(commands[0].metadata),
            (std::vector<std::pair<std::string, std::string>>{
                {"label", "MLP layer 3: GEMM block (0, 0) inner block 0"}, {"layer", "3"}}));
  EXPECT_EQ(entries(commands[1].metadata),
            (std::vector<std::pair<std::string, std::string>>{{"layer", "3"}, {"rows", "12"}}));
}

// The MLP planner asks the GEMM planner for commands already annotated for their layer; they
// must be what annotating the plain plan gives, for every kind of command (GEMM, weight
// expansion, output copy) and with or without profile metadata.
TEST(MlpSteps, GemmPlannedForALayerEqualsThePlainPlanAnnotated) {
  struct Case {
    const char* what;
    BlockedGemmConfig config;
  };
  // The same FP32 two-wave config, with profile metadata turned off, checks that annotation does
  // not depend on that metadata.
  BlockedGemmConfig without_metadata =
      gemm_config(GemmDataType::F32{}, 24, 128, 128, 64, 64, 12, 3);
  without_metadata.retain_profile_metadata = false;
  const Case cases[] = {
      {"FP32, two waves", gemm_config(GemmDataType::F32{}, 24, 128, 128, 64, 64, 12, 3)},
      {"FP8 weights expanded",
       gemm_config(GemmDataType::F16F8Weights{-1}, 24, 64, 128, 64, 32, 24, 4)},
      {"no profile metadata", without_metadata},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BlockedGemmPlan expected = plan_or_fail(c.config);
    // The plain plan is annotated afterwards. It must match a plan annotated during planning,
    // first entry by entry so a mismatch names the command, then as a whole.
    mlp::annotate_layer(expected.schedule, 5);
    const auto annotated = gemm_detail::plan_blocked_gemm(c.config, 5);
    ASSERT_TRUE(annotated) << annotated.error().message();
    ASSERT_EQ(annotated->schedule.phases.size(), expected.schedule.phases.size());
    for (std::size_t p = 0; p < expected.schedule.phases.size(); ++p) {
      const auto* compute = expected.schedule.phases[p].compute();
      if (compute == nullptr) continue;
      const auto& got = annotated->schedule.phases[p].compute()->commands;
      ASSERT_EQ(got.size(), compute->commands.size());
      for (std::size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(entries(got[k].metadata), entries(compute->commands[k].metadata));
      }
    }
    EXPECT_EQ(annotated->schedule, expected.schedule);

    // Numbered from a base, it is the same plan remapped: every block on the same tile.
    mlp::remap_tensors(expected, 1001);
    const auto based = gemm_detail::plan_blocked_gemm(c.config, 5, {}, 1001);
    ASSERT_TRUE(based) << based.error().message();
    EXPECT_EQ(based->schedule, expected.schedule);
    EXPECT_EQ(based->left, expected.left);
    EXPECT_EQ(based->right, expected.right);
    EXPECT_EQ(based->output, expected.output);
  }
}

// A forwarded layer is planned without the evacuation that deferring drops: what remains is
// the same, and the evacuation's last tensor is still known. More than one wave keeps it.
TEST(MlpSteps, ForwardedGemmIsTheDeferredPlanWithoutItsEvacuation) {
  struct Case {
    const char* what;
    BlockedGemmConfig config;
    bool single_wave;
    std::size_t chunks;  // evacuated per output block of a single wave
  };
  // The first case's 13-row blocks fit in one transfer. The second case's 70-row blocks exceed 64
  // rows and need two.
  const Case cases[] = {
      // An evacuation transfer carries up to 64 rows of 64 FP32 columns.
      {"one chunk per block", gemm_config(GemmDataType::F32{}, 26, 128, 128, 64, 64, 13, 8), true,
       1},
      {"two chunks per block", gemm_config(GemmDataType::F32{}, 140, 64, 128, 64, 16, 70, 8), true,
       2},
      {"two waves", gemm_config(GemmDataType::F32{}, 24, 128, 128, 64, 64, 12, 3), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both plans use layer 1 and tensor base 40. The second one passes true to skip the
    // evacuation.
    auto full = gemm_detail::plan_blocked_gemm(c.config, 1, {}, 40);
    auto forwarded = gemm_detail::plan_blocked_gemm(c.config, 1, {}, 40, true);
    ASSERT_TRUE(full && forwarded) << (full ? forwarded : full).error().message();
    const auto layout = gemm_detail::derive_gemm_layout(c.config, 40);
    ASSERT_TRUE(layout);
    // The layout alone must predict the full plan's highest tensor, the evacuation's last one, so
    // the forwarded plan can still number what follows.
    EXPECT_EQ(gemm_detail::evacuation_maximum_tensor(*layout, full->output),
              mlp::maximum_tensor(*full));
    if (!c.single_wave) {
      EXPECT_EQ(forwarded->schedule, full->schedule);
      continue;
    }
    const auto& phases = full->schedule.phases;
    // In a single-wave plan, the next-to-last phase is the evacuation exchange, with chunks ×
    // output blocks transfers.
    EXPECT_EQ(phases[phases.size() - 2].exchange()->transfers.size(),
              c.chunks * full->output.size());
    EXPECT_EQ(forwarded->schedule.phases.size() + 2, full->schedule.phases.size());
    const auto deferred_full = mlp::defer_single_wave_output(*full);
    // Deferring the full plan changes it in place. Deferring the forwarded plan marks which
    // allocations would be dropped without removing them. Erasing those marked allocations makes
    // both schedules equal.
    auto deferred = mlp::defer_output_phases(*forwarded, forwarded->schedule.allocations, false);
    ASSERT_TRUE(deferred_full && deferred);
    EXPECT_EQ(deferred->accumulators, *deferred_full);
    std::erase_if(forwarded->schedule.allocations,
                  [&](const Allocation& a) { return deferred->dropped(a); });
    EXPECT_EQ(forwarded->schedule, full->schedule);
  }
}

TEST(MlpSteps, DeferRequiresOneAccumulatorCommandPerOutputBlock) {
  // The plan has 4 output blocks on 8 tiles, so it is one wave with a four-phase GEMM before
  // evacuation.
  const BlockedGemmPlan plan =
      plan_or_fail(gemm_config(GemmDataType::F32{}, 24, 128, 128, 64, 64, 12, 8));

  BlockedGemmPlan deferred = plan;
  auto accumulators = mlp::defer_single_wave_output(deferred);
  ASSERT_TRUE(accumulators) << accumulators.error().message();
  ASSERT_EQ(accumulators->size(), 4u);
  // Accumulators 12 to 15 stay where they were computed, on tiles 0 to 3 at 0x80000, and keep the
  // output blocks' shapes.
  for (std::uint16_t i = 0; i < 4; ++i) {
    BlockPlacement expected = plan.output[i];
    expected.tensor = TensorId{12u + i};
    expected.tile = i;
    expected.address = 0x80000;
    EXPECT_EQ((*accumulators)[i], expected);
  }
  EXPECT_EQ(deferred.schedule.phases.size(), 4u);
  // Deferring removes the 4 output homes and 3 evacuation allocations per block.
  EXPECT_EQ(deferred.schedule.allocations.size(),
            plan.schedule.allocations.size() - 4 /* output homes */ - 3 * 4 /* evacuation */);

  struct Case {
    const char* name;
    void (*damage)(BlockedGemmPlan&);
    std::string message;
  };
  // Each damage breaks one condition that defer_single_wave_output checks on a copy of the valid
  // plan.
  const std::vector<Case> cases = {
      {"two phases", [](BlockedGemmPlan& p) { p.schedule.phases.resize(2, Phase::Exchange{}); },
       "invalid graph: MLP accumulator forwarding requires a single-wave GEMM"},
      {"more blocks than tiles", [](BlockedGemmPlan& p) { p.schedule.tile_count = 3; },
       "invalid graph: MLP accumulator forwarding requires a single-wave GEMM"},
      {"exchange before the evacuation",
       [](BlockedGemmPlan& p) { p.schedule.phases[3] = Phase::Exchange{}; },
       "invalid graph: MLP could not identify the final GEMM accumulator phase"},
      {"a command too many",
       [](BlockedGemmPlan& p) {
         auto& commands = p.schedule.phases[3].compute()->commands;
         commands.push_back(commands.back());
       },
       "invalid graph: MLP could not identify the final GEMM accumulator phase"},
      {"accumulator without a home",
       [](BlockedGemmPlan& p) {
         std::erase_if(p.schedule.allocations,
                       [](const Allocation& a) { return a.tensor == TensorId{14}; });
       },
       "invalid graph: MLP accumulator has no home allocation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockedGemmPlan damaged = plan;
    c.damage(damaged);
    auto result = mlp::defer_single_wave_output(damaged);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
  }
}

// The block already on tile 5 is read in place. Only the block on tile 4 is exchanged, as 13 × 64
// × 2 = 1664 F16 bytes.
TEST(MlpSteps, TransitionMovesOnlyBlocksOnOtherTiles) {
  const BlockPlacement moved{TensorId{1}, 4, 0x80000, 0, 0, 0, 13, 0, 64};
  const BlockPlacement local{TensorId{2}, 5, 0x80000, 0, 1, 0, 13, 64, 64};
  const BlockPlacement moved_destination{TensorId{11}, 5, 0xA0000, 0, 0, 0, 13, 0, 64};
  const BlockPlacement local_destination{TensorId{12}, 5, 0xA4000, 0, 1, 0, 13, 64, 64};
  std::vector<Phase> phases(3, Phase::Exchange{});
  std::vector<Allocation> allocations(1);
  ASSERT_TRUE(mlp::append_activation_transition(phases, allocations, {moved, local},
                                                {moved_destination, local_destination}, 2,
                                                GemmDataType::F16{}));
  ASSERT_EQ(phases.size(), 5u);
  EXPECT_EQ(phases[3].exchange()->transfers,
            (std::vector<Transfer>{{4, 5, TensorId{1}, 13 * 64 * 2}}));
  ASSERT_EQ(allocations.size(), 2u);
  // The staging area goes at 0x50000 on the destination tile and lives from the new exchange phase
  // 3 to 4.
  EXPECT_EQ(allocations[1], (Allocation{TensorId{1}, 5, 0x50000, 13 * 64 * 2, 3, 4,
                                        AllocationKind::ExchangeStaging{3}}));
  const auto& commands = phases[4].compute()->commands;
  // The GELU phase's op equals its index 4 in the list. The command reads its local source twice
  // and writes the destination tensor 12.
  EXPECT_EQ(phases[4].compute()->op, OpId{4});
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[1].tile, 5);
  EXPECT_EQ(commands[1].output, TensorId{12});
  EXPECT_EQ(commands[1].inputs, (std::vector<TensorId>{TensorId{2}, TensorId{2}}));
  EXPECT_EQ(commands[1].specialization.operation, "gelu_f16_c16_to_a16");
  EXPECT_EQ(commands[1].specialization.role, "layer-2");
  EXPECT_EQ(commands[1].metadata.find("label"), "MLP layer 2 GeLU");
}

TEST(MlpSteps, TransitionRejectsMismatchedBlocks) {
  const BlockPlacement block{TensorId{1}, 4, 0x80000, 0, 0, 0, 13, 0, 64};
  // changed moves the block to tile 7 and then applies one more change, so every destination needs
  // a transfer.
  const auto changed = [&](auto change) {
    BlockPlacement out = block;
    out.tile = 7;
    change(out);
    return out;
  };
  struct Case {
    const char* name;
    std::vector<BlockPlacement> source;
    std::vector<BlockPlacement> destination;
    std::string message;
  };
  const std::string layouts = "invalid graph: MLP activation block layouts differ between layers";
  const std::vector<Case> cases = {
      {"counts",
       {block, block},
       {changed([](auto&) {})},
       "invalid graph: MLP activation block counts differ between layers"},
      {"row start", {block}, {changed([](auto& b) { b.row_start = 1; })}, layouts},
      {"rows", {block}, {changed([](auto& b) { b.rows = 12; })}, layouts},
      {"column start", {block}, {changed([](auto& b) { b.column_start = 64; })}, layouts},
      {"columns", {block}, {changed([](auto& b) { b.columns = 32; })}, layouts},
      {"two moved blocks for one tile",
       {block, block},
       {changed([](auto&) {}), changed([](auto&) {})},
       "invalid graph: MLP transition assigns multiple blocks to one destination tile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Phase> phases;
    std::vector<Allocation> allocations;
    auto result = mlp::append_activation_transition(phases, allocations, c.source, c.destination, 0,
                                                    GemmDataType::F32{});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    // Failures must leave both lists as they were, so nothing is appended before checking ends.
    EXPECT_TRUE(phases.empty());
    EXPECT_TRUE(allocations.empty());
  }
  // A block read in place does not occupy the destination's staging area.
  BlockPlacement in_place = block;
  in_place.tile = 7;
  std::vector<Phase> phases;
  std::vector<Allocation> allocations;
  EXPECT_TRUE(mlp::append_activation_transition(phases, allocations, {block, in_place},
                                                {changed([](auto&) {}), in_place}, 0,
                                                GemmDataType::F32{}));
}

TEST(MlpSteps, AppendScheduleShiftsPhaseNumbers) {
  const auto layer = [] {
    Schedule schedule;
    schedule.phases.emplace_back(Phase::Exchange{});
    schedule.phases.emplace_back(Phase::Compute{OpId{1}, {}});
    schedule.allocations = {
        {TensorId{1}, 0, 0xA0000, 64, 0, kForever, AllocationKind::Home{}},
        {TensorId{2}, 0, 0x80000, 64, 0, 2, AllocationKind::Home{}},
        {TensorId{3}, 1, 0x50000, 64, 0, 1, AllocationKind::ExchangeStaging{0}},
        {TensorId{4}, 1, 0xA0100, 64, 1, kForever, AllocationKind::HomeAlias{TensorId{1}}},
    };
    return schedule;
  };
  std::vector<Phase> phases(3, Phase::Exchange{});
  std::vector<Allocation> allocations(1);
  Schedule schedule = layer();
  // append_schedule moves the layer's phases and allocations out, leaving its schedule empty. It
  // shifts every phase number by the existing count of 3.
  ASSERT_TRUE(mlp::append_schedule(phases, allocations, schedule));
  EXPECT_TRUE(schedule.phases.empty());
  EXPECT_TRUE(schedule.allocations.empty());
  ASSERT_EQ(phases.size(), 5u);
  EXPECT_EQ(phases[4].compute()->op, OpId{4});
  // Lifetimes 0..2 become 3..5 and staging phase 0 becomes 3. kForever stays kForever, whether as
  // a start or an end.
  EXPECT_EQ(
      std::vector<Allocation>(allocations.begin() + 1, allocations.end()),
      (std::vector<Allocation>{
          {TensorId{1}, 0, 0xA0000, 64, 0, kForever, AllocationKind::Home{}},
          {TensorId{2}, 0, 0x80000, 64, 3, 5, AllocationKind::Home{}},
          {TensorId{3}, 1, 0x50000, 64, 3, 4, AllocationKind::ExchangeStaging{3}},
          {TensorId{4}, 1, 0xA0100, 64, 4, kForever, AllocationKind::HomeAlias{TensorId{1}}}}));

  struct Case {
    const char* name;
    void (*damage)(Schedule&);
    std::string message;
  };
  // Each case puts a phase or op near the top of the range, so that adding 3 would overflow.
  const std::vector<Case> cases = {
      {"lifetime end", [](Schedule& s) { s.allocations[1].live_until = kForever - 1; },
       "invalid graph: MLP allocation phase overflow"},
      {"lifetime start", [](Schedule& s) { s.allocations[3].live_from = kForever - 1; },
       "invalid graph: MLP allocation phase overflow"},
      {"staging phase",
       [](Schedule& s) { s.allocations[2].kind = AllocationKind::ExchangeStaging{kForever}; },
       "invalid graph: MLP staging phase overflow"},
      {"staging phase and its lifetime",
       [](Schedule& s) {
         s.allocations[2].kind = AllocationKind::ExchangeStaging{kForever};
         s.allocations[2].live_until = kForever - 1;
       },
       "invalid graph: MLP allocation phase overflow"},
      {"operation", [](Schedule& s) { s.phases[1].compute()->op = OpId{kForever}; },
       "invalid graph: MLP operation ID overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule damaged = layer();
    c.damage(damaged);
    std::vector<Phase> joined(3, Phase::Exchange{});
    std::vector<Allocation> joined_allocations(1);
    auto result = mlp::append_schedule(joined, joined_allocations, damaged);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    // An overflow leaves the joined lists at their original sizes.
    EXPECT_EQ(joined.size(), 3u);
    EXPECT_EQ(joined_allocations.size(), 1u);
  }
}

}  // namespace
}  // namespace qel_compiler
