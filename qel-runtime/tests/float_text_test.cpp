/*
 * These tests check float_text, which gives the shortest text that reads back to the same float.
 * It writes positional form with at least one fractional digit from 0.0001 up to just below 1e16,
 * and bare-exponent form outside that range. NaN and the infinities have fixed spellings.
 */
#include "float_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(FloatText, ShortestRoundTripInPositionalOrExponentForm) {
  struct Case {
    float value;
    const char* text;
  };
  // The switch is exact at both ends. 0.0001f stays positional while the next float below prints
  // 9.999999e-5. 1e16f is exponent form while the float just under it prints positionally.
  // Exponents have no '+' sign and no padding. 0.1f prints as "0.1" because that is the shortest
  // text that round-trips.
  const Case cases[] = {
      {1.0f, "1.0"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {-0.5f, "-0.5"},
      {0.3125f, "0.3125"},
      {100.0f, "100.0"},
      {1234.5f, "1234.5"},
      {0.1f, "0.1"},
      {0.001f, "0.001"},
      {123456.0f, "123456.0"},
      {16777216.0f, "16777216.0"},
      // Exponent form below 0.0001 ...
      {0.0001f, "0.0001"},
      {std::nextafter(0.0001f, 0.0f), "9.999999e-5"},
      {2e-5f, "2e-5"},
      {8e-5f, "8e-5"},
      {-1.5e-7f, "-1.5e-7"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      // ... and from 1e16 up.
      {std::nextafter(1e16f, 0.0f), "9999999000000000.0"},
      {1e16f, "1e16"},
      {std::numeric_limits<float>::max(), "3.4028235e38"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(qel_mlp_e2e::float_text(c.value), c.text);
  }
}

}  // namespace
