/*
 * Tests the blocked matrix layouts. block_coordinates maps an element's linear position inside one
 * block to its row and column for the A, B and C layout families. blocked_matrix writes a matrix
 * block after block as little-endian 32-bit floats in those coordinates. block_binding and
 * block_binding_typed describe the same blocks as named file slices laid back to back. The
 * round-trip test reads blocked_matrix's bytes back through block_coordinates, so the two are
 * checked against each other. Error cases pin exact messages and show that one bad block fails the
 * whole call.
 */
#include "qel_runtime/blocked_data.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "qel_exchange/topology.hpp"
#include "qel_support/bytes.hpp"

namespace {

using qel_compiler::BlockPlacement;
using qel_runtime::block_coordinates;
using qel_runtime::BlockCoordinates;
using qel_runtime::BlockLayout;

// All eight layouts, walked by the round-trip test; a layout left out of this list goes unchecked
// there.
constexpr BlockLayout kAllLayouts[] = {
    BlockLayout::AmpA8,     BlockLayout::AmpA16,    BlockLayout::AmpA32, BlockLayout::AmpB8x16,
    BlockLayout::AmpB16x16, BlockLayout::AmpB32x16, BlockLayout::AmpC16, BlockLayout::AmpC16F16,
};

// A placement of rows × columns elements whose top-left cell is (row_start, column_start); tile
// and address default to 0 because most tests here only look at the data bytes.
BlockPlacement block(std::uint16_t row_start, std::uint16_t rows, std::uint16_t column_start,
                     std::uint16_t columns, std::uint16_t tile = 0, std::uint32_t address = 0) {
  BlockPlacement placement;
  placement.tile = tile;
  placement.address = address;
  placement.row_start = row_start;
  placement.rows = rows;
  placement.column_start = column_start;
  placement.columns = columns;
  return placement;
}

// Reads the element-th float: four bytes each, loaded little-endian and reinterpreted bit for bit.
float read_f32(const std::vector<std::uint8_t>& bytes, std::size_t element) {
  return std::bit_cast<float>(qel_support::load_le<std::uint32_t>(bytes, 4 * element));
}

TEST(BlockCoordinates, FollowEachFamilysOrder) {
  struct Case {
    BlockLayout layout;
    std::uint16_t rows, columns;
    std::uint32_t linear;
    BlockCoordinates at;
  };
  // Worked A case: AmpA8 on a 2 × 16 block uses 8-column panels, so linear 8 is (1, 0) and 16
  // opens the second panel at (0, 8). Worked B case: AmpB8x16 on 16 × 32 runs down 8 rows first,
  // so 8 is (0, 1); after 128 elements (8 rows × 16 columns) the next inner group starts at row 8,
  // and after 256 the next column group starts at column 16.
  const Case cases[] = {
      // A: panels of 8/16/32 columns, row-major inside a panel.
      {BlockLayout::AmpA8, 2, 16, 0, {0, 0}},
      {BlockLayout::AmpA8, 2, 16, 7, {0, 7}},
      {BlockLayout::AmpA8, 2, 16, 8, {1, 0}},
      {BlockLayout::AmpA8, 2, 16, 15, {1, 7}},
      {BlockLayout::AmpA8, 2, 16, 16, {0, 8}},
      {BlockLayout::AmpA16, 2, 32, 15, {0, 15}},
      {BlockLayout::AmpA16, 2, 32, 16, {1, 0}},
      {BlockLayout::AmpA16, 2, 32, 32, {0, 16}},
      {BlockLayout::AmpA32, 3, 64, 31, {0, 31}},
      {BlockLayout::AmpA32, 3, 64, 32, {1, 0}},
      {BlockLayout::AmpA32, 3, 64, 96, {0, 32}},
      // B: down the rows of an inner group, columns in pair-interleaved order, inner groups
      // before column groups.
      {BlockLayout::AmpB8x16, 16, 32, 0, {0, 0}},
      {BlockLayout::AmpB8x16, 16, 32, 7, {7, 0}},
      {BlockLayout::AmpB8x16, 16, 32, 8, {0, 1}},
      {BlockLayout::AmpB8x16, 16, 32, 15, {7, 1}},
      {BlockLayout::AmpB8x16, 16, 32, 16, {0, 8}},
      {BlockLayout::AmpB8x16, 16, 32, 23, {7, 8}},
      {BlockLayout::AmpB8x16, 16, 32, 127, {7, 15}},
      {BlockLayout::AmpB8x16, 16, 32, 128, {8, 0}},
      {BlockLayout::AmpB8x16, 16, 32, 256, {0, 16}},
      {BlockLayout::AmpB16x16, 32, 32, 15, {15, 0}},
      {BlockLayout::AmpB16x16, 32, 32, 16, {0, 1}},
      {BlockLayout::AmpB16x16, 32, 32, 256, {16, 0}},
      {BlockLayout::AmpB16x16, 32, 32, 512, {0, 16}},
      {BlockLayout::AmpB32x16, 32, 32, 31, {31, 0}},
      {BlockLayout::AmpB32x16, 32, 32, 32, {0, 1}},
      {BlockLayout::AmpB32x16, 32, 32, 512, {0, 16}},
      // C: row-major 16-column panels.
      {BlockLayout::AmpC16, 3, 32, 16, {1, 0}},
      {BlockLayout::AmpC16, 3, 32, 47, {2, 15}},
      {BlockLayout::AmpC16, 3, 32, 48, {0, 16}},
      {BlockLayout::AmpC16F16, 3, 32, 48, {0, 16}},
      // Counts of 2^16 elements and more: nothing wraps.
      {BlockLayout::AmpA8, 256, 256, 65535, {255, 255}},
      {BlockLayout::AmpA8, 512, 256, 65536, {0, 128}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}x{} element {}", qel_runtime::layout_name(c.layout), c.rows,
                             c.columns, c.linear));
    const auto at = block_coordinates(c.layout, c.rows, c.columns, c.linear);
    ASSERT_TRUE(at.has_value()) << at.error().message();
    EXPECT_EQ(*at, c.at);
  }
}

