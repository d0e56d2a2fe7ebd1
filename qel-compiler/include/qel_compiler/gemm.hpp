// The blocked GEMM planner: one product output = left × right cut into blocks, the blocks
// stored on tiles that do not compute with them, and a schedule that streams them to the
// computing tiles wave by wave and moves each finished block to its home tile.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "qel_compiler/gemm_types.hpp"
#include "qel_compiler/schedule.hpp"

namespace qel_compiler {

// The kinds of tile memory; the accumulator window at 0x80000 is interleaved memory, the
// staging and resident data windows are ordinary memory.
enum class Qel21MemoryRegion : std::uint8_t { OrdinaryLow = 0, Interleaved = 1, OrdinaryHigh = 2 };

struct BlockedGemmConfig {
  std::uint16_t rows = 0;
  std::uint16_t inner_dimension = 0;
  std::uint16_t columns = 0;
  std::uint16_t block_dimension = 0;
  std::uint16_t inner_block_dimension = 0;
  // Target rows of one output block; the rows are balanced over ceil(rows / this) block rows.
  std::uint16_t row_block_dimension = 0;
  std::uint16_t tile_count = 0;
  std::uint32_t data_base = 0;  // resident blocks live in [data_base, data_limit) on every tile
  std::uint32_t data_limit = 0;
  GemmDataType data_type;  // F32 unless chosen
  // Fill kernel shapes, roles and metadata that profiles and memory reports read.
  bool retain_profile_metadata = false;
};

// One block of a blocked matrix on one tile, with its element coordinates in the matrix.
struct BlockPlacement {
  TensorId tensor{};
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint16_t block_row = 0;
  std::uint16_t block_column = 0;
  std::uint16_t row_start = 0;
  std::uint16_t rows = 0;
  std::uint16_t column_start = 0;
  std::uint16_t columns = 0;

  friend bool operator==(const BlockPlacement&, const BlockPlacement&) = default;
};

// The lists are in placement order, so a block's position is its index: left blocks by
// (block row, inner block), right blocks by (inner block, block column), output blocks by
// (block row, block column).
struct BlockedGemmPlan {
  Schedule schedule;
  std::vector<BlockPlacement> left;
  std::vector<BlockPlacement> right;
  std::vector<BlockPlacement> output;
};

// ceil(value / alignment) × alignment, for any non-zero alignment (not only powers of two).
// The result must fit 32 bits: callers check values within one alignment step of 2^32 first.
[[nodiscard]] constexpr std::uint32_t align_u32(std::uint32_t value, std::uint32_t alignment) {
  return static_cast<std::uint32_t>((std::uint64_t{value} + alignment - 1) / alignment * alignment);
}

// Plans one blocked product. The schedule's allocations start with a permanent Home for every
// left, right and output block (in that order); its phases compute the output in waves of at
// most one block per tile, each wave ending with an evacuation exchange and a copy phase.
[[nodiscard]] std::expected<BlockedGemmPlan, CompileError> plan_blocked_gemm(
    const BlockedGemmConfig& config);

}  // namespace qel_compiler
