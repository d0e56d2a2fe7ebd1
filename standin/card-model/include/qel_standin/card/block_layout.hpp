// Element order of matrix blocks in tile memory as the card's kernels see them, and the
// conversions between a block in tile memory and a row-major copy that the kernels compute on.
// The host side keeps its own copy of these orders; the card model deliberately does not share
// it, so that a fault in either shows up as a mismatch rather than cancelling out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qel_standin::card {

enum class BlockLayout : std::uint8_t {
  A8,   // panels of 8 columns, row-major inside a panel (activations)
  C16,  // panels of 16 columns, row-major inside a panel, columns permuted (accumulators)
};

// Reorders a block of rows × columns floats between its layout order (`block`) and row-major
// order (`row_major`, element (r, c) at r · columns + c). Both spans hold rows × columns floats.
// Blocks have a whole number of panels: columns a multiple of 8 (A8) or 16 (C16).
void block_to_row_major(BlockLayout layout, std::uint32_t rows, std::uint32_t columns,
                        std::span<const float> block, std::span<float> row_major);
void row_major_to_block(BlockLayout layout, std::uint32_t rows, std::uint32_t columns,
                        std::span<const float> row_major, std::span<float> block);

// The GEMM's operands of 64 columns in row-major order with each 16-column panel's columns in
// stored order. The weights (16-column groups cut into 8-row inner groups, B8x16) and the
// accumulator (C16) permute a panel's columns alike, and every output column is computed on its
// own, so the product needs no permutation and its bits are those of the logical order.
void weights_to_stored_rows(std::uint32_t inner, std::span<const float> block,
                            std::span<float> rows);
void accumulator_to_stored_rows(std::uint32_t rows, std::span<const float> block,
                                std::span<float> out);
void stored_rows_to_accumulator(std::uint32_t rows, std::span<const float> in,
                                std::span<float> block);

}  // namespace qel_standin::card
