// The row-block choice of the blocked GEMM: how many rows one output block holds when the
// caller does not fix it, chosen to spread the output blocks best over the tiles.
//
//   choose_gemm_row_block(512, 64, 2048, 64, 1472) == 13
//     (40 row shards x 32 column blocks = 1280 output blocks in one wave)
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <vector>

#include "qel_compiler/gemm_types.hpp"

namespace qel_compiler {

// Compared lexicographically; the smallest wins.
struct RowBlockCost {
  // Average inner work per tile plus the rows the busiest tile computes over all waves.
  std::uint64_t work = 0;
  std::uint64_t waves = 0;         // rounds of output blocks over the tiles
  std::uint64_t unused_tiles = 0;  // tile slots left idle in the last round
  friend auto operator<=>(const RowBlockCost&, const RowBlockCost&) = default;
};

// For F32. Absent when no row block fits the shape.
[[nodiscard]] std::optional<std::uint16_t> choose_gemm_row_block(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count);

[[nodiscard]] std::optional<std::uint16_t> choose_gemm_row_block_for(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, GemmDataType data_type);

// Candidates above `maximum_rows` are not considered.
[[nodiscard]] std::optional<std::uint16_t> choose_gemm_row_block_for_max_rows(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, GemmDataType data_type,
    std::uint16_t maximum_rows);

// The candidate of smallest cost; among equal costs the smallest row block.
[[nodiscard]] std::optional<std::uint16_t> choose_gemm_row_block_with_inner_jobs(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, GemmDataType data_type,
    std::uint16_t inner_work_units, std::uint16_t maximum_rows);

// One row block per distinct shard count (the smallest giving it), ascending, from 12 rows up
// to what one exchange transfer (the left block) and one accumulator (the output block) hold,
// skipping row blocks whose balanced split leaves a shard under 12 rows.
[[nodiscard]] std::vector<std::uint16_t> gemm_row_block_candidates_for(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, GemmDataType data_type);

// The cost of splitting `rows` into shards of at most `target_rows`. Absent when
// `block_dimension`, `target_rows`, `rows` or `tile_count` is 0.
[[nodiscard]] std::optional<RowBlockCost> gemm_row_block_cost_components(
    std::uint16_t rows, std::uint16_t target_rows, std::uint16_t inner_work_units,
    std::uint16_t columns, std::uint16_t block_dimension, std::uint16_t tile_count);

}  // namespace qel_compiler