// The pair-interleaved order P: row 0 of a C panel, and the first row of each column of a B
// inner group.
TEST(BlockCoordinates, TakeTheSixteenColumnsInPairInterleavedOrder) {
  // For C, the m-th element of row 0 lands in column p[m]. For an 8-row AmpB8x16 block, each
  // column's 8 elements start at linear 8 × m, so that start also lands in column p[m]; m = 2
  // gives column 8 in both.
  const std::uint16_t p[16] = {0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15};
  for (std::uint32_t m = 0; m < 16; ++m) {
    SCOPED_TRACE(m);
    for (const BlockLayout c : {BlockLayout::AmpC16, BlockLayout::AmpC16F16}) {
      EXPECT_EQ(block_coordinates(c, 3, 16, m), (BlockCoordinates{0, p[m]}));
    }
    EXPECT_EQ(block_coordinates(BlockLayout::AmpB8x16, 8, 16, 8 * m), (BlockCoordinates{0, p[m]}));
  }
}

TEST(BlockCoordinates, RefuseWhatTheyCannotMap) {
  struct Case {
    BlockLayout layout;
    std::uint16_t rows, columns;
    std::uint32_t linear;
    const char* message;
  };
  // A linear index at or past rows × columns is refused, so an empty block refuses even element 0,
  // and 32 is one past the last element of a 2 × 16 block. block_coordinates does not itself
  // refuse 12 rows, which are no multiple of 8; that case fails only on the column conversion.
  const Case cases[] = {
      // A B-family block shorter than one inner group has no inner group to divide by.
      {BlockLayout::AmpB8x16, 4, 16, 0,
       "a block of 4 rows is shorter than one AmpB8x16 inner group of 8 rows"},
      {BlockLayout::AmpB32x16, 16, 16, 0,
       "a block of 16 rows is shorter than one AmpB32x16 inner group of 32 rows"},
      {BlockLayout::AmpA8, 0, 16, 0, "element 0 is outside a 0 x 16 block"},
      {BlockLayout::AmpC16, 0, 16, 0, "element 0 is outside a 0 x 16 block"},
      {BlockLayout::AmpA8, 2, 16, 32, "element 32 is outside a 2 x 16 block"},
      // A block that B does not cover: its column groups run on past 16 bits.
      {BlockLayout::AmpB8x16, 12, 65535, 12 * 65535 - 1,
       "out of range integral type conversion attempted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto at = block_coordinates(c.layout, c.rows, c.columns, c.linear);
    ASSERT_FALSE(at.has_value());
    EXPECT_EQ(at.error().message(), c.message);
  }
}

// Written with blocked_matrix and read back through the same coordinates, every element of a
// matrix with partial edge blocks comes back once, at its place.
TEST(BlockedMatrix, RoundTripsEveryLayoutWithPartialBlocks) {
  for (const BlockLayout layout : kAllLayouts) {
    SCOPED_TRACE(qel_runtime::layout_name(layout));
    const bool b_family = layout == BlockLayout::AmpB8x16 || layout == BlockLayout::AmpB16x16 ||
                          layout == BlockLayout::AmpB32x16;
    // B needs whole inner groups; A and C take any row count.
    const std::uint16_t tail_rows = b_family ? 32 : 7;
    // rows is 96 for B and 71 otherwise, with 96 columns, cut into four blocks: 64 × 64, 64 × 32,
    // tail × 64 and tail × 32. The widths 64 and 32 are multiples of every panel and column group
    // width the layouts use.
    const std::uint16_t rows = 64 + tail_rows;
    const std::uint16_t columns = 64 + 32;
    const std::vector<BlockPlacement> placements = {block(0, 64, 0, 64), block(0, 64, 64, 32),
                                                    block(64, tail_rows, 0, 64),
                                                    block(64, tail_rows, 64, 32)};
    // Each value encodes its cell as row × 1000 + column, so (70, 95) gives 70095 and a misplaced
    // element shows where it came from; every value is far below 2^24 and is exact in a float.
    auto value = [](std::uint16_t row, std::uint16_t column) {
      return static_cast<float>(row * 1000 + column);
    };

    const auto bytes = qel_runtime::blocked_matrix(placements, layout, value);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
    // Four bytes per element, with no padding between blocks.
    ASSERT_EQ(bytes->size(), std::size_t{rows} * columns * 4);

    // -1 marks a cell not yet written; the value lambda never returns a negative number.
    std::vector<float> matrix(std::size_t{rows} * columns, -1.0f);
    // Walks the buffer in the order blocked_matrix wrote it: block by block in placement order,
    // and inside each block in linear order.
    std::size_t element = 0;
    for (const BlockPlacement& p : placements) {
      for (std::uint32_t linear = 0; linear < std::uint32_t{p.rows} * p.columns; ++linear) {
        const auto at = block_coordinates(layout, p.rows, p.columns, linear);
        ASSERT_TRUE(at.has_value()) << at.error().message();
        ASSERT_LT(at->row, p.rows);
        ASSERT_LT(at->column, p.columns);
        const std::size_t row = std::size_t{p.row_start} + at->row;
        const std::size_t column = std::size_t{p.column_start} + at->column;
        float& slot = matrix[row * columns + column];
        // A cell reached twice means two linear indices mapped to one place.
        ASSERT_EQ(slot, -1.0f) << "element written twice";
        slot = read_f32(*bytes, element++);
      }
    }
    // Every cell must now hold its own value, which also proves it was reached, since a skipped
    // cell would still read -1.
    for (std::uint16_t r = 0; r < rows; ++r) {
      for (std::uint16_t c = 0; c < columns; ++c) {
        ASSERT_EQ(matrix[std::size_t{r} * columns + c], value(r, c)) << r << ", " << c;
      }
    }
  }
}

TEST(BlockedMatrix, WritesLittleEndianSinglesBlockAfterBlock) {
  // The right-hand block comes first, so the bytes follow placement order and not column order:
  // the first float is column 8 (1.0) and the second is column 9 (-2.0). Float 8 is column 0 of
  // the second block, and 16 floats make 64 bytes.
  const std::vector<BlockPlacement> placements = {block(0, 1, 8, 8), block(0, 1, 0, 8)};
  const auto bytes = qel_runtime::blocked_matrix(
      placements, BlockLayout::AmpA8,
      [](std::uint16_t, std::uint16_t column) { return column == 8 ? 1.0f : -2.0f; });
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  ASSERT_EQ(bytes->size(), 64U);
  // 1.0f is 0x3f800000 and -2.0f 0xc0000000, low byte first.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes->begin(), bytes->begin() + 8),
            (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0xc0}));
  EXPECT_EQ(read_f32(*bytes, 8), -2.0f);
}

