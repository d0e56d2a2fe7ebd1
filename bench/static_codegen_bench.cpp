// Cost of generating the control programs of every tile of the end-to-end MLP (batch 512,
// width 2048, 8 layers, 1472 tiles), as packaging does once per emission pass: compact runs
// planned or not, then emit. Reports time, program sizes and the process's peak memory.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "default_mlp_bench.hpp"
#include "peak_memory.hpp"
#include "qel_runtime/static_codegen.hpp"
#include "qel_support/tile_memory_map.hpp"

namespace {

namespace tile_memory = qel_support::tile_memory;

using namespace qel_runtime::static_codegen;

const std::vector<qel_compiler::LoweredTileProgram>& programs() {
  return qel_bench::default_mlp_programs();
}

RuntimeSymbols symbols() {
  // Runtime symbols the emitted programs may refer to, resolved once outside the timed loop.
  return qel_bench::default_mlp_symbols({kWorkerBarrierSymbol, kCompleteSymbol, kHostRunSymbol,
                                         kRepeatCallSymbol, kExchangeComputeRunSymbol,
                                         kSampleCycleSymbol, kSampleCycleNextSymbol});
}

// The argument, 0 or 1, is passed through as the last argument of plan_exchange_compute_runs, so
// the two registrations time the same work with and without run planning.
void BM_EmitEveryTile(benchmark::State& state) {
  const bool with_runs = state.range(0) != 0;
  const auto& lowered = programs();
  const RuntimeSymbols runtime = symbols();
  std::uint64_t bytes = 0;
  std::uint64_t runs = 0;
  std::uint64_t fused_calls = 0;
  for (auto _ : state) {
    for (const auto& program : lowered) {
      // Plan addresses are rebuilt inside the timed loop, one per exchange step and 0x40 bytes
      // apart; for example, a tile's third exchange step gets kPlanAreaBase + 0x80.
      std::vector<std::uint32_t> plans;
      for (const auto& step : program.steps) {
        if (step.exchange() != nullptr) {
          plans.push_back(tile_memory::kPlanAreaBase +
                          0x40 * static_cast<std::uint32_t>(plans.size()));
        }
      }
      const auto planned = plan_exchange_compute_runs(program, plans, 0x70000, with_runs);
      // Any planning or emission error marks the whole benchmark as skipped with its message and
      // stops timing at once.
      if (!planned) {
        state.SkipWithError(planned.error().message().c_str());
        return;
      }
      const auto code =
          emit(program, runtime, plans, planned->runs, {}, HostCode{}, nullptr, 0x90000, 1);
      if (!code) {
        state.SkipWithError(code.error().message().c_str());
        return;
      }
      bytes += code->size();
      runs += planned->runs.size();
      // Counts fused kernel calls for the same runs that were handed to emit.
      fused_calls += step_code_size(program, planned->runs).fused_compute_calls;
      benchmark::DoNotOptimize(code->data());
    }
  }
  // Totals grow over every iteration, so dividing by the iteration count gives the figure for one
  // pass over all tiles.
  const auto per_iteration = [&](std::uint64_t total) {
    return static_cast<double>(total) / static_cast<double>(state.iterations());
  };
  // The tile count is not averaged because it is the same in every pass.
  state.counters["tiles"] = static_cast<double>(lowered.size());
  state.counters["program_bytes"] = per_iteration(bytes);
  state.counters["compact_runs"] = per_iteration(runs);
  state.counters["fused_kernel_calls"] = per_iteration(fused_calls);
  state.counters["peak_memory_kib"] = qel_bench::peak_memory_kib();
}
BENCHMARK(BM_EmitEveryTile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
