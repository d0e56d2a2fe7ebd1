// Row-block candidates, their cost and the choice among them.
#include "qel_compiler/row_block.hpp"

#include <algorithm>

#include "qel_support/check.hpp"

namespace qel_compiler {
namespace {

// The largest single exchange transfer (4148 words) bounds one left block; the largest
// accumulator bounds one output block.
constexpr std::uint32_t kMaxTransferBytes = 16592;
constexpr std::uint32_t kMaxAccumulatorBytes = 32768;
// Fewer rows than this per shard do not pay for a kernel invocation.
constexpr std::uint32_t kMinShardRows = 12;

// Rounds up; b must be non-zero. The inputs here come from 16-bit dimensions, so a + b - 1 stays
// far below 64-bit overflow. For example, ceil_div(100, 13) is 8.
constexpr std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

}  // namespace

// Uses F32 elements, no cap on rows and no inner work, through the wrappers below.
std::optional<std::uint16_t> choose_gemm_row_block(std::uint16_t rows,
                                                   std::uint16_t inner_block_dimension,
                                                   std::uint16_t columns,
                                                   std::uint16_t block_dimension,
                                                   std::uint16_t tile_count) {
  return choose_gemm_row_block_for(rows, inner_block_dimension, columns, block_dimension,
                                   tile_count, GemmDataType::F32{});
}

std::optional<std::uint16_t> choose_gemm_row_block_for(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, GemmDataType data_type) {
  // 0xFFFF is the largest std::uint16_t, so no candidate is skipped for its size.
  return choose_gemm_row_block_for_max_rows(rows, inner_block_dimension, columns, block_dimension,
                                            tile_count, data_type, 0xFFFF);
}

std::optional<std::uint16_t> choose_gemm_row_block_for_max_rows(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, GemmDataType data_type,
    std::uint16_t maximum_rows) {
  // Zero inner work leaves each candidate's cost to its row count, waves and unused tiles.
  return choose_gemm_row_block_with_inner_jobs(rows, inner_block_dimension, columns,
                                               block_dimension, tile_count, data_type, 0,
                                               maximum_rows);
}

// Keeps the cheapest candidate under RowBlockCost's ordering. Because the test is strict, a tie
// keeps the earlier, smaller row block. Returns nullopt when no candidate exists or every
// candidate exceeds maximum_rows.
std::optional<std::uint16_t> choose_gemm_row_block_with_inner_jobs(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, GemmDataType data_type,
    std::uint16_t inner_work_units, std::uint16_t maximum_rows) {
  std::optional<std::uint16_t> best;
  // Read only after best is set, so its default value never decides a comparison.
  RowBlockCost best_cost;
  for (const std::uint16_t candidate : gemm_row_block_candidates_for(
           rows, inner_block_dimension, columns, block_dimension, tile_count, data_type)) {
    if (candidate > maximum_rows) continue;
    const std::optional<RowBlockCost> cost = gemm_row_block_cost_components(
        rows, candidate, inner_work_units, columns, block_dimension, tile_count);
    // Candidates exist only for non-zero dimensions, so this is a bug here.
    QEL_CHECK(cost.has_value(), "GEMM row-block candidates have valid dimensions", rows, candidate,
              inner_work_units, columns, block_dimension, tile_count);
    if (!best || *cost < best_cost) {
      best = candidate;
      best_cost = *cost;
    }
  }
  return best;
}

std::vector<std::uint16_t> gemm_row_block_candidates_for(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns,
    std::uint16_t block_dimension, std::uint16_t tile_count, GemmDataType data_type) {
  std::vector<std::uint16_t> candidates;
  // Zero sizes, or columns that do not split into whole blocks, give no candidates.
  if (rows == 0 || columns == 0 || block_dimension == 0 || inner_block_dimension == 0 ||
      tile_count == 0 || columns % block_dimension != 0) {
    return candidates;
  }
  // For example, an inner block of 64 with 4-byte elements gives 16592 / 256 = 64 rows. An output
  // block of 64 with 4-byte elements gives 32768 / 256 = 128, so the limit is 64.
  const std::uint32_t left_limit =
      kMaxTransferBytes / (std::uint32_t{inner_block_dimension} * data_type.input_element_bytes());
  const std::uint32_t output_limit =
      kMaxAccumulatorBytes / (std::uint32_t{block_dimension} * data_type.output_element_bytes());
  const std::uint32_t maximum_rows = std::min(left_limit, output_limit);

  // Shard counts only fall as the row block grows, so "new" means unlike the previous one.
  std::uint32_t last_shards = 0;
  // With rows = 100, 12 gives 9 shards of 11 rows and is skipped. 13 gives 8 shards and is kept,
  // 14 repeats 8 shards and is skipped, and 15 gives 7 shards and is kept. Fewer than 12 rows
  // yield nothing.
  for (std::uint32_t row_block = kMinShardRows; row_block <= maximum_rows; ++row_block) {
    const auto shards = static_cast<std::uint32_t>(ceil_div(rows, row_block));
    // The floor of rows per shard must reach the minimum.
    if (rows / shards < kMinShardRows || shards == last_shards) continue;
    last_shards = shards;
    candidates.push_back(static_cast<std::uint16_t>(row_block));
  }
  return candidates;
}

// For rows 100, target 13, columns 256, block 64, 16 tiles and no inner work, there are 8 shards
// of at most 13 rows and 4 column blocks. That makes 32 output blocks in 2 waves with 0 unused
// tiles, so the cost is {26, 2, 0}.
std::optional<RowBlockCost> gemm_row_block_cost_components(
    std::uint16_t rows, std::uint16_t target_rows, std::uint16_t inner_work_units,
    std::uint16_t columns, std::uint16_t block_dimension, std::uint16_t tile_count) {
  // Each of these would be a division by zero below.
  if (block_dimension == 0 || target_rows == 0 || rows == 0 || tile_count == 0) {
    return std::nullopt;
  }
  const std::uint64_t row_shards = ceil_div(rows, target_rows);
  const std::uint64_t maximum_rows = ceil_div(rows, row_shards);
  // Any remainder columns are dropped. With zero columns there are no output blocks and no waves.
  const std::uint64_t column_blocks = columns / block_dimension;
  const std::uint64_t output_blocks = column_blocks * row_shards;
  const std::uint64_t waves = ceil_div(output_blocks, tile_count);
  // Counts the idle tiles in the last wave.
  const std::uint64_t unused_tiles = tile_count * waves - output_blocks;
  // Inner work counts at four fifths, spread over all tiles and rounded up.
  const std::uint64_t weighted_inner_jobs = std::uint64_t{inner_work_units} * output_blocks * 4;
  const std::uint64_t average_inner_work =
      ceil_div(weighted_inner_jobs, std::uint64_t{tile_count} * 5);
  return RowBlockCost{average_inner_work + maximum_rows * waves, waves, unused_tiles};
}

}  // namespace qel_compiler
