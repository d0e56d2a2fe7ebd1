// Block element orders of the card's kernels.
#include "qel_standin/card/block_layout.hpp"

#include <cassert>

namespace qel_standin::card {
namespace {

// Position m of 16 physical columns holds logical column P(m): the column pairs (0, 1),
// (2, 3), ... alternate between the two halves of the 16 columns.
constexpr std::uint32_t permuted_column(std::uint32_t m) {
  const std::uint32_t pair = m >> 1;
  return ((pair & 1) * 4 + (pair >> 1)) * 2 + (m & 1);
}

}  // namespace

BlockCell block_cell(BlockLayout layout, std::uint32_t rows, std::uint32_t linear) {
  switch (layout) {
    case BlockLayout::A8: {
      const std::uint32_t panel_elements = rows * 8;
      const std::uint32_t panel = linear / panel_elements;
      const std::uint32_t offset = linear % panel_elements;
      return {.row = offset / 8, .column = panel * 8 + offset % 8};
    }
    case BlockLayout::B8x16: {
      constexpr std::uint32_t kPanelElements = 8 * 16;
      const std::uint32_t panel = linear / kPanelElements;
      const std::uint32_t offset = linear % kPanelElements;
      const std::uint32_t inner_groups = rows / 8;
      const std::uint32_t column_group = panel / inner_groups;
      const std::uint32_t inner_group = panel % inner_groups;
      return {.row = inner_group * 8 + offset % 8,
              .column = column_group * 16 + permuted_column(offset / 8)};
    }
    case BlockLayout::C16: {
      const std::uint32_t panel_elements = rows * 16;
      const std::uint32_t panel = linear / panel_elements;
      const std::uint32_t offset = linear % panel_elements;
      return {.row = offset >> 4, .column = panel * 16 + permuted_column(offset & 15)};
    }
  }
  return {};
}

void block_to_row_major(BlockLayout layout, std::uint32_t rows, std::uint32_t columns,
                        std::span<const float> block, std::span<float> row_major) {
  const std::uint32_t count = rows * columns;
  assert(block.size() == count && row_major.size() == count);
  for (std::uint32_t linear = 0; linear < count; ++linear) {
    const BlockCell cell = block_cell(layout, rows, linear);
    row_major[std::size_t{cell.row} * columns + cell.column] = block[linear];
  }
}

void row_major_to_block(BlockLayout layout, std::uint32_t rows, std::uint32_t columns,
                        std::span<const float> row_major, std::span<float> block) {
  const std::uint32_t count = rows * columns;
  assert(block.size() == count && row_major.size() == count);
  for (std::uint32_t linear = 0; linear < count; ++linear) {
    const BlockCell cell = block_cell(layout, rows, linear);
    block[linear] = row_major[std::size_t{cell.row} * columns + cell.column];
  }
}

}  // namespace qel_standin::card
