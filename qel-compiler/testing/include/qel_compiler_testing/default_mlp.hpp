// The end-to-end program's default network for tests and benchmarks: its configuration, and
// its plan and lowered per-tile programs, each built once per process on first use.
#pragma once

#include <expected>
#include <vector>

#include "qel_compiler/error.hpp"
#include "qel_compiler/lowered.hpp"
#include "qel_compiler/mlp.hpp"

namespace qel_compiler_testing {

// Batch 512, width 2048, 8 layers of 64 × 64 blocks with the row block the compiler chooses for
// them (13), on all 1472 tiles of the card and the tiles' default data range.
[[nodiscard]] qel_compiler::BlockedMlpConfig default_mlp_config();

// plan_blocked_mlp(default_mlp_config()), planned on the first call.
[[nodiscard]] const std::expected<qel_compiler::BlockedMlpPlan, qel_compiler::CompileError>&
default_mlp_plan();

// The default plan's schedule lowered onto the card's topology as packaging does, on the first
// call; a planning failure is passed on.
[[nodiscard]] const std::expected<std::vector<qel_compiler::LoweredTileProgram>,
                                  qel_compiler::CompileError>&
default_mlp_programs();

}  // namespace qel_compiler_testing
