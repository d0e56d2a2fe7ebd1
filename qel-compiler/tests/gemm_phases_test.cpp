// The phase schedule of plan_blocked_gemm: waves, inner batches, staging, evacuation chunks,
// kernel commands and their metadata, in the order later stages rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "planner_test_support.hpp"
#include "qel_compiler/gemm.hpp"

namespace qel_compiler {
namespace {

using testing::compute_at;
using testing::entries;
using testing::exchange_at;
using testing::plan_or_fail;

// Every compute phase's op is its own index; phases alternate exchange and compute.
void expect_alternating_phases(const Schedule& schedule) {
  for (std::size_t i = 0; i < schedule.phases.size(); ++i) {
    SCOPED_TRACE(i);
    if (i % 2 == 0) {
      EXPECT_NE(schedule.phases[i].exchange(), nullptr);
    } else {
      EXPECT_EQ(compute_at(schedule, i).op, OpId{i});
    }
  }
}

TEST(GemmPhases, EndToEndLayerIsOneWaveOfThirtyTwoBatches) {
  const BlockedGemmPlan plan =
      plan_or_fail(testing::gemm_config(GemmDataType::F32{}, 512, 2048, 2048, 64, 64, 13, 1472));
  const Schedule& schedule = plan.schedule;
  ASSERT_EQ(schedule.phases.size(), 66u);
  expect_alternating_phases(schedule);
  const auto valid = schedule.validate_allocations();
  EXPECT_TRUE(valid) << valid.error().message();

  // Accumulators of the 1280 blocks on tiles 0 to 1279, live through the evacuation.
  const std::size_t homes = 1280 + 1024 + 1280;
  for (std::size_t i = 0; i < 1280; ++i) {
    const Allocation& accumulator = schedule.allocations.at(homes + i);
    ASSERT_EQ(accumulator.tensor, TensorId{homes + i});
    ASSERT_EQ(accumulator.tile, i);
    ASSERT_EQ(accumulator.address, 0x80000u);
    ASSERT_EQ(accumulator.size, i < 32 * 32 ? 3328u : 3072u);
    ASSERT_EQ(accumulator.live_from, 0u);
    ASSERT_EQ(accumulator.live_until, 65u);
  }

  // Each batch streams one left and one right block to every computing tile.
  for (std::size_t batch = 0; batch < 32; ++batch) {
    SCOPED_TRACE(batch);
    EXPECT_EQ(exchange_at(schedule, 2 * batch).transfers.size(), 2 * 1280u);
    const auto& gemm = compute_at(schedule, 2 * batch + 1);
    ASSERT_EQ(gemm.commands.size(), 1280u);
    for (std::size_t t = 0; t < 1280; ++t) {
      const KernelCommand& command = gemm.commands[t];
      const bool large = t < 32 * 32;  // block rows 0 to 31 hold 13 rows
      const std::string expected = std::string("gemm_f32_") + (batch == 0 ? "init" : "accumulate") +
                                   (large ? "_large_rows" : "_small_rows");
      ASSERT_EQ(command.tile, t);
      ASSERT_EQ(command.specialization.operation, expected);
      ASSERT_EQ(command.specialization.shape,
                (std::vector<std::uint64_t>{large ? 13u : 12u, 64, 64}));
    }
  }
  EXPECT_EQ(exchange_at(schedule, 64).transfers.size(), 1280u);
  const auto& copies = compute_at(schedule, 65);
  ASSERT_EQ(copies.commands.size(), 1280u);
  EXPECT_EQ(copies.commands.front().arguments, (std::vector<std::uint32_t>{416, 69, 2}));
  EXPECT_EQ(copies.commands.back().arguments, (std::vector<std::uint32_t>{384, 64, 0}));
  // The copy runs on the output block's tile, one past the computing tile.
  EXPECT_EQ(copies.commands.front().tile, 1);
  EXPECT_EQ(copies.commands.back().tile, 1280);
}

TEST(GemmPhases, StagesOperandsPerSlotAndReadsLocalOnesInPlace) {
  // Inner grid 5 with two inner blocks per batch: slots of 3072 + 8192 = 11264 bytes.
  const BlockedGemmPlan plan =
      plan_or_fail(testing::gemm_config(GemmDataType::F32{}, 24, 160, 64, 64, 32, 24, 2));
  const Schedule& schedule = plan.schedule;
  ASSERT_EQ(schedule.phases.size(), 8u);
  expect_alternating_phases(schedule);

  // One output block computed on tile 0; every operand lives on tile 1, the one non-consumer.
  for (const BlockPlacement& operand : plan.left) EXPECT_EQ(operand.tile, 1);
  const std::vector<std::vector<Transfer>> staged = {
      {{1, 0, TensorId{0}, 3072},
       {1, 0, TensorId{5}, 8192},
       {1, 0, TensorId{1}, 3072},
       {1, 0, TensorId{6}, 8192}},
      {{1, 0, TensorId{2}, 3072},
       {1, 0, TensorId{7}, 8192},
       {1, 0, TensorId{3}, 3072},
       {1, 0, TensorId{8}, 8192}},
      {{1, 0, TensorId{4}, 3072}, {1, 0, TensorId{9}, 8192}},
  };
  for (std::size_t batch = 0; batch < staged.size(); ++batch) {
    SCOPED_TRACE(batch);
    EXPECT_EQ(exchange_at(schedule, 2 * batch).transfers, staged[batch]);
  }

  // Allocations after the 11 homes: the accumulator, then each batch's staging areas.
  const std::uint64_t E = 2;  // the second batch's exchange phase
  const std::vector<Allocation> second_batch = {
      {TensorId{2}, 0, 0x50000, 3072, E, E + 1, AllocationKind::ExchangeStaging{E}},
      {TensorId{7}, 0, 0x50000 + 3072, 8192, E, E + 1, AllocationKind::ExchangeStaging{E}},
      {TensorId{3}, 0, 0x50000 + 11264, 3072, E, E + 1, AllocationKind::ExchangeStaging{E}},
      {TensorId{8}, 0, 0x50000 + 11264 + 3072, 8192, E, E + 1, AllocationKind::ExchangeStaging{E}},
  };
  const Allocation accumulator{TensorId{11}, 0, 0x80000, 24 * 64 * 4, 0, 7, AllocationKind::Home{}};
  EXPECT_EQ(schedule.allocations.at(11), accumulator);
  EXPECT_EQ(
      std::vector<Allocation>(schedule.allocations.begin() + 16, schedule.allocations.begin() + 20),
      second_batch);

  // The last batch [4, 5) holds one inner block; only inner block 0 initialises.
  EXPECT_EQ(compute_at(schedule, 5).commands.size(), 1u);
  EXPECT_EQ(compute_at(schedule, 1).commands.front().specialization.operation,
            "gemm_f32_init_small_rows");
  EXPECT_EQ(compute_at(schedule, 1).commands.back().specialization.operation,
            "gemm_f32_accumulate_small_rows");

  // With one tile nothing moves to compute: operands are read at their homes.
  const BlockedGemmPlan local =
      plan_or_fail(testing::gemm_config(GemmDataType::F32{}, 24, 160, 64, 64, 32, 24, 1));
  for (std::size_t batch = 0; batch < 3; ++batch) {
    EXPECT_TRUE(exchange_at(local.schedule, 2 * batch).transfers.empty());
  }
  for (const Allocation& allocation : local.schedule.allocations) {
    // Only the evacuation (phase 6) stages anything.
    if (const auto* staging = allocation.kind.exchange_staging()) {
      EXPECT_EQ(staging->phase, 6u);
    }
  }
}

TEST(GemmPhases, BatchesStageByInnerBlockThenByComputingTile) {
  // Two output blocks (tiles 0 and 1) and two 32-deep inner blocks in one batch.
  const BlockedGemmPlan plan =
      plan_or_fail(testing::gemm_config(GemmDataType::F32{}, 24, 64, 128, 64, 32, 24, 4));
  const Schedule& schedule = plan.schedule;
  ASSERT_EQ(schedule.phases.size(), 4u);
  // Left blocks 0, 1 on tiles 2, 3; right blocks 2 to 5 on tiles 1, 0, 2, 3.
  EXPECT_EQ(exchange_at(schedule, 0).transfers, (std::vector<Transfer>{{2, 0, TensorId{0}, 3072},
                                                                       {1, 0, TensorId{2}, 8192},
                                                                       {2, 1, TensorId{0}, 3072},
                                                                       {0, 1, TensorId{3}, 8192},
                                                                       {3, 0, TensorId{1}, 3072},
                                                                       {2, 0, TensorId{4}, 8192},
                                                                       {3, 1, TensorId{1}, 3072},
                                                                       {3, 1, TensorId{5}, 8192}}));
  // After 8 homes and 2 accumulators, one staging area per transfer, in the same order; the
  // second inner block uses the second 11264-byte slot.
  const auto staging = [](std::uint64_t tensor, std::uint16_t tile, std::uint32_t address,
                          std::uint32_t size) {
    return Allocation{
        TensorId{tensor}, tile, address, size, 0, 1, AllocationKind::ExchangeStaging{0}};
  };
  ASSERT_EQ(schedule.allocations.size(), 8u + 2 + 8 + 2 * 3);
  EXPECT_EQ(
      std::vector<Allocation>(schedule.allocations.begin() + 10, schedule.allocations.begin() + 18),
      (std::vector<Allocation>{staging(0, 0, 0x50000, 3072), staging(2, 0, 0x50C00, 8192),
                               staging(0, 1, 0x50000, 3072), staging(3, 1, 0x50C00, 8192),
                               staging(1, 0, 0x52C00, 3072), staging(4, 0, 0x53800, 8192),
                               staging(1, 1, 0x52C00, 3072), staging(5, 1, 0x53800, 8192)}));
}

TEST(GemmPhases, SecondWaveRestartsAtTileZero) {
  // Six output blocks on four tiles; one inner batch, so four phases per wave.
  const BlockedGemmPlan plan =
      plan_or_fail(testing::gemm_config(GemmDataType::F32{}, 24, 64, 192, 64, 64, 12, 4));
  const Schedule& schedule = plan.schedule;
  ASSERT_EQ(schedule.phases.size(), 8u);
  expect_alternating_phases(schedule);
  const auto& second_gemm = compute_at(schedule, 5);
  ASSERT_EQ(second_gemm.commands.size(), 2u);
  EXPECT_EQ(second_gemm.commands[0].tile, 0);
  EXPECT_EQ(second_gemm.commands[1].tile, 1);
  // Tensors: left 0-1, right 2-4, output 5-10, accumulators from 11; block 4's is 15.
  const TensorId accumulator_of_block_4{15};
  EXPECT_EQ(second_gemm.commands[0].output, accumulator_of_block_4);
  EXPECT_EQ(second_gemm.commands[0].metadata.find("wave"), "1");
  // The second wave's accumulators live from its first phase through its evacuation.
  const auto accumulator =
      std::ranges::find(schedule.allocations, accumulator_of_block_4, &Allocation::tensor);
  ASSERT_NE(accumulator, schedule.allocations.end());
  EXPECT_EQ(accumulator->live_from, 4u);
  EXPECT_EQ(accumulator->live_until, 7u);
  EXPECT_EQ(compute_at(schedule, 7).commands.front().specialization.role,
            "output-wave-1-rows-0..12");
}

TEST(GemmPhases, EvacuatesLargeBlocksInTwoChunks) {
  // F16, 32-column blocks, one 300-row output block of 19200 bytes: 259 + 41 rows.
  const BlockedGemmPlan plan =
      plan_or_fail(testing::gemm_config(GemmDataType::F16{}, 300, 16, 32, 32, 16, 300, 2));
  const Schedule& schedule = plan.schedule;
  ASSERT_EQ(schedule.phases.size(), 4u);
  const BlockPlacement& output = plan.output.at(0);
  ASSERT_EQ(output.tile, 1);
  // Both chunk aliases lie inside the output block's home.
  const auto valid = schedule.validate_allocations();
  EXPECT_TRUE(valid) << valid.error().message();
  // Tensors: left 0, right 1, output 2, accumulator 3, expanded 4, chunks 5 and 6.
  const std::uint64_t V = 2;
  const std::vector<Allocation> chunks = {
      {TensorId{5}, 0, 0x80000, 16576, V, V, AllocationKind::Home{}},
      {TensorId{5}, 1, 0x50000, 16576, V, V + 1, AllocationKind::ExchangeStaging{V}},
      {TensorId{5}, 1, output.address, 16576, V + 1, V + 2, AllocationKind::HomeAlias{TensorId{2}}},
      {TensorId{6}, 0, 0x80000 + 16576, 2624, V, V, AllocationKind::Home{}},
      {TensorId{6}, 1, 0x50000 + 16576, 2624, V, V + 1, AllocationKind::ExchangeStaging{V}},
      {TensorId{6}, 1, output.address + 16576, 2624, V + 1, V + 2,
       AllocationKind::HomeAlias{TensorId{2}}},
  };
  ASSERT_GE(schedule.allocations.size(), 6u);
  EXPECT_EQ(std::vector<Allocation>(schedule.allocations.end() - 6, schedule.allocations.end()),
            chunks);
  EXPECT_EQ(exchange_at(schedule, V).transfers,
            (std::vector<Transfer>{{0, 1, TensorId{5}, 16576}, {0, 1, TensorId{6}, 2624}}));

  const auto& copies = compute_at(schedule, V + 1).commands;
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0].arguments, (std::vector<std::uint32_t>{2072, 345, 2}));
  EXPECT_EQ(copies[1].arguments, (std::vector<std::uint32_t>{328, 54, 4}));
  EXPECT_EQ(copies[1].tile, 1);
  EXPECT_EQ(copies[1].output, TensorId{6});
  EXPECT_EQ(copies[1].inputs, (std::vector<TensorId>{TensorId{6}, TensorId{6}}));
  EXPECT_EQ(copies[1].specialization.operation, "copy_u64");
  EXPECT_EQ(copies[1].specialization.shape, (std::vector<std::uint64_t>{328}));
  EXPECT_EQ(copies[1].specialization.worker_count, 6);
  EXPECT_EQ(copies[1].specialization.role, "output-wave-0-rows-259..300");
  EXPECT_EQ(copies[1].specialization.alignment, 8u);
  EXPECT_EQ(entries(copies[1].metadata), (std::vector<std::pair<std::string, std::string>>{
                                             {"bytes", "2624"},
                                             {"label", "store GEMM block (0, 0) rows 259..300"},
                                             {"output_block_column", "0"},
                                             {"output_block_row", "0"},
                                             {"row_start", "259"},
                                             {"rows", "41"},
                                             {"wave", "0"}}));
}

