// The code generation and static placement stages run in pipeline order on a graph's lowered
// programs, from the host layout and the exchange and host plans up to the overlap check.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "code_generation_passes.hpp"
#include "qel_compiler/lowered.hpp"
#include "qel_runtime/error.hpp"
#include "qel_runtime/executable_graph.hpp"
#include "qel_runtime/static_host_layout.hpp"
#include "qel_runtime/tile_host_plans.hpp"
#include "static_object_placement.hpp"

namespace qel_runtime_testing {

struct CodegenPlacementRun {
  std::vector<std::vector<qel_runtime::AddressRange>> allocation_ranges_by_tile;
  std::vector<qel_runtime::TileExchangePlans> exchange_plans;
  qel_runtime::StaticHostLayout host_layout;
  std::vector<qel_runtime::TileHostPlans> host_plans;  // relocated
  qel_runtime::FirstPass first;
  qel_runtime::CodeReservations reservations;
  qel_runtime::HostRuntimeTables host_runtime;
  std::vector<std::vector<qel_runtime::AddressRange>> template_record_ranges;
  qel_runtime::SecondPass second;
  std::vector<std::vector<std::uint8_t>> generated;
};

// For one invocation, without profiling. `stage_done` is called with each stage's name as it
// finishes (for timing).
[[nodiscard]] qel_runtime::Result<CodegenPlacementRun> run_codegen_placement(
    const qel_runtime::ExecutableGraph& graph,
    std::span<const qel_compiler::LoweredTileProgram> programs,
    std::span<const std::vector<std::uint8_t>> objects,
    std::span<const qel_runtime::StaticTemplateRegion> template_regions = {},
    const std::function<void(std::string_view)>& stage_done = {});

}  // namespace qel_runtime_testing
