// The order in which the elements of one matrix block lie in tile memory and in a host buffer,
// block-ordered little-endian matrix bytes made from a value function, and host bindings whose
// slices follow a matrix's block placements.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel_compiler/gemm.hpp"
#include "qel_package/application.hpp"
#include "qel_runtime/error.hpp"

namespace qel_runtime {

// Three families of element order inside a block of `rows` × `columns`:
//   A (AmpA8/16/32): panels of 8, 16 or 32 columns, one after the other, each row-major.
//   B (AmpB8x16/16x16/32x16): groups of 16 columns cut into inner groups of 8, 16 or 32 rows
//     (inner groups vary fastest); inside an inner group the elements run down one column,
//     the 16 columns taken in the pair-interleaved order P below.
//   C (AmpC16, AmpC16F16; identical orders): panels of 16 columns, row-major, the 16 columns of
//     a panel row taken in the order P.
// P(m) = 0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15 for m = 0..15.
// Activation matrices use AmpA8, weights AmpB8x16.
enum class BlockLayout : std::uint8_t {
  AmpA8 = 0,
  AmpA16 = 1,
  AmpA32 = 2,
  AmpB8x16 = 3,
  AmpB16x16 = 4,
  AmpB32x16 = 5,
  AmpC16 = 6,
  AmpC16F16 = 7,
};

[[nodiscard]] std::string_view layout_name(BlockLayout layout);

struct BlockCoordinates {
  std::uint16_t row = 0;
  std::uint16_t column = 0;
  friend bool operator==(const BlockCoordinates&, const BlockCoordinates&) = default;
};

// Row and column inside a `rows` × `columns` block of the element stored `linear`-th. The result
// does not depend on `columns`; it covers the block exactly once when `columns` is a multiple of
// the panel width (8/16/32 for A, 16 for B and C) and, for B, `rows` a multiple of the inner
// group, which is not checked here. Fails when `linear` lies outside the block, when the block
// has fewer rows than one inner group (B) or no rows, and when a coordinate leaves 16 bits.
[[nodiscard]] Result<BlockCoordinates> block_coordinates(BlockLayout layout, std::uint16_t rows,
                                                         std::uint16_t columns,
                                                         std::uint32_t linear);

// The value of the whole matrix at (row, column).
using MatrixValue = std::function<float(std::uint16_t row, std::uint16_t column)>;

// Every block's elements in placement order, each block in `layout` order, each element a
// 4-byte little-endian IEEE single. Blocks with no rows or columns add nothing. Fails, before
// writing anything, for a block that the layout does not cover exactly once or that reaches
// beyond 16-bit matrix coordinates.
[[nodiscard]] Result<std::vector<std::uint8_t>> blocked_matrix(
    std::span<const qel_compiler::BlockPlacement> placements, BlockLayout layout,
    const MatrixValue& value);

// A host binding of `rows` × `columns` elements of `element_bytes` each: one slice per
// placement, in placement order, each at the physical tile (K730 numbering) and address of its
// block, back to back in the host buffer from offset 0. Fails for a tile outside the topology
// and for sizes or offsets beyond 64 bits.
[[nodiscard]] Result<qel_package::Binding> block_binding_typed(
    std::string name, std::uint16_t rows, std::uint16_t columns,
    std::span<const qel_compiler::BlockPlacement> placements, std::string dtype,
    std::uint64_t element_bytes);

// block_binding_typed with dtype "f32" and 4-byte elements.
[[nodiscard]] Result<qel_package::Binding> block_binding(
    std::string name, std::uint16_t rows, std::uint16_t columns,
    std::span<const qel_compiler::BlockPlacement> placements);

}  // namespace qel_runtime
