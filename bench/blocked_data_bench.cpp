// The end-to-end program's host data at the default shape (batch 512, width 2048, 8 layers, 64 ×
// 64 blocks): the input matrix in AmpA8, one layer's weights in AmpB8x16, and the verification
// of the 512 × 2048 output against the 8-layer reference. Reports time per operation, elements
// per second and the process's peak resident memory.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "peak_memory.hpp"
#include "qel_runtime/blocked_data.hpp"
#include "reference.hpp"
#include "verify.hpp"

namespace {

using qel_compiler::BlockPlacement;
using qel_runtime::BlockLayout;

constexpr std::uint16_t kBatch = 512;
constexpr std::uint16_t kWidth = 2048;
constexpr std::uint16_t kLayers = 8;
constexpr std::uint16_t kBlock = 64;

// 64 × 64 blocks, row of blocks after row of blocks, spread over the tiles.
std::vector<BlockPlacement> blocks_of(std::uint16_t rows, std::uint16_t columns) {
  std::vector<BlockPlacement> placements;
  for (std::uint16_t row = 0; row < rows; row += kBlock) {
    for (std::uint16_t column = 0; column < columns; column += kBlock) {
      BlockPlacement block;
      block.tile = static_cast<std::uint16_t>(placements.size() % 1472);
      block.address = 0xa0000;
      block.row_start = row;
      block.rows = kBlock;
      block.column_start = column;
      block.columns = kBlock;
      placements.push_back(block);
    }
  }
  return placements;
}

void finish(benchmark::State& state, std::int64_t elements) {
  state.SetItemsProcessed(state.iterations() * elements);
  state.counters["peak_memory_kib"] = qel_bench::peak_memory_kib();
}

void BM_InputMatrix(benchmark::State& state) {
  const auto placements = blocks_of(kBatch, kWidth);
  for (auto _ : state) {
    auto bytes =
        qel_runtime::blocked_matrix(placements, BlockLayout::AmpA8, qel_mlp_e2e::input_value);
    benchmark::DoNotOptimize(bytes);
  }
  finish(state, std::int64_t{kBatch} * kWidth);
}
BENCHMARK(BM_InputMatrix)->Unit(benchmark::kMillisecond);

void BM_LayerWeights(benchmark::State& state) {
  const auto placements = blocks_of(kWidth, kWidth);
  for (auto _ : state) {
    auto bytes = qel_runtime::blocked_matrix(placements, BlockLayout::AmpB8x16,
                                             [](std::uint16_t row, std::uint16_t column) {
                                               return qel_mlp_e2e::weight_value(3, row, column);
                                             });
    benchmark::DoNotOptimize(bytes);
  }
  finish(state, std::int64_t{kWidth} * kWidth);
}
BENCHMARK(BM_LayerWeights)->Unit(benchmark::kMillisecond);

void BM_VerifyOutput(benchmark::State& state) {
  const auto placements = blocks_of(kBatch, kWidth);
  const auto actual = qel_runtime::blocked_matrix(
      placements, BlockLayout::AmpA8, [](std::uint16_t row, std::uint16_t column) {
        return qel_mlp_e2e::expected_value(kLayers, row, column);
      });
  for (auto _ : state) {
    auto verified = qel_mlp_e2e::verify_output(kBatch, kWidth, kLayers, *actual, placements);
    if (!verified) state.SkipWithError(verified.error().message().c_str());
  }
  finish(state, std::int64_t{kBatch} * kWidth);
}
BENCHMARK(BM_VerifyOutput)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
