/*
 * Stores and loads matrices as single blocks of 32-bit words in a tile memory, and makes
 * pseudo-random matrices for them. store_block and load_block walk the same linear order: word
 * 4·linear of the block holds the element at the (row, column) that the runtime's
 * block_coordinates gives for that index. bits turns values into exact bit patterns for comparing
 * matrices.
 */
#include "block_fixture.hpp"

#include <gtest/gtest.h>

#include <bit>

namespace card_test {
namespace {

qel_runtime::BlockCoordinates cell(qel_runtime::BlockLayout layout, std::uint32_t rows,
                                   std::uint32_t columns, std::uint32_t linear) {
  const auto c = qel_runtime::block_coordinates(layout, static_cast<std::uint16_t>(rows),
                                                static_cast<std::uint16_t>(columns), linear);
  // A coordinate lookup that fails is recorded as a test failure, but the walk goes on with
  // default-constructed coordinates instead of stopping.
  EXPECT_TRUE(c.has_value());
  return c.value_or(qel_runtime::BlockCoordinates{});
}

}  // namespace

Matrix pattern(std::uint32_t rows, std::uint32_t columns, std::uint32_t seed) {
  Matrix m{rows, columns, std::vector<float>(std::size_t{rows} * columns)};
  std::uint32_t state = seed * 2654435761u + 1;
  for (float& v : m.values) {
    // One step of a 32-bit linear congruential generator per value, wrapping modulo 2^32; e.g.
    // seed 0 gives state 1, then 1015568748, which is positive as int32 and divides by 2^31 to
    // about 0.4729.
    state = state * 1664525u + 1013904223u;
    // Uniform in about [-1, 1) with 23 random mantissa bits.
    v = static_cast<float>(static_cast<std::int32_t>(state)) / 2147483648.0f;
  }
  return m;
}

void store_block(qel_standin::TileMemory& memory, std::uint32_t address,
                 qel_runtime::BlockLayout layout, const Matrix& matrix) {
  for (std::uint32_t linear = 0; linear < matrix.rows * matrix.columns; ++linear) {
    const auto c = cell(layout, matrix.rows, matrix.columns, linear);
    // ASSERT_TRUE in a void function returns at the first failed write, so the block's later words
    // stay unwritten.
    ASSERT_TRUE(memory.write32(address + 4 * linear,
                               std::bit_cast<std::uint32_t>(matrix.at(c.row, c.column))));
  }
}

Matrix load_block(const qel_standin::TileMemory& memory, std::uint32_t address,
                  qel_runtime::BlockLayout layout, std::uint32_t rows, std::uint32_t columns) {
  Matrix m{rows, columns, std::vector<float>(std::size_t{rows} * columns)};
  for (std::uint32_t linear = 0; linear < rows * columns; ++linear) {
    const auto c = cell(layout, rows, columns, linear);
    // A word that cannot be read loads as bit pattern 0, which is +0.0f.
    m.at(c.row, c.column) = std::bit_cast<float>(memory.read32(address + 4 * linear).value_or(0));
  }
  return m;
}

std::vector<std::uint32_t> bits(const Matrix& matrix) {
  std::vector<std::uint32_t> out;
  out.reserve(matrix.values.size());
  for (const float v : matrix.values) out.push_back(std::bit_cast<std::uint32_t>(v));
  return out;
}

}  // namespace card_test
