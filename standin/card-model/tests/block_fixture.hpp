// Blocks in a tile memory for the card model's tests, laid out by the host side's own element
// orders, so that the card's kernels are checked against an independent reading of the layouts.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "qel_runtime/blocked_data.hpp"
#include "qel_standin/tile_memory.hpp"

namespace card_test {

// A row-major matrix.
struct Matrix {
  std::uint32_t rows = 0;
  std::uint32_t columns = 0;
  std::vector<float> values;  // (r, c) at r · columns + c

  [[nodiscard]] float at(std::uint32_t r, std::uint32_t c) const {
    return values[std::size_t{r} * columns + c];
  }
  float& at(std::uint32_t r, std::uint32_t c) { return values[std::size_t{r} * columns + c]; }
  friend bool operator==(const Matrix&, const Matrix&) = default;
};

// Values with many significant bits in both signs, so that any change of rounding order shows.
[[nodiscard]] Matrix pattern(std::uint32_t rows, std::uint32_t columns, std::uint32_t seed);

// Writes the matrix as one block in `layout` order at `address`.
void store_block(qel_standin::TileMemory& memory, std::uint32_t address,
                 qel_runtime::BlockLayout layout, const Matrix& matrix);
// Reads a rows × columns block in `layout` order from `address`.
[[nodiscard]] Matrix load_block(const qel_standin::TileMemory& memory, std::uint32_t address,
                                qel_runtime::BlockLayout layout, std::uint32_t rows,
                                std::uint32_t columns);

// The bit patterns of the values, so that a mismatch prints exactly (and -0.0 differs from 0.0).
[[nodiscard]] std::vector<std::uint32_t> bits(const Matrix& matrix);

}  // namespace card_test
