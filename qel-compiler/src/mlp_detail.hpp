// The steps of plan_blocked_mlp, in the order it calls them, for mlp.cpp and the planner's tests.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "qel_compiler/error.hpp"
#include "qel_compiler/gemm.hpp"
#include "qel_compiler/mlp.hpp"
#include "qel_compiler/schedule.hpp"

namespace qel_compiler {

namespace mlp {

// The end of the furthest resident block, each block sized with element_bytes.
[[nodiscard]] std::expected<std::uint32_t, CompileError> resident_end(const BlockedGemmPlan& plan,
                                                                      std::uint32_t element_bytes);

// Adds base to every tensor number the plan mentions: blocks, allocations and alias sources,
// transfers, command outputs and inputs.
void remap_tensors(BlockedGemmPlan& plan, std::uint64_t base);

// The largest tensor number among the plan's allocations, 0 when there is none.
[[nodiscard]] std::uint64_t maximum_tensor(const BlockedGemmPlan& plan);

// Sets "layer" on every command and prefixes every "label" with "MLP layer {layer}: ".
void annotate_layer(Schedule& schedule, std::uint64_t layer);

// Drops a single-wave plan's evacuation and copy phases and its output blocks, and returns
// placements of the accumulators that hold the product instead, in output block order.
[[nodiscard]] std::expected<std::vector<BlockPlacement>, CompileError> defer_single_wave_output(
    BlockedGemmPlan& plan);

// Appends the GELU from source blocks into the destination blocks at the same positions: an
// exchange phase that stages every block not already on its destination tile, then a compute
// phase with one GELU command per block.
[[nodiscard]] std::expected<void, CompileError> append_activation_transition(
    std::vector<Phase>& phases, std::vector<Allocation>& allocations,
    const std::vector<BlockPlacement>& source, const std::vector<BlockPlacement>& destination,
    std::uint64_t layer, GemmDataType data_type);

// Moves a layer's phases and allocations to the end of the joined lists, shifting its phase
// numbers (lifetimes, staging phases, operation ids) by the joined phase count. Permanent
// allocations stay permanent. On error the joined lists are unchanged.
[[nodiscard]] std::expected<void, CompileError> append_schedule(
    std::vector<Phase>& phases, std::vector<Allocation>& allocations, Schedule& schedule);

}  // namespace mlp
}  // namespace qel_compiler
