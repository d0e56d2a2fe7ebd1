// Cost of static template planning and templated emission for every tile of the end-to-end
// MLP (batch 512, width 2048, 8 layers, 1472 tiles) with its first seven layers (66 phases
// each) as the instances of one template, cyclic as for several invocations. Plan addresses
// are one per exchange step and rows are the lowered rows, without sender patches. Reports
// time, program and record sizes and the process's peak memory.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "default_mlp_bench.hpp"
#include "peak_memory.hpp"
#include "qel_runtime/static_codegen.hpp"
#include "qel_runtime/static_templates.hpp"
#include "qel_support/tile_memory_map.hpp"

namespace {

namespace tile_memory = qel_support::tile_memory;

using namespace qel_runtime::static_codegen;

const std::vector<qel_compiler::LoweredTileProgram>& programs() {
  return qel_bench::default_mlp_programs();
}

RuntimeSymbols symbols() {
  return qel_bench::default_mlp_symbols(
      {kWorkerBarrierSymbol, kCompleteSymbol, kRepeatCallSymbol, kTemplatePatchSymbol});
}

std::vector<qel_runtime::StaticTemplateRegion> layer_region() {
  constexpr std::uint64_t kLayerPhases = 66;
  std::vector<qel_runtime::IndexRange> layers;
  for (std::uint64_t l = 0; l < 7; ++l)
    layers.push_back({kLayerPhases * l, kLayerPhases * (l + 1)});
  return {{"layer", layers}};
}

// What packaging hands the planner for one tile: a plan address and a row per exchange step.
struct PlanLists {
  std::vector<std::uint32_t> addresses;
  std::vector<std::vector<std::uint32_t>> rows;
  std::vector<std::optional<StaticPlanPatch>> patches;
};

std::vector<PlanLists> plan_lists() {
  std::vector<PlanLists> out;
  for (const auto& program : programs()) {
    PlanLists& lists = out.emplace_back();
    for (const auto& step : program.steps) {
      if (const auto* exchange = step.exchange()) {
        lists.addresses.push_back(tile_memory::kPlanAreaBase +
                                  0x40 * static_cast<std::uint32_t>(lists.rows.size()));
        lists.rows.push_back(*exchange->row);
        lists.patches.emplace_back();
      }
    }
  }
  return out;
}

void BM_TemplatesEveryTile(benchmark::State& state) {
  const bool emit_programs = state.range(0) != 0;
  const auto& lowered = programs();
  const RuntimeSymbols runtime = symbols();
  const auto regions = layer_region();
  const auto lists = plan_lists();
  std::uint64_t program_bytes = 0;
  std::uint64_t record_words = 0;
  std::uint64_t patch_entries = 0;
  for (auto _ : state) {
    for (std::size_t t = 0; t < lowered.size(); ++t) {
      const auto& program = lowered[t];
      const auto& plans = lists[t].addresses;
      const auto planned = plan_static_templates(program, plans, lists[t].rows, lists[t].patches,
                                                 regions, 0x70000, true);
      if (!planned) {
        state.SkipWithError(planned.error().message().c_str());
        return;
      }
      for (const auto& plan : planned->plans) {
        record_words += plan.records.size() * plan.records.front().size();
        for (const auto& patch : plan.patches) patch_entries += patch.size();
      }
      if (!emit_programs) continue;
      const auto code =
          emit(program, runtime, plans, {}, planned->plans, HostCode{}, nullptr, 0x90000, 2);
      if (!code) {
        state.SkipWithError(code.error().message().c_str());
        return;
      }
      program_bytes += code->size();
      benchmark::DoNotOptimize(code->data());
    }
  }
  const auto per_iteration = [&](std::uint64_t total) {
    return static_cast<double>(total) / static_cast<double>(state.iterations());
  };
  state.counters["tiles"] = static_cast<double>(lowered.size());
  state.counters["program_bytes"] = per_iteration(program_bytes);
  state.counters["record_words"] = per_iteration(record_words);
  state.counters["patch_entries"] = per_iteration(patch_entries);
  state.counters["peak_memory_kib"] = qel_bench::peak_memory_kib();
}
// 0: planning only; 1: planning and templated emission.
BENCHMARK(BM_TemplatesEveryTile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