// A block of 256 × 256 holds 2^16 elements: its count must not wrap to zero.
TEST(BlockedMatrix, WritesBlocksOfTwoToTheSixteenElements) {
  // In AmpA8 the last of the 65536 elements, linear 65535, is (255, 255), whose value 255 × 256 +
  // 255 is 65535; the buffer and the binding's single slice are both 262144 bytes.
  const std::vector<BlockPlacement> placements = {block(0, 256, 0, 256)};
  const auto bytes = qel_runtime::blocked_matrix(placements, BlockLayout::AmpA8,
                                                 [](std::uint16_t row, std::uint16_t column) {
                                                   return static_cast<float>(row * 256 + column);
                                                 });
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  ASSERT_EQ(bytes->size(), 65536U * 4);
  EXPECT_EQ(read_f32(*bytes, 65535), 65535.0f);

  const auto binding = qel_runtime::block_binding("big", 256, 256, placements);
  ASSERT_TRUE(binding.has_value()) << binding.error().message();
  EXPECT_EQ(binding->slices.at(0).size, 65536U * 4);
}

TEST(BlockedMatrix, SkipsBlocksWithoutElements) {
  // Empty blocks are not checked against the layout: a B block of no rows adds nothing.
  const std::vector<BlockPlacement> placements = {block(0, 0, 0, 16), block(0, 8, 0, 16),
                                                  block(8, 8, 0, 0)};
  const auto bytes = qel_runtime::blocked_matrix(placements, BlockLayout::AmpB8x16,
                                                 [](std::uint16_t, std::uint16_t) { return 1.0f; });
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  EXPECT_EQ(bytes->size(), 8U * 16 * 4);
}

