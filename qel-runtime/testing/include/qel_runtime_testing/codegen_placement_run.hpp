// The code generation and static placement stages run in pipeline order on a schedule's lowered
// programs, for a graph without host transfers: each tile's host plan area then holds only its
// idle host phase program, from its exchange plans' end raised to 64 bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "qel_compiler/lowered.hpp"
#include "qel_compiler/schedule.hpp"
#include "qel_runtime/code_generation_passes.hpp"
#include "qel_runtime/error.hpp"
#include "qel_runtime/static_object_placement.hpp"

namespace qel_runtime_testing {

struct CodegenPlacementRun {
  std::vector<std::vector<qel_runtime::AddressRange>> allocation_ranges_by_tile;
  std::vector<qel_runtime::TileExchangePlans> exchange_plans;
  qel_runtime::FirstPass first;
  qel_runtime::CodeReservations reservations;
  std::vector<qel_runtime::HostRuntimePlacement> host_runtime;
  std::vector<std::vector<qel_runtime::AddressRange>> host_runtime_ranges;
  std::vector<std::vector<qel_runtime::AddressRange>> template_record_ranges;
  qel_runtime::SecondPass second;
  std::vector<std::vector<std::uint8_t>> generated;
};

// `stage_done` is called with each stage's name as it finishes (for timing).
[[nodiscard]] qel_runtime::Result<CodegenPlacementRun> run_codegen_placement(
    const qel_compiler::Schedule& schedule,
    std::span<const qel_compiler::LoweredTileProgram> programs,
    std::span<const std::vector<std::uint8_t>> objects,
    const std::function<void(std::string_view)>& stage_done = {});

}  // namespace qel_runtime_testing
