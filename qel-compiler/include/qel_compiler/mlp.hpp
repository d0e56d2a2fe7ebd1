// The blocked MLP planner: one blocked GEMM per layer, each product passed through a GELU
// into the next layer's input, joined into one schedule. Between layers the products stay in
// the accumulators of the computing tiles; only the last layer's is copied to its blocks.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "qel_compiler/gemm.hpp"
#include "qel_compiler/schedule.hpp"

namespace qel_compiler {

struct BlockedMlpConfig {
  std::uint16_t batch = 0;   // rows of every activation matrix
  std::uint16_t width = 0;   // columns of every activation; every weight is width × width
  std::uint16_t layers = 0;  // at least 1
  std::uint16_t block_dimension = 0;
  std::uint16_t inner_block_dimension = 0;
  std::uint16_t row_block_dimension = 0;
  std::uint16_t tile_count = 0;
  std::uint32_t data_base = 0;  // resident data arena [data_base, data_limit) on every tile
  std::uint32_t data_limit = 0;
  GemmDataType data_type;  // F32 unless chosen
};

struct BlockedMlpPlan {
  Schedule schedule;
  std::vector<BlockPlacement> input;                 // the first layer's left blocks
  std::vector<std::vector<BlockPlacement>> weights;  // each layer's right blocks, in layer order
  std::vector<BlockPlacement> output;                // the network output blocks
};

// Plans the whole network. Each layer gets its own range of the data arena and of tensor
// numbers; the schedule is layer 0's phases, a GELU transition (exchange, compute), layer 1's
// phases, ..., the last layer's phases and the final GELU transition into the output blocks.
[[nodiscard]] std::expected<BlockedMlpPlan, CompileError> plan_blocked_mlp(
    const BlockedMlpConfig& config);

// The steps of plan_blocked_mlp, exposed for their tests.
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
