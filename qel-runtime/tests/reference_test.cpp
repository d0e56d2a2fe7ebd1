#include "reference.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using qel_mlp_e2e::expected_value;
using qel_mlp_e2e::gelu;
using qel_mlp_e2e::input_value;
using qel_mlp_e2e::layer_scale;
using qel_mlp_e2e::weight_value;

TEST(Reference, InputIsAPeriodicPatternInSixteenths) {
  struct Case {
    std::uint16_t row, column;
    float value;
  };
  const Case cases[] = {
      {0, 0, -0.5f},
      {0, 8, 0.0f},
      {0, 16, 0.5f},
      {0, 17, -0.5f},
      {1, 0, -0.3125f},
      {5, 2, -0.5f},
      {2, 10, 0.5f},
      // 3 × row + column is taken in 16 bits: 3 × 21846 wraps to 2.
      {21846, 0, -0.375f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.row << ", " << c.column);
    EXPECT_EQ(input_value(c.row, c.column), c.value);
  }
}

TEST(Reference, WeightsAreAScaledIdentity) {
  EXPECT_EQ(layer_scale(0), 0.75f);
  EXPECT_EQ(layer_scale(1), 0.78125f);
  EXPECT_EQ(layer_scale(8), 1.0f);
  EXPECT_EQ(weight_value(3, 7, 7), 0.84375f);
  EXPECT_EQ(weight_value(3, 7, 8), 0.0f);
  EXPECT_EQ(weight_value(3, 8, 7), 0.0f);
}

TEST(Reference, GeluIsTheTanhForm) {
  EXPECT_EQ(gelu(0.0f), 0.0f);
  // Far below zero the product runs into -0.0 or a tiny negative: only the magnitude counts.
  EXPECT_LT(std::fabs(gelu(-20.0f)), 1e-30f);
  EXPECT_EQ(gelu(20.0f), 20.0f);
  // Against the same formula in double precision: the single-precision steps stay within a few
  // units in the last place.
  for (const float x : {-3.0f, -1.0f, -0.5f, -0.0625f, 0.0625f, 0.375f, 1.0f, 2.5f}) {
    SCOPED_TRACE(x);
    const double d = x;
    const double wide =
        0.5 * d * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (d + 0.044715 * d * d * d)));
    EXPECT_NEAR(gelu(x), wide, 4e-7 * std::max(1.0, std::fabs(wide)));
  }
}

TEST(Reference, ExpectedValueScalesThenActivatesLayerByLayer) {
  EXPECT_EQ(expected_value(0, 1, 0), -0.3125f);
  EXPECT_EQ(expected_value(1, 0, 16), gelu(0.5f * 0.75f));
  EXPECT_EQ(expected_value(2, 0, 16), gelu(gelu(0.5f * 0.75f) * 0.78125f));
  // Eight layers of the default network keep a positive input positive and shrink it.
  const float deep = expected_value(8, 0, 16);
  EXPECT_GT(deep, 0.0f);
  EXPECT_LT(deep, 0.5f);
}

}  // namespace
