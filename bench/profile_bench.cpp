// Cost of profiling the end-to-end MLP (batch 512, width 2048, 8 layers, 1472 tiles): indexing
// its schedule, the profile steps of every tile under Phase and Step, and its memory profile
// with the program's host bindings (the input, each layer's weights, the output). Reports time,
// step and region counts and the process's peak memory.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "default_mlp_bench.hpp"
#include "peak_memory.hpp"
#include "profile_schedule_index.hpp"
#include "qel_compiler_testing/default_mlp.hpp"
#include "qel_runtime/memory_profile.hpp"
#include "qel_runtime/profile_steps.hpp"
#include "qel_runtime_testing/default_mlp_graph.hpp"

namespace {

using qel_runtime::ProfileGranularity;

const qel_compiler::BlockedMlpPlan& plan() {
  const auto& plan = qel_compiler_testing::default_mlp_plan();
  if (!plan) {
    std::fprintf(stderr, "planning the network failed: %s\n", plan.error().message().c_str());
    std::exit(1);
  }
  return *plan;
}

void BM_ScheduleIndex(benchmark::State& state) {
  const auto& schedule = plan().schedule;  // planned before the clock starts
  for (auto _ : state) {
    qel_runtime::ProfileScheduleIndex index(schedule);
    benchmark::DoNotOptimize(index);
  }
  state.counters["peak_memory_kib"] = qel_bench::peak_memory_kib();
}
BENCHMARK(BM_ScheduleIndex)->Unit(benchmark::kMillisecond);

// Arg: the granularity. Each tile's steps are dropped before the next tile's, as profiled
// packaging keeps only one tile's at a time before laying out its samples.
void BM_ProfileStepsEveryTile(benchmark::State& state) {
  const auto granularity = static_cast<ProfileGranularity::Value>(state.range(0));
  const auto& programs = qel_bench::default_mlp_programs();
  const qel_runtime::ProfileScheduleIndex index(plan().schedule);
  std::size_t steps = 0;
  std::size_t metadata = 0;
  for (auto _ : state) {
    for (const auto& program : programs) {
      const auto profile = qel_runtime::profile_steps(index, program, granularity);
      steps += profile.steps.size();
      for (const auto& step : profile.steps) metadata += step.metadata.size();
    }
  }
  const auto per_iteration = [&](std::size_t total) {
    return static_cast<double>(total) / static_cast<double>(state.iterations());
  };
  state.SetLabel(std::string(ProfileGranularity(granularity).name()));
  state.counters["profile_steps"] = per_iteration(steps);
  state.counters["metadata_entries"] = per_iteration(metadata);
  state.counters["peak_memory_kib"] = qel_bench::peak_memory_kib();
}
BENCHMARK(BM_ProfileStepsEveryTile)
    ->Arg(ProfileGranularity::Phase)
    ->Arg(ProfileGranularity::Step)
    ->Unit(benchmark::kMillisecond);

void BM_MemoryProfile(benchmark::State& state) {
  const auto& graph = qel_runtime_testing::default_mlp_graph();
  if (!graph) {
    state.SkipWithError(graph.error().message().c_str());
    return;
  }
  std::size_t regions = 0;
  for (auto _ : state) {
    const auto profile = qel_runtime::allocator_memory_profile(*graph);
    if (!profile) {
      state.SkipWithError(profile.error().message().c_str());
      return;
    }
    for (const auto& tile : profile->tiles) regions += tile.regions.size();
  }
  state.counters["regions"] =
      static_cast<double>(regions) / static_cast<double>(state.iterations());
  state.counters["peak_memory_kib"] = qel_bench::peak_memory_kib();
}
BENCHMARK(BM_MemoryProfile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