TEST(GemmPhases, CopiesFollowTheBlocksAndTheirChunksInOrder) {
  // Two 300-row F16 blocks, each evacuated as 259 + 41 rows; block 1 starts at row 300.
  const BlockedGemmPlan plan =
      plan_or_fail(testing::gemm_config(GemmDataType::F16{}, 600, 16, 32, 32, 16, 300, 2));
  const auto& copies = compute_at(plan.schedule, plan.schedule.phases.size() - 1).commands;
  ASSERT_EQ(copies.size(), 4u);
  // Tensors: left 0-1, right 2, output 3-4, accumulators 5-6, expanded 7-8, chunks 9 to 12.
  const struct {
    std::uint64_t tensor;
    std::uint16_t tile;
    const char* label;
    const char* row_start;
  } expected[] = {
      {9, 1, "store GEMM block (0, 0) rows 0..259", "0"},
      {10, 1, "store GEMM block (0, 0) rows 259..300", "259"},
      {11, 0, "store GEMM block (1, 0) rows 0..259", "300"},
      {12, 0, "store GEMM block (1, 0) rows 259..300", "559"},
  };
  for (std::size_t i = 0; i < copies.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(copies[i].output, TensorId{expected[i].tensor});
    EXPECT_EQ(copies[i].tile, expected[i].tile);
    EXPECT_EQ(copies[i].metadata.find("label"), expected[i].label);
    EXPECT_EQ(copies[i].metadata.find("row_start"), expected[i].row_start);
  }
}

