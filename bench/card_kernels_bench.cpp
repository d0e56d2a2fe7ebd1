// The card model's GEMM kernel at the default MLP's block shape (13 rows, inner 64, 64 columns)
// on all 1472 tiles at once, as the card runs them between two releases: one tile per worker of
// the pool (OMP_NUM_THREADS). Reports multiply-adds per second, the time the default MLP's
// 1.7e10 multiply-adds would take at that rate, and peak memory.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "peak_memory.hpp"
#include "qel_standin/card/kernels.hpp"

namespace {

using qel_standin::TileMemory;
using qel_standin::card::GemmCall;

constexpr std::uint32_t kTiles = 1472;
constexpr std::uint32_t kRows = 13;
constexpr std::uint32_t kInner = 64;
constexpr std::uint32_t kCallsPerTile = 16;
constexpr double kDefaultMlpMultiplyAdds = 1.7e10;
constexpr std::uint32_t kAcc = 0x80000;
constexpr std::uint32_t kLeft = 0xa0000;
constexpr std::uint32_t kRight = 0xc0000;

void fill(TileMemory& memory, std::uint32_t address, std::uint32_t count, std::uint32_t seed) {
  std::uint32_t state = seed;
  for (std::uint32_t i = 0; i < count; ++i) {
    state = state * 1664525u + 1013904223u;
    const float value = static_cast<float>(static_cast<std::int32_t>(state)) / 2147483648.0f;
    (void)memory.write32(address + 4 * i, std::bit_cast<std::uint32_t>(value));
  }
}

void BM_GemmOnEveryTile(benchmark::State& state) {
  std::vector<TileMemory> tiles(kTiles);
  for (std::uint32_t t = 0; t < kTiles; ++t) {
    fill(tiles[t], kLeft, kRows * kInner, 3 * t + 1);
    fill(tiles[t], kRight, kInner * 64, 3 * t + 2);
    fill(tiles[t], kAcc, kRows * 64, 3 * t + 3);
  }
  const GemmCall call{.accumulator = kAcc,
                      .left = kLeft,
                      .right = kRight,
                      .rows = kRows,
                      .inner = kInner,
                      .initialise = false};
  for (auto _ : state) {
    int failures = 0;
#pragma omp parallel for schedule(dynamic, 8) reduction(+ : failures)
    for (std::uint32_t t = 0; t < kTiles; ++t) {
      for (std::uint32_t i = 0; i < kCallsPerTile; ++i) {
        if (!qel_standin::card::gemm_f32(tiles[t], call)) ++failures;
      }
    }
    if (failures != 0) state.SkipWithError("a GEMM call faulted");
  }
  const double multiply_adds = double{kTiles} * kCallsPerTile * kRows * kInner * 64;
  state.counters["multiply_adds_per_s"] = benchmark::Counter(
      multiply_adds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Shown as elapsed time / value: the seconds for the default MLP's multiply-adds.
  state.counters["default_mlp_s"] = benchmark::Counter(
      multiply_adds * static_cast<double>(state.iterations()) / kDefaultMlpMultiplyAdds,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["peak_memory_kib"] = qel_bench::peak_memory_kib();
}
BENCHMARK(BM_GemmOnEveryTile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
