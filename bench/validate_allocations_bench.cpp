// Cost of validating the memory plan of a schedule with about 700,000 allocations on 1472
// tiles (permanent homes, aliases into them, and short-lived staging copies that reuse the
// same bytes phase after phase), as packaging does once per package, and of indexing it as
// lowering does. Reports time and the process's peak memory.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "peak_memory.hpp"
#include "qel_compiler/memory.hpp"
#include "qel_compiler/schedule.hpp"
#include "qel_support/tile_memory_map.hpp"

namespace {

namespace tile_memory = qel_support::tile_memory;

using namespace qel_compiler;

constexpr std::uint16_t kTiles = 1472;
constexpr std::uint32_t kHomesPerTile = 64;
constexpr std::uint32_t kStagingPhases = 348;
constexpr std::uint32_t kStagingSlots = 8;

// Allocations are created phase by phase across all tiles, as planners append them, so one
// tile's allocations are spread over the whole list.
Schedule large_schedule() {
  Schedule schedule;
  schedule.tile_count = kTiles;
  std::uint64_t tensor = 0;
  for (std::uint32_t h = 0; h < kHomesPerTile; ++h) {
    for (std::uint16_t tile = 0; tile < kTiles; ++tile) {
      const std::uint32_t address = 0x60000 + h * 0x400;
      const TensorId home{++tensor};
      schedule.allocations.push_back(
          {home, tile, address, 0x400, 0, kForever, AllocationKind::Home{}});
      schedule.allocations.push_back({TensorId{++tensor}, tile, address + 0x100, 0x100, 1, 9,
                                      AllocationKind::HomeAlias{home}});
    }
  }
  for (std::uint32_t p = 0; p < kStagingPhases; ++p) {
    for (std::uint16_t tile = 0; tile < kTiles; ++tile) {
      schedule.allocations.push_back(
          {TensorId{++tensor}, tile,
           tile_memory::kExchangeStagingBase + (p % kStagingSlots) * 0x800, 0x800, p, p + 1,
           AllocationKind::ExchangeStaging{p}});
    }
  }
  return schedule;
}

void validate_repeatedly(benchmark::State& state, const Schedule& schedule) {
  for (auto _ : state) {
    const auto result = schedule.validate_allocations();
    if (!result) {
      state.SkipWithError(result.error().message().c_str());
      return;
    }
  }
  state.counters["allocations"] = static_cast<double>(schedule.allocations.size());
  state.counters["peak_memory_kib"] = qel_bench::peak_memory_kib();
}

void BM_ValidateAllocations(benchmark::State& state) {
  validate_repeatedly(state, large_schedule());
}
BENCHMARK(BM_ValidateAllocations)->Unit(benchmark::kMillisecond);

// Lowering builds the allocation index once over the same list and looks up every tensor.
void BM_AllocationIndex(benchmark::State& state) {
  const Schedule schedule = large_schedule();
  for (auto _ : state) {
    const AllocationIndex index(schedule.allocations);
    std::uint64_t found = 0;
    for (const Allocation& a : schedule.allocations) {
      found += index.compute_input_address(a.tensor, a.tile, a.live_from + 1).value_or(0);
    }
    benchmark::DoNotOptimize(found);
  }
  state.counters["allocations"] = static_cast<double>(schedule.allocations.size());
  state.counters["peak_memory_kib"] = qel_bench::peak_memory_kib();
}
BENCHMARK(BM_AllocationIndex)->Unit(benchmark::kMillisecond);

// The worst case for the live set: every allocation on one tile, all live at once, created
// from the top address down so that each one lands at the front.
void BM_ValidateAllocationsOneCrowdedTile(benchmark::State& state) {
  Schedule schedule;
  schedule.tile_count = 1;
  constexpr std::uint32_t kAllocations = 700'000;
  for (std::uint32_t i = 0; i < kAllocations; ++i) {
    schedule.allocations.push_back(
        {TensorId{i}, 0, (kAllocations - i) * 16, 16, i % 7, kForever, AllocationKind::Home{}});
  }
  validate_repeatedly(state, schedule);
}
BENCHMARK(BM_ValidateAllocationsOneCrowdedTile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
