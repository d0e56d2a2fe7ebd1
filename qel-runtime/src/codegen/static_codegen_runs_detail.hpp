// What the compact-run planner and the emitter share beyond the public API, and what the
// planner's tests check directly: the size of a run call, active rows and call equality.
#pragma once

#include <cstdint>

#include "qel_compiler/lowered.hpp"
#include "qel_runtime/static_codegen_runs.hpp"

namespace qel_runtime::static_codegen {

// Bytes written by one compact-run call: six setzi and the call.
inline constexpr std::uint64_t kCompactRunCallBytes = 28;

// The first word of the shared inactive exchange row; any other first word is an active row.
[[nodiscard]] bool is_active_row(const qel_compiler::ExchangeRow& row);

// Same operation, output, inputs and argument words: one call description serves both.
[[nodiscard]] bool same_compute_abi(const qel_compiler::LoweredComputeCommand& left,
                                    const qel_compiler::LoweredComputeCommand& right);

}  // namespace qel_runtime::static_codegen
