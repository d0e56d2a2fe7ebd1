// Derived sizes, tile-memory windows and tensor numbering of one blocked GEMM, shared by the
// block placement and the phase schedule of plan_blocked_gemm.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "qel_compiler/gemm.hpp"
#include "qel_support/tile_memory_map.hpp"

namespace qel_compiler::gemm_detail {

namespace tile_memory = qel_support::tile_memory;

// Operand blocks of one exchange phase are received from tile_memory::kExchangeStagingBase on,
// one slot per inner block of a batch, within the receive window; each computing tile holds its
// output block's accumulator at tile_memory::kGemmAccumulatorBase, in interleaved memory.
inline constexpr std::uint32_t kExchangeStagingBytes =
    tile_memory::kReceiveWindowEnd - tile_memory::kExchangeStagingBase;
// 4148 four-byte words: the largest single exchange transfer.
inline constexpr std::uint32_t kMaxTransferBytes = 16592;
inline constexpr std::uint16_t kMinimumShardRows = 12;

struct GemmLayout {
  BlockedGemmConfig config;
  std::uint32_t input_bytes = 0;
  std::uint32_t weight_bytes = 0;
  std::uint32_t output_bytes = 0;
  std::uint16_t column_grid = 0;
  std::uint16_t inner_grid = 0;
  std::uint16_t row_grid = 0;
  std::uint16_t base_rows = 0;
  std::uint16_t larger_row_shards = 0;
  std::uint64_t output_block_count = 0;
  std::uint32_t right_block_bytes = 0;
  std::uint32_t expanded_right_block_bytes = 0;
  std::uint32_t max_left_bytes = 0;
  std::uint32_t max_output_bytes = 0;
  std::uint32_t exchange_slot_bytes = 0;
  std::uint16_t inner_batch_size = 0;
  std::uint32_t tile_data_end = 0;
  std::uint32_t output_end = 0;
  std::uint32_t expanded_right_address = 0;
  std::uint32_t interleaved_scratch_end = 0;
  std::uint32_t left_exchange_address = 0;
  std::uint32_t right_exchange_address = 0;
  std::uint64_t left_count = 0;
  std::uint64_t right_count = 0;
  std::uint64_t tensor_base = 0;  // the left blocks' first tensor; every other follows
  std::uint64_t output_tensor_base = 0;
  std::uint64_t scratch_tensor_base = 0;
  std::uint64_t expanded_right_tensor_base = 0;
  std::uint64_t evacuation_tensor_base = 0;

  // Block row r holds one row more than the others while r < larger_row_shards.
  [[nodiscard]] std::uint16_t rows_of(std::uint16_t block_row) const;
  [[nodiscard]] std::uint16_t row_start_of(std::uint16_t block_row) const;
};

// At most how many allocations plan_blocked_gemm appends for the layout: a permanent home per
// resident block, then per output block an accumulator, at most two staged operands per inner
// block, an expansion scratch per inner batch and at most two evacuated chunks of three
// allocations each. Callers reserve the list once from it, so that no page of the list is
// touched twice by its growth.
[[nodiscard]] std::uint64_t allocation_bound(const GemmLayout& layout);

// Checks the configuration and derives every size and window, in the order whose first
// failure is the one reported; tensors are numbered from `tensor_base` on.
[[nodiscard]] std::expected<GemmLayout, CompileError> derive_gemm_layout(
    const BlockedGemmConfig& config, std::uint64_t tensor_base = 0);

// Places the resident left, right and output blocks and appends their permanent Home
// allocations, in that order, to the schedule.
[[nodiscard]] std::expected<void, CompileError> place_gemm_blocks(const GemmLayout& layout,
                                                                  BlockedGemmPlan& plan);

// Appends the waves of exchange and compute phases, and their allocations, to the schedule.
// With `mlp_layer`, every command's metadata is made as mlp::annotate_layer would leave it for
// that layer, which spares the MLP planner building every block twice. With `forwarded`, a
// single wave ends with its last GEMM phase: the evacuation and copy phases, and their
// allocations, which mlp::defer_output_phases would drop, are not planned.
[[nodiscard]] std::expected<void, CompileError> append_gemm_waves(
    const GemmLayout& layout, BlockedGemmPlan& plan, std::optional<std::uint64_t> mlp_layer,
    bool forwarded = false);

// The largest tensor that the evacuation of a single wave with these output blocks allocates
// (its last block's last chunk), nothing without blocks: a forwarded layer's plan lacks the
// evacuation, but the MLP planner numbers the next layer's tensors after it all the same.
[[nodiscard]] std::optional<std::uint64_t> evacuation_maximum_tensor(
    const GemmLayout& layout, std::span<const BlockPlacement> output);

// plan_blocked_gemm, its commands annotated for `mlp_layer` when given, its allocations
// appended to `allocations`, which the plan's allocation list starts as, and its tensors
// numbered from `tensor_base` on: the MLP planner keeps every layer's allocations in one list
// this way, which it then joins in place, and gets each layer's plan with the tensors that
// mlp::remap_tensors would give it. `forwarded` as for append_gemm_waves.
[[nodiscard]] std::expected<BlockedGemmPlan, CompileError> plan_blocked_gemm(
    const BlockedGemmConfig& config, std::optional<std::uint64_t> mlp_layer,
    std::vector<Allocation> allocations = {}, std::uint64_t tensor_base = 0,
    bool forwarded = false);

}  // namespace qel_compiler::gemm_detail
