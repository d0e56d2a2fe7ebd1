// Output verification of the end-to-end MLP against the element-wise host reference.
#include "verify.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <vector>

#include "float_text.hpp"
#include "qel_support/bytes.hpp"
#include "reference.hpp"

namespace qel_mlp_e2e {

namespace {

using qel_runtime::Error;
using qel_runtime::fail;
using qel_runtime::Result;

constexpr float kTolerance = 2e-5f;
static_assert(std::bit_cast<std::uint32_t>(kTolerance) == 0x37A7C5AC);

std::uint64_t element_count(const qel_compiler::BlockPlacement& block) {
  return std::uint64_t{block.rows} * block.columns;
}

// Calls `visit(row, column)` for every output element in host result order, with the element's
// coordinates in the whole matrix (32-bit, so that nothing wraps); stops at the first error.
template <typename Visit>
Result<void> for_each_output_element(std::span<const qel_compiler::BlockPlacement> placements,
                                     Visit&& visit) {
  for (const qel_compiler::BlockPlacement& block : placements) {
    const auto count = static_cast<std::uint32_t>(element_count(block));
    for (std::uint32_t linear = 0; linear < count; ++linear) {
      const auto at = qel_runtime::block_coordinates(qel_runtime::BlockLayout::AmpA8, block.rows,
                                                     block.columns, linear);
      if (!at) return std::unexpected(at.error());
      if (auto visited = visit(std::uint32_t{block.row_start} + at->row,
                               std::uint32_t{block.column_start} + at->column);
          !visited) {
        return visited;
      }
    }
  }
  return {};
}

// Fewer elements would let unchecked data pass, and a repeated one would hide another.
Result<void> check_coverage(std::uint16_t batch, std::uint16_t width,
                            std::span<const qel_compiler::BlockPlacement> placements) {
  std::uint64_t covered = 0;
  for (const qel_compiler::BlockPlacement& block : placements) covered += element_count(block);
  if (covered != std::uint64_t{batch} * width) {
    return fail(fmt::format(
        "MLP output placements hold {} elements, not the {} of the {} x {} activation matrix",
        covered, std::uint64_t{batch} * width, batch, width));
  }
  std::vector<bool> seen(std::size_t{batch} * width);
  return for_each_output_element(
      placements, [&](std::uint32_t row, std::uint32_t column) -> Result<void> {
        if (row >= batch || column >= width) {
          return fail(
              fmt::format("MLP output element [{}, {}] lies outside the {} x {} activation matrix",
                          row, column, batch, width));
        }
        const std::size_t index = std::size_t{row} * width + column;
        if (seen[index]) {
          return fail(
              fmt::format("MLP output placements hold element [{}, {}] twice", row, column));
        }
        seen[index] = true;
        return {};
      });
}

}  // namespace

float verification_tolerance(float expected) {
  return std::max(kTolerance, std::fabs(expected) * kTolerance);
}

Result<void> verify_output(std::uint16_t batch, std::uint16_t width, std::uint16_t layers,
                           std::span<const std::uint8_t> actual,
                           std::span<const qel_compiler::BlockPlacement> placements) {
  // The reference depends on (row, column) only through the input, so it is computed once per
  // phase of the input's period (row 0, column q has phase q), not once per element.
  std::array<float, kInputPeriod> expected_by_phase{};
  for (std::uint16_t phase = 0; phase < kInputPeriod; ++phase) {
    expected_by_phase[phase] = expected_value(layers, 0, phase);
  }
  return verify_output_against(batch, width, actual, placements,
                               [&](std::uint16_t row, std::uint16_t column) {
                                 return expected_by_phase[input_phase(row, column)];
                               });
}

Result<void> verify_output_against(std::uint16_t batch, std::uint16_t width,
                                   std::span<const std::uint8_t> actual,
                                   std::span<const qel_compiler::BlockPlacement> placements,
                                   const qel_runtime::MatrixValue& expected_at) {
  const std::size_t expected_bytes = std::size_t{batch} * width * 4;
  if (actual.size() < expected_bytes) {
    return fail("MLP output is shorter than the activation matrix");
  }
  if (auto covered = check_coverage(batch, width, placements); !covered) return covered;

  // From here on the elements are exactly the matrix's, so the reads stay in expected_bytes
  // and the coordinates fit 16 bits.
  std::size_t next = 0;
  return for_each_output_element(
      placements, [&](std::uint32_t row32, std::uint32_t column32) -> Result<void> {
        const auto row = static_cast<std::uint16_t>(row32);
        const auto column = static_cast<std::uint16_t>(column32);
        const float observed =
            std::bit_cast<float>(qel_support::load_le<std::uint32_t>(actual, next));
        next += 4;
        const float expected = expected_at(row, column);
        const float tolerance = verification_tolerance(expected);
        if (!std::isfinite(observed) || std::fabs(observed - expected) > tolerance) {
          return fail(fmt::format(
              "MLP mismatch at [{}, {}]: observed={}, expected={}, tolerance={}", row, column,
              float_text(observed), float_text(expected), float_text(tolerance)));
        }
        return {};
      });
}

}  // namespace qel_mlp_e2e
