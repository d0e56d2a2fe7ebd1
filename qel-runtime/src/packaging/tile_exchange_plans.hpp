// One tile's exchange plan area: where each Exchange step's timed row lives from 0x58000 up,
// stored once per distinct content, with the fused exchange/compute runs whose tables follow the
// rows and the static template plans that drive the template regions' instances.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "qel_runtime/error.hpp"
#include "qel_runtime/static_codegen_host.hpp"
#include "qel_runtime/static_codegen_runs.hpp"
#include "qel_runtime/static_templates.hpp"
#include "qel_support/tile_memory_map.hpp"

namespace qel_compiler {
struct LoweredTileProgram;
}

namespace qel_runtime {

// One row stored in the plan area.
struct ExchangePlanRow {
  std::uint32_t address = 0;  // a multiple of 8
  std::vector<std::uint32_t> words;
  friend bool operator==(const ExchangePlanRow&, const ExchangePlanRow&) = default;
};

struct TileExchangePlans {
  // Per Exchange step, in step order: the address of its row, one of `rows`.
  std::vector<std::uint32_t> addresses;
  // Each stored once, in increasing address order, without overlap.
  std::vector<ExchangePlanRow> rows;
  // Their tables lie after the rows, below `end`.
  std::vector<static_codegen::ExchangeComputeRun> compute_runs;
  // One per template region; record, patch and shared addresses are provisional until the
  // template data is placed.
  std::vector<static_codegen::StaticTemplatePlan> templates;
  // First address after the rows and run tables; the area is kPlanAreaBase up to here.
  std::uint32_t end = qel_support::tile_memory::kPlanAreaBase;
};

// What every tile's build reads, shared by all of them.
struct TileExchangePlanContext {
  std::span<const StaticTemplateRegion> template_regions = {};
  // Exchange steps per tile program (equal on every tile); sizes the per-step lists.
  std::size_t exchange_count = 0;
  // Empty, or one per tile: only whether any tile samples the cycle counter matters here, as
  // sampling inside a compact run is not possible.
  std::span<const static_codegen::ProfileCode> profile_code = {};
  // Templates cycle back to their first instance when the graph runs more than once.
  std::uint32_t invocations = 1;
};

// Rows are deduplicated by content after being cut after their first return word. Inside a
// template region the send word's address is cleared from the stored row (a sender patch puts
// it back per instance), and a sequence whose instances still differ gets one slot sized for
// its longest row. Compact runs are planned only without templates and without profiling.
[[nodiscard]] Result<TileExchangePlans> build_tile_exchange_plans(
    const qel_compiler::LoweredTileProgram& program, const TileExchangePlanContext& context);

// Every program's plans on the worker pool, in program order.
[[nodiscard]] Result<std::vector<TileExchangePlans>> build_tile_exchange_plans_for_tiles(
    std::span<const qel_compiler::LoweredTileProgram> programs,
    const TileExchangePlanContext& context);

}  // namespace qel_runtime