TEST(GemmPhases, GemmStepCarriesItsShapeAndProfileMetadata) {
  const BlockedGemmPlan plan =
      plan_or_fail(testing::gemm_config(GemmDataType::F32{}, 25, 128, 128, 64, 64, 13, 8));
  // Block rows of 13 and 12 rows; command 3 of the second GEMM phase is block (1, 1), k = 1.
  const KernelCommand& command = compute_at(plan.schedule, 3).commands.at(3);
  EXPECT_EQ(command.tile, 3);
  EXPECT_EQ(command.output, TensorId{4 + 4 + 4 + 3});
  EXPECT_EQ(command.inputs, (std::vector<TensorId>{plan.left[3].tensor, plan.right[3].tensor}));
  EXPECT_TRUE(command.arguments.empty());
  EXPECT_EQ(command.specialization.operation, "gemm_f32_accumulate_small_rows");
  EXPECT_EQ(command.specialization.shape, (std::vector<std::uint64_t>{12, 64, 64}));
  EXPECT_EQ(command.specialization.worker_count, 6);
  EXPECT_EQ(command.specialization.role, "blocked-gemm");
  EXPECT_EQ(command.specialization.alignment, 32u);
  EXPECT_EQ(entries(command.metadata), (std::vector<std::pair<std::string, std::string>>{
                                           {"block_dimension", "64"},
                                           {"inner_block", "1"},
                                           {"inner_block_dimension", "64"},
                                           {"label", "GEMM block (1, 1) inner block 1"},
                                           {"output_block_column", "1"},
                                           {"output_block_row", "1"},
                                           {"output_bytes", "3072"},
                                           {"row_start", "13"},
                                           {"rows", "12"},
                                           {"wave", "0"}}));
}

