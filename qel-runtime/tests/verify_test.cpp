#include "verify.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "qel_runtime/blocked_data.hpp"
#include "qel_support/bytes.hpp"
#include "reference.hpp"

namespace {

using qel_compiler::BlockPlacement;
using qel_mlp_e2e::verify_output;

BlockPlacement block(std::uint16_t row_start, std::uint16_t rows, std::uint16_t column_start,
                     std::uint16_t columns) {
  BlockPlacement placement;
  placement.row_start = row_start;
  placement.rows = rows;
  placement.column_start = column_start;
  placement.columns = columns;
  return placement;
}

// A 2 × 16 output in two blocks of 2 × 8, and the host result that a correct run of `layers`
// layers returns for it.
struct SmallOutput {
  static constexpr std::uint16_t kBatch = 2;
  static constexpr std::uint16_t kWidth = 16;
  std::uint16_t layers = 0;
  std::vector<BlockPlacement> placements = {block(0, 2, 0, 8), block(0, 2, 8, 8)};
  std::vector<std::uint8_t> actual;

  explicit SmallOutput(std::uint16_t layer_count) : layers(layer_count) {
    auto bytes = qel_runtime::blocked_matrix(
        placements, qel_runtime::BlockLayout::AmpA8, [&](std::uint16_t row, std::uint16_t column) {
          return qel_mlp_e2e::expected_value(layers, row, column);
        });
    EXPECT_TRUE(bytes.has_value());
    actual = std::move(*bytes);
  }

  // Element `linear` of block `block_index`, as the host result holds it.
  void set(std::size_t block_index, std::size_t linear, float value) {
    qel_support::store_le(std::span(actual), 4 * (16 * block_index + linear),
                          std::bit_cast<std::uint32_t>(value));
  }

  [[nodiscard]] qel_runtime::Result<void> verify() const {
    return verify_output(kBatch, kWidth, layers, actual, placements);
  }
};

TEST(VerifyOutput, AcceptsTheReferenceAndIgnoresBytesAfterTheMatrix) {
  for (const std::uint16_t layers : {std::uint16_t{0}, std::uint16_t{1}, std::uint16_t{8}}) {
    SCOPED_TRACE(layers);
    SmallOutput output(layers);
    EXPECT_TRUE(output.verify().has_value());
    output.actual.resize(output.actual.size() + 12, 0xff);  // a profile area, say
    EXPECT_TRUE(output.verify().has_value());
  }
}

TEST(VerifyOutput, RefusesAShorterResult) {
  SmallOutput output(1);
  output.actual.pop_back();
  const auto result = output.verify();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "MLP output is shorter than the activation matrix");
}

// With no layers the expected values are the inputs: -0.5 at [0, 0], 0.0 at [0, 8].
TEST(VerifyOutput, ReportsAMismatchWithItsValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::size_t block, linear;  // where the observed value goes
    float observed;
    const char* message;  // nullptr: passes
  };
  const Case cases[] = {
      {0, 0, 1.0f, "MLP mismatch at [0, 0]: observed=1.0, expected=-0.5, tolerance=2e-5"},
      {0, 0, 1.5e-7f, "MLP mismatch at [0, 0]: observed=1.5e-7, expected=-0.5, tolerance=2e-5"},
      {0, 0, nan, "MLP mismatch at [0, 0]: observed=NaN, expected=-0.5, tolerance=2e-5"},
      {0, 0, -inf, "MLP mismatch at [0, 0]: observed=-inf, expected=-0.5, tolerance=2e-5"},
      // Block 0 holds columns 0-7 row by row: its element 9 is [1, 1], expected -0.25.
      {0, 9, inf, "MLP mismatch at [1, 1]: observed=inf, expected=-0.25, tolerance=2e-5"},
      {1, 0, 0.5f, "MLP mismatch at [0, 8]: observed=0.5, expected=0.0, tolerance=2e-5"},
      // The difference is compared, not the sign, and a difference equal to the tolerance passes.
      {1, 0, -0.0f, nullptr},
      {1, 0, 2e-5f, nullptr},
      {1, 0, -2e-5f, nullptr},
      {1, 0, std::nextafter(2e-5f, 1.0f),
       "MLP mismatch at [0, 8]: observed=2.0000001e-5, expected=0.0, tolerance=2e-5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message == nullptr ? "passes" : c.message);
    SmallOutput output(0);
    output.set(c.block, c.linear, c.observed);
    const auto result = output.verify();
    if (c.message == nullptr) {
      EXPECT_TRUE(result.has_value()) << result.error().message();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.message);
    }
  }
}

