// The steps of plan_blocked_mlp, in the order it calls them, for mlp.cpp and the planner's tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <span>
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

// The same for allocations kept apart from their plan.
void remap_tensors(std::span<Allocation> allocations, std::uint64_t base);

// The largest tensor number among the plan's allocations, 0 when there is none.
[[nodiscard]] std::uint64_t maximum_tensor(const BlockedGemmPlan& plan);
[[nodiscard]] std::uint64_t maximum_tensor(std::span<const Allocation> allocations);

// Sets "layer" on every command and prefixes every "label" with "MLP layer {layer}: ".
void annotate_layer(Schedule& schedule, std::uint64_t layer);

// Drops a single-wave plan's evacuation and copy phases and its output blocks, and returns
// placements of the accumulators that hold the product instead, in output block order.
[[nodiscard]] std::expected<std::vector<BlockPlacement>, CompileError> defer_single_wave_output(
    BlockedGemmPlan& plan);

// defer_single_wave_output in two halves, for a plan whose allocations are kept apart: the
// phases are dropped and the accumulators found among `allocations` now, and `dropped` tells
// which of the allocations go.
struct DeferredOutput {
  std::vector<BlockPlacement> accumulators;
  std::uint64_t evacuation_phase = 0;
  std::vector<TensorId> output_tensors;  // ascending, each once

  // Asked of every allocation of every deferred layer (some 600,000 in the default network),
  // whose tensors mostly lie outside the outputs' range.
  [[nodiscard]] bool dropped(const Allocation& allocation) const {
    if (allocation.live_from >= evacuation_phase) return true;
    return !output_tensors.empty() && output_tensors.front() <= allocation.tensor &&
           allocation.tensor <= output_tensors.back() &&
           std::ranges::binary_search(output_tensors, allocation.tensor);
  }
};
// `evacuated` false: the plan was made without those two phases (forwarded, see
// gemm_detail::plan_blocked_gemm), and ends with its last GEMM phase.
[[nodiscard]] std::expected<DeferredOutput, CompileError> defer_output_phases(
    BlockedGemmPlan& plan, std::span<const Allocation> allocations, bool evacuated = true);

// Shifts one allocation's phase numbers by `phase_base`, as append_schedule does; fails
// without changing it.
[[nodiscard]] std::expected<void, CompileError> shift_phases(Allocation& allocation,
                                                             std::uint64_t phase_base);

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