TEST(GemmPhases, WithoutProfileMetadataOnlyTheGemmShapeRemains) {
  BlockedGemmConfig config =
      testing::gemm_config(GemmDataType::F16F8Weights{-1}, 24, 64, 64, 64, 32, 24, 2);
  config.retain_profile_metadata = false;
  const BlockedGemmPlan plan = plan_or_fail(config);
  for (const Phase& phase : plan.schedule.phases) {
    const auto* compute = phase.compute();
    if (compute == nullptr) continue;
    for (const KernelCommand& command : compute->commands) {
      SCOPED_TRACE(std::string(command.specialization.operation));
      EXPECT_TRUE(command.metadata.empty());
      if (command.specialization.role == "blocked-gemm") {
        EXPECT_EQ(command.specialization.shape.size(), 3u);
      } else {
        EXPECT_TRUE(command.specialization.shape.empty());
      }
    }
  }
  const auto& copies = compute_at(plan.schedule, plan.schedule.phases.size() - 1).commands;
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].specialization.role, "gemm-output");
}

TEST(GemmPhases, TypedKernelsTakeTheirScales) {
  // F8 inputs and weights: the product scale -3 as a six-bit field.
  const BlockedGemmPlan f8 =
      plan_or_fail(testing::gemm_config(GemmDataType::F8F143{-1, -2}, 24, 64, 64, 64, 32, 24, 2));
  const KernelCommand& step = compute_at(f8.schedule, 1).commands.at(0);
  EXPECT_EQ(step.arguments, (std::vector<std::uint32_t>{0x3d}));
  EXPECT_EQ(step.specialization.operation, "gemm_f8_init_small_rows");

  // Eight-bit weights are expanded before each GEMM step, in (k, t) order.
  const BlockedGemmPlan f8w = plan_or_fail(
      testing::gemm_config(GemmDataType::F16F8Weights{-1}, 24, 64, 128, 64, 32, 24, 4));
  const Schedule& schedule = f8w.schedule;
  const auto& commands = compute_at(schedule, 1).commands;
  // Two inner blocks of 32 fit one batch; two output blocks on tiles 0 and 1.
  ASSERT_EQ(commands.size(), 8u);
  const std::vector<std::pair<std::string, std::uint16_t>> order = {
      {"expand_f8_f143_to_f16", 0}, {"gemm_f16_f8w_init_small_rows", 0},
      {"expand_f8_f143_to_f16", 1}, {"gemm_f16_f8w_init_small_rows", 1},
      {"expand_f8_f143_to_f16", 0}, {"gemm_f16_f8w_accumulate_small_rows", 0},
      {"expand_f8_f143_to_f16", 1}, {"gemm_f16_f8w_accumulate_small_rows", 1}};
  for (std::size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(commands[i].specialization.operation, order[i].first);
    EXPECT_EQ(commands[i].tile, order[i].second);
  }
  const KernelCommand& expansion = commands[2];
  // Tensors: left 0-1, right 2-5, output 6-7, accumulators 8-9, expanded weights 10-11.
  const TensorId expanded{11};
  EXPECT_EQ(expansion.output, expanded);
  EXPECT_EQ(expansion.inputs, (std::vector<TensorId>{f8w.right[1].tensor, f8w.right[1].tensor}));
  EXPECT_EQ(expansion.arguments, (std::vector<std::uint32_t>{32 * 64, 255}));
  EXPECT_EQ(expansion.specialization.shape, (std::vector<std::uint64_t>{32, 64}));
  EXPECT_EQ(expansion.specialization.role, "weight-expansion");
  EXPECT_EQ(expansion.specialization.alignment, 4u);
  EXPECT_EQ(entries(expansion.metadata), (std::vector<std::pair<std::string, std::string>>{
                                             {"bytes", "4096"},
                                             {"inner_block", "0"},
                                             {"label", "expand FP8 weights to FP16"},
                                             {"wave", "0"}}));
  EXPECT_EQ(commands[3].inputs.back(), expanded);
  // The expanded block lives inside the GEMM phase only, after the 24-row accumulator.
  const auto allocation = std::ranges::find(schedule.allocations, expanded, &Allocation::tensor);
  ASSERT_NE(allocation, schedule.allocations.end());
  EXPECT_EQ(*allocation,
            (Allocation{expanded, 1, 0x80000 + 24 * 64 * 2, 4096, 1, 1, AllocationKind::Home{}}));
}

}  // namespace
}  // namespace qel_compiler