// The result is read in block order: of two bad elements the one of the earlier block is
// reported, although it lies further right in the matrix.
TEST(VerifyOutput, ReportsTheFirstMismatchInBlockOrder) {
  SmallOutput output(0);
  output.placements = {block(0, 2, 8, 8), block(0, 2, 0, 8)};
  output.actual = *qel_runtime::blocked_matrix(output.placements, qel_runtime::BlockLayout::AmpA8,
                                               [](std::uint16_t row, std::uint16_t column) {
                                                 return qel_mlp_e2e::input_value(row, column);
                                               });
  ASSERT_TRUE(output.verify().has_value());
  output.set(0, 15, 3.0f);  // [1, 15]
  output.set(1, 0, 3.0f);   // [0, 0]
  const auto result = output.verify();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "MLP mismatch at [1, 15]: observed=3.0, expected=-0.4375, tolerance=2e-5");
}

// Another reference takes the program's place element by element, with the same order,
// tolerance and message.
TEST(VerifyOutput, ChecksAgainstAGivenReference) {
  const SmallOutput output(0);
  const auto inputs = [](std::uint16_t row, std::uint16_t column) {
    return qel_mlp_e2e::input_value(row, column);
  };
  EXPECT_TRUE(qel_mlp_e2e::verify_output_against(SmallOutput::kBatch, SmallOutput::kWidth,
                                                 output.actual, output.placements, inputs)
                  .has_value());
  const auto result = qel_mlp_e2e::verify_output_against(
      SmallOutput::kBatch, SmallOutput::kWidth, output.actual, output.placements,
      [&](std::uint16_t row, std::uint16_t column) {
        return row == 1 && column == 9 ? 4.0f : inputs(row, column);
      });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "MLP mismatch at [1, 9]: observed=0.25, expected=4.0, tolerance=8e-5");
}

TEST(VerifyOutput, ToleranceIsAbsoluteNearZeroAndRelativeBeyondOne) {
  struct Case {
    float expected, tolerance;
  };
  const Case cases[] = {{0.0f, 2e-5f},  {0.5f, 2e-5f}, {1.0f, 2e-5f},
                        {-1.0f, 2e-5f}, {4.0f, 8e-5f}, {-4.0f, 8e-5f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(qel_mlp_e2e::verification_tolerance(c.expected), c.tolerance);
  }
}

// The placements must cover the matrix exactly, each element once: otherwise data that no one
// checks could pass.
TEST(VerifyOutput, RefusesPlacementsThatDoNotCoverTheMatrixOnce) {
  struct Case {
    std::vector<BlockPlacement> placements;
    const char* message;
  };
  const Case cases[] = {
      {{block(0, 2, 0, 8)},
       "MLP output placements hold 16 elements, not the 32 of the 2 x 16 activation matrix"},
      {{block(0, 2, 0, 8), block(0, 2, 0, 8)}, "MLP output placements hold element [0, 0] twice"},
      {{block(0, 2, 0, 8), block(1, 2, 8, 8)},
       "MLP output element [2, 8] lies outside the 2 x 16 activation matrix"},
      {{block(0, 2, 0, 8), block(0, 2, 16, 8)},
       "MLP output element [0, 16] lies outside the 2 x 16 activation matrix"},
      {{block(0, 2, 0, 8), block(0, 2, 8, 8), block(0, 0, 0, 8), block(0, 1, 0, 8)},
       "MLP output placements hold 40 elements, not the 32 of the 2 x 16 activation matrix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    SmallOutput output(0);
    output.placements = c.placements;
    // Correct values for whatever the placements name, and room for all of them.
    output.actual = *qel_runtime::blocked_matrix(output.placements, qel_runtime::BlockLayout::AmpA8,
                                                 [](std::uint16_t row, std::uint16_t column) {
                                                   return qel_mlp_e2e::input_value(row, column);
                                                 });
    output.actual.resize(std::max<std::size_t>(output.actual.size(), 2 * 16 * 4));
    const auto result = output.verify();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
  }
}

}  // namespace