TEST(BlockedMatrix, RefusesBlocksItsLayoutDoesNotCover) {
  struct Case {
    BlockLayout layout;
    BlockPlacement placement;
    const char* message;
  };
  // Coverage rules: AmpB8x16 needs rows in multiples of 8 and columns in multiples of 16, AmpC16
  // needs columns in multiples of 16, and AmpA32 columns in multiples of 32. In the last two cases
  // the last row, 65537, and the last column, 65543, do not fit 16 bits.
  const Case cases[] = {
      {BlockLayout::AmpB8x16, block(0, 4, 0, 16),
       "a block of 4 rows is shorter than one AmpB8x16 inner group of 8 rows"},
      {BlockLayout::AmpB8x16, block(0, 12, 0, 16),
       "AmpB8x16 does not cover a 12 x 16 block: it needs rows in multiples of 8 and columns in "
       "multiples of 16"},
      {BlockLayout::AmpC16, block(0, 3, 0, 8),
       "AmpC16 does not cover a 3 x 8 block: it needs columns in multiples of 16"},
      {BlockLayout::AmpA32, block(0, 3, 0, 48),
       "AmpA32 does not cover a 3 x 48 block: it needs columns in multiples of 32"},
      {BlockLayout::AmpA8, block(65530, 8, 0, 8),
       "8 x 8 block at [65530, 0] reaches beyond 16-bit matrix coordinates"},
      {BlockLayout::AmpA8, block(0, 8, 65528, 16),
       "8 x 16 block at [0, 65528] reaches beyond 16-bit matrix coordinates"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A good block first: nothing is written for a list with a bad block.
    const std::vector<BlockPlacement> placements = {block(0, 32, 0, 32), c.placement};
    const auto bytes = qel_runtime::blocked_matrix(
        placements, c.layout, [](std::uint16_t, std::uint16_t) { return 0.0f; });
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().message(), c.message);
  }
}

