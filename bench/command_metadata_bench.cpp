// Memory and time of the default MLP's kernel command metadata: about 340,000 GEMM steps, each
// with the eleven entries the planners give them, built once and copied once more into lowered
// commands, as planning and lowering do. Reports time, bytes per command and peak memory.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <vector>

#include "peak_memory.hpp"
#include "qel_compiler/lowered.hpp"
#include "qel_compiler/schedule.hpp"

namespace {

using namespace qel_compiler;

// 8 layers x 40 row shards x 32 column blocks x 32 inner blocks, plus copies and GeLU steps.
constexpr std::uint32_t kCommands = 340'000;

Metadata gemm_metadata(std::uint32_t i) {
  const std::uint32_t row = i / 1024 % 40;
  const std::uint32_t column = i / 32 % 32;
  const std::uint32_t inner = i % 32;
  const std::uint32_t layer = i / 40960;
  const std::string label =
      fmt::format("MLP layer {}: GEMM block ({}, {}) inner block {}", layer, row, column, inner);
  const std::string values[] = {fmt::format("{}", row),   fmt::format("{}", column),
                                fmt::format("{}", inner), fmt::format("{}", row * 13),
                                fmt::format("{}", layer), fmt::format("{}", i % 3)};
  return Metadata{{"block_dimension", "64"},
                  {"inner_block", values[2]},
                  {"inner_block_dimension", "64"},
                  {"label", label},
                  {"layer", values[4]},
                  {"output_block_column", values[1]},
                  {"output_block_row", values[0]},
                  {"output_bytes", "3328"},
                  {"row_start", values[3]},
                  {"rows", "13"},
                  {"wave", values[5]}};
}

void BM_GemmCommandMetadata(benchmark::State& state) {
  std::uint64_t block_bytes = 0;
  for (auto _ : state) {
    std::vector<KernelCommand> commands;
    commands.reserve(kCommands);
    block_bytes = 0;
    for (std::uint32_t i = 0; i < kCommands; ++i) {
      KernelCommand command{0,
                            TensorId{i},
                            {TensorId{1}, TensorId{2}},
                            {},
                            {"gemm_f32_accumulate_large_rows", {13, 64, 64}, 6, "blocked-gemm", 32},
                            gemm_metadata(i)};
      block_bytes += command.metadata.block_bytes();
      commands.push_back(std::move(command));
    }
    static const std::vector<std::uint32_t> kInputAddresses = {0x50000, 0x60000};
    std::vector<LoweredComputeCommand> lowered;
    lowered.reserve(kCommands);
    for (const KernelCommand& c : commands) {
      lowered.push_back({OpId{1}, 1, c.output, c.inputs, 0x60000, kInputAddresses, c.arguments,
                         c.specialization, c.metadata});
    }
    benchmark::DoNotOptimize(lowered.data());
  }
  state.counters["commands"] = kCommands;
  state.counters["metadata_block_bytes_per_command"] = static_cast<double>(block_bytes) / kCommands;
  state.counters["sizeof_metadata"] = sizeof(Metadata);
  state.counters["peak_memory_kib"] = qel_bench::peak_memory_kib();
}
BENCHMARK(BM_GemmCommandMetadata)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
