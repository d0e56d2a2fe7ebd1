// Static control program generation: `emit` writes the complete supervisor control program of
// one tile (host phases, the invocation loop, exchange and compute steps, compact runs, cycle
// samples and the jump into the runtime) as little-endian instruction bytes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "qel_compiler/lowered.hpp"
#include "qel_runtime/error.hpp"
#include "qel_runtime/static_codegen_host.hpp"
#include "qel_runtime/static_codegen_runs.hpp"
#include "qel_runtime/static_codegen_tile_code.hpp"
#include "qel_runtime/static_templates.hpp"

namespace qel_runtime::static_codegen {

// `plan_addresses`: one plan address per Exchange step, in step order. `compute_runs` in
// increasing start_step order, `templates` in the order of their first instance. `profile` is
// null when not profiling. A pure function of its arguments: the same arguments give the same
// bytes, so packaging can emit once to measure and again at the final addresses.
[[nodiscard]] Result<std::vector<std::uint8_t>> emit(
    const qel_compiler::LoweredTileProgram& program, const RuntimeSymbols& symbols,
    std::span<const std::uint32_t> plan_addresses, std::span<const ExchangeComputeRun> compute_runs,
    std::span<const StaticTemplatePlan> templates, const HostCode& host, const ProfileCode* profile,
    std::uint32_t generated_base, std::uint32_t invocations);

}  // namespace qel_runtime::static_codegen
