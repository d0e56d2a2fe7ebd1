// Block element orders of the card's kernels. The conversions walk a block in its own storage
// order with nested loops, so no element costs a division: they run on every kernel call.
#include "qel_standin/card/block_layout.hpp"

#include <array>
#include <cassert>

namespace qel_standin::card {
namespace {

// Position m of 16 physical columns holds logical column P(m): the column pairs (0, 1),
// (2, 3), ... alternate between the two halves of the 16 columns.
constexpr std::uint32_t permuted_column(std::uint32_t m) {
  const std::uint32_t pair = m >> 1;
  return ((pair & 1) * 4 + (pair >> 1)) * 2 + (m & 1);
}

constexpr auto kPermuted = [] {
  std::array<std::uint32_t, 16> p{};
  for (std::uint32_t m = 0; m < 16; ++m) p[m] = permuted_column(m);
  return p;
}();

// Calls visit(linear, row-major index) for every element of the block, in storage order.
template <class Visit>
void for_each_element(BlockLayout layout, std::uint32_t rows, std::uint32_t columns,
                      Visit&& visit) {
  std::size_t linear = 0;
  switch (layout) {
    case BlockLayout::A8:
      for (std::uint32_t panel = 0; panel < columns / 8; ++panel) {
        for (std::uint32_t r = 0; r < rows; ++r) {
          const std::size_t at = std::size_t{r} * columns + panel * 8;
          for (std::uint32_t j = 0; j < 8; ++j) visit(linear++, at + j);
        }
      }
      return;
    case BlockLayout::B8x16:
      for (std::uint32_t group = 0; group < columns / 16; ++group) {
        for (std::uint32_t inner = 0; inner < rows / 8; ++inner) {
          for (std::uint32_t channel = 0; channel < 16; ++channel) {
            const std::size_t column = group * 16 + kPermuted[channel];
            for (std::uint32_t i = 0; i < 8; ++i) {
              visit(linear++, std::size_t{inner * 8 + i} * columns + column);
            }
          }
        }
      }
      return;
    case BlockLayout::C16:
      for (std::uint32_t panel = 0; panel < columns / 16; ++panel) {
        for (std::uint32_t r = 0; r < rows; ++r) {
          const std::size_t at = std::size_t{r} * columns + panel * 16;
          for (std::uint32_t m = 0; m < 16; ++m) visit(linear++, at + kPermuted[m]);
        }
      }
      return;
  }
}

}  // namespace

void block_to_row_major(BlockLayout layout, std::uint32_t rows, std::uint32_t columns,
                        std::span<const float> block, std::span<float> row_major) {
  assert(block.size() == std::size_t{rows} * columns && row_major.size() == block.size());
  for_each_element(layout, rows, columns,
                   [&](std::size_t linear, std::size_t at) { row_major[at] = block[linear]; });
}

void row_major_to_block(BlockLayout layout, std::uint32_t rows, std::uint32_t columns,
                        std::span<const float> row_major, std::span<float> block) {
  assert(block.size() == std::size_t{rows} * columns && row_major.size() == block.size());
  for_each_element(layout, rows, columns,
                   [&](std::size_t linear, std::size_t at) { block[linear] = row_major[at]; });
}

}  // namespace qel_standin::card
