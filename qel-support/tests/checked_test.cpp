/*
 * Tests the overflow-checked arithmetic of qel_support. Sums, differences, products and rounding
 * up to a multiple each give std::nullopt when the exact result does not fit the type, and narrow
 * returns an error naming the failed conversion. Each case sits at the edge of its type or just
 * past it.
 */
#include "qel_support/checked.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace qel_support {
namespace {

TEST(Checked, SumsProductsAndDifferencesReportOverflow) {
  constexpr auto kMax32 = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(checked_add<std::uint32_t>(kMax32 - 1, 1), kMax32);
  EXPECT_EQ(checked_add<std::uint32_t>(kMax32, 1), std::nullopt);
  EXPECT_EQ(checked_sub<std::uint32_t>(3, 4), std::nullopt);
  EXPECT_EQ(checked_sub<std::uint64_t>(4, 3), 1u);
  // 0x10000 · 0xffff = 0xffff0000 still fits in 32 bits; the next line's 0x10000 · 0x10000 = 2^32
  // is one past the maximum.
  EXPECT_EQ(checked_mul<std::uint32_t>(0x10000, 0xffff), 0xffff0000u);
  EXPECT_EQ(checked_mul<std::uint32_t>(0x10000, 0x10000), std::nullopt);
  // Signed types are checked downward too: -32768 is the int16_t minimum, so subtracting one more
  // does not fit.
  EXPECT_EQ(checked_add<std::int16_t>(-32768, -1), std::nullopt);
}

TEST(Checked, AlignUpReportsAMultipleBeyondTheType) {
  EXPECT_EQ(checked_align_up<std::uint32_t>(100, 64), 128u);
  EXPECT_EQ(checked_align_up<std::uint32_t>(128, 64), 128u);
  // 0xfffffff8 is already a multiple of 8 and stays as it is. 0xfffffff9 would round up to 2^32,
  // which does not fit.
  EXPECT_EQ(checked_align_up<std::uint32_t>(0xfffffff8, 8), 0xfffffff8u);
  EXPECT_EQ(checked_align_up<std::uint32_t>(0xfffffff9, 8), std::nullopt);
  EXPECT_EQ(checked_align_up<std::uint16_t>(0xfff0, 16), std::uint16_t{0xfff0});
  EXPECT_EQ(checked_align_up<std::uint16_t>(0xfff1, 16), std::nullopt);
}

TEST(Checked, NarrowingKeepsValuesThatFitAndNamesTheFailure) {
  EXPECT_EQ(narrow<std::uint16_t>(std::uint64_t{65535}), 65535);
  EXPECT_EQ(narrow<std::uint32_t>(std::int64_t{0}), 0u);
  const auto too_big = narrow<std::uint16_t>(std::uint64_t{65536});
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().message(), "out of range integral type conversion attempted");
  // -1 to uint32_t and 0x80000000 to int32_t keep the same bits but change the value, so both are
  // refused.
  EXPECT_FALSE(narrow<std::uint32_t>(std::int32_t{-1}).has_value());
  EXPECT_FALSE(narrow<std::int32_t>(std::uint32_t{0x80000000}).has_value());
}

}  // namespace
}  // namespace qel_support
