// Block element orders of the card's kernels. The conversions walk a block in its own storage
// order with nested loops, so no element costs a division: they run on every kernel call.
#include "qel_standin/card/block_layout.hpp"

#include <array>
#include <cstring>

#include "qel_standin/card/kernels.hpp"
#include "qel_support/check.hpp"

namespace qel_standin::card {
namespace {

// Position m of 16 physical columns holds logical column P(m): the column pairs (0, 1),
// (2, 3), ... alternate between the two halves of the 16 columns.
constexpr std::uint32_t permuted_column(std::uint32_t m) {
  const std::uint32_t pair = m >> 1;
  return ((pair & 1) * 4 + (pair >> 1)) * 2 + (m & 1);
}

constexpr std::uint32_t kPanel = 16;  // columns of a C16 panel and of a weight column group
constexpr std::uint32_t kInnerGroup = 8;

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
  QEL_CHECK(block.size() == std::size_t{rows} * columns && row_major.size() == block.size(),
            "block and row-major sizes match the shape", rows, columns, block.size(),
            row_major.size());
  for_each_element(layout, rows, columns,
                   [&](std::size_t linear, std::size_t at) { row_major[at] = block[linear]; });
}

void row_major_to_block(BlockLayout layout, std::uint32_t rows, std::uint32_t columns,
                        std::span<const float> row_major, std::span<float> block) {
  QEL_CHECK(block.size() == std::size_t{rows} * columns && row_major.size() == block.size(),
            "block and row-major sizes match the shape", rows, columns, block.size(),
            row_major.size());
  for_each_element(layout, rows, columns,
                   [&](std::size_t linear, std::size_t at) { block[linear] = row_major[at]; });
}

namespace {

// One inner group of a weight block: 16 channels of 8 rows each, into 8 rows of 16 columns of
// the 64-column scratch. Fixed counts, so that the vectoriser turns it into shuffles.
inline void transpose_inner_group(const float* __restrict group, float* __restrict rows) {
  for (std::uint32_t i = 0; i < kInnerGroup; ++i) {
    for (std::uint32_t channel = 0; channel < kPanel; ++channel) {
      rows[i * kGemmColumns + channel] = group[channel * kInnerGroup + i];
    }
  }
}

}  // namespace

// A weight block holds column groups of 16, each cut into inner groups of 8 rows; inside an
// inner group the 16 columns (channels) run one after the other, each down its 8 rows.
__attribute__((target_clones("avx512f", "avx2", "default"))) void weights_to_stored_rows(
    std::uint32_t inner, std::span<const float> block, std::span<float> rows) {
  QEL_CHECK(block.size() == std::size_t{inner} * kGemmColumns && rows.size() == block.size(),
            "weight block and stored rows match the inner dimension", inner, block.size(),
            rows.size());
  const std::uint32_t groups = inner / kInnerGroup;
  for (std::uint32_t column_group = 0; column_group < kGemmColumns / kPanel; ++column_group) {
    for (std::uint32_t q = 0; q < groups; ++q) {
      transpose_inner_group(
          block.data() + (std::size_t{column_group} * groups + q) * kInnerGroup * kPanel,
          rows.data() + std::size_t{q} * kInnerGroup * kGemmColumns + column_group * kPanel);
    }
  }
}

void accumulator_to_stored_rows(std::uint32_t rows, std::span<const float> block,
                                std::span<float> out) {
  QEL_CHECK(block.size() == std::size_t{rows} * kGemmColumns && out.size() == block.size(),
            "accumulator and stored rows match the row count", rows, block.size(), out.size());
  for (std::uint32_t p = 0; p < kGemmColumns / kPanel; ++p) {
    for (std::uint32_t r = 0; r < rows; ++r) {
      std::memcpy(out.data() + std::size_t{r} * kGemmColumns + p * kPanel,
                  block.data() + (std::size_t{p} * rows + r) * kPanel, kPanel * sizeof(float));
    }
  }
}

void stored_rows_to_accumulator(std::uint32_t rows, std::span<const float> in,
                                std::span<float> block) {
  QEL_CHECK(block.size() == std::size_t{rows} * kGemmColumns && in.size() == block.size(),
            "stored rows and accumulator match the row count", rows, in.size(), block.size());
  for (std::uint32_t p = 0; p < kGemmColumns / kPanel; ++p) {
    for (std::uint32_t r = 0; r < rows; ++r) {
      std::memcpy(block.data() + (std::size_t{p} * rows + r) * kPanel,
                  in.data() + std::size_t{r} * kGemmColumns + p * kPanel, kPanel * sizeof(float));
    }
  }
}

}  // namespace qel_standin::card