TEST(BlockBinding, SlicesFollowThePlacementsBackToBack) {
  // Worked offsets: 64 × 64 floats are 16384 bytes, so the second slice starts at file offset
  // 16384 and the third, 8 × 16 floats or 512 bytes, starts at 32768. Each slice keeps its
  // placement's address, and its logical tile is mapped through k730_logical_to_physical. The
  // shape is given as rows then columns.
  const std::vector<BlockPlacement> placements = {block(0, 64, 0, 64, 0, 0xa0000),
                                                  block(0, 64, 64, 64, 1471, 0xa4000),
                                                  block(64, 8, 0, 16, 5, 0xb0000)};
  const auto binding = qel_runtime::block_binding("layer_0_weight", 72, 128, placements);
  ASSERT_TRUE(binding.has_value()) << binding.error().message();
  EXPECT_EQ(binding->name, "layer_0_weight");
  EXPECT_EQ(binding->dtype, "f32");
  EXPECT_EQ(binding->shape, (std::vector<std::uint32_t>{72, 128}));
  const std::vector<qel_package::RegionSlice> slices = {
      {qel_exchange::k730_logical_to_physical(0), 0xa0000, 0, 16384},
      {qel_exchange::k730_logical_to_physical(1471), 0xa4000, 16384, 16384},
      {qel_exchange::k730_logical_to_physical(5), 0xb0000, 32768, 512},
  };
  EXPECT_EQ(binding->slices, slices);

  // The bytes of the same blocks fill exactly the buffer the binding describes.
  for (const BlockLayout layout : {BlockLayout::AmpA8, BlockLayout::AmpB8x16}) {
    // Whatever the layout, the bytes add up to the last slice's end, 32768 + 512 = 33280.
    const auto bytes = qel_runtime::blocked_matrix(
        placements, layout, [](std::uint16_t, std::uint16_t) { return 0.5f; });
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
    EXPECT_EQ(bytes->size(), slices.back().file_offset + slices.back().size);
  }

  // block_binding_typed takes the dtype name and the element size; at 2 bytes the offsets halve,
  // so the third slice starts at 16384 with 8 × 16 × 2 = 256 bytes.
  const auto halves = qel_runtime::block_binding_typed("h", 72, 128, placements, "f16", 2);
  ASSERT_TRUE(halves.has_value()) << halves.error().message();
  EXPECT_EQ(halves->dtype, "f16");
  EXPECT_EQ(halves->slices.at(2).file_offset, 16384U);
  EXPECT_EQ(halves->slices.at(2).size, 256U);
}

TEST(BlockBinding, RefusesTilesOutsideTheTopologyAndSizesBeyond64Bits) {
  // Tile 1471 was accepted above and 1472 is refused, so logical tiles here run at most to 1471.
  const std::vector<BlockPlacement> outside = {block(0, 8, 0, 8, 1472)};
  const auto tile = qel_runtime::block_binding("input", 8, 8, outside);
  ASSERT_FALSE(tile.has_value());
  EXPECT_EQ(tile.error().message(), "logical tile 1472 is out of range");

  const std::vector<BlockPlacement> two = {block(0, 8, 0, 8), block(8, 8, 0, 8)};
  // Two 8 × 8 blocks hold 2^7 elements, so 2^57 bytes each comes to exactly 2^64, one past the
  // 64-bit range, and 2^58 goes further still; both give the size error.
  for (const std::uint64_t element_bytes : {std::uint64_t{1} << 57, std::uint64_t{1} << 58}) {
    SCOPED_TRACE(element_bytes);
    const auto size = qel_runtime::block_binding_typed("x", 16, 8, two, "opaque", element_bytes);
    ASSERT_FALSE(size.has_value());
    EXPECT_EQ(size.error().message(), "binding x size overflow");
  }
}

}  // namespace
