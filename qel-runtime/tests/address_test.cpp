/*
 * Checks the tile-address helpers against tables of cases. align_up and align_down are tested on
 * ordinary values and on values at the top of the 32-bit range, and their overflow and
 * non-power-of-two errors are matched word for word. ranges_overlap is tested on half-open ranges,
 * and words_to_bytes on packing 32-bit words little-endian. Each table is walked under
 * SCOPED_TRACE, so a failure names its case.
 */
#include "qel_runtime/address.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using qel_runtime::align_down;
using qel_runtime::align_up;
using qel_runtime::ranges_overlap;
using qel_runtime::words_to_bytes;

TEST(Align, RoundsToPowerOfTwo) {
  struct Case {
    std::uint32_t value, alignment, up, down;
  };
  // Worked: 100 with alignment 64 goes up to 128 and down to 64, and 0xe7ff1 with 0x4000 goes to
  // 0xe8000 and 0xe4000; zero and already aligned values come back unchanged.
  const Case cases[] = {
      {100, 64, 128, 64},
      {128, 64, 128, 128},
      {0, 64, 0, 0},
      {0xe7ff1, 0x4000, 0xe8000, 0xe4000},
      // The last multiple below 2^32 is still reached.
      {0xffffffc0, 64, 0xffffffc0, 0xffffffc0},
      {0xffffffff, 1, 0xffffffff, 0xffffffff},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(align_up(c.value, c.alignment).value(), c.up);
    EXPECT_EQ(align_down(c.value, c.alignment).value(), c.down);
  }
}

// Checked in every build: a wrapped address would name the bottom of tile memory.
TEST(Align, RefusesAnOverflowAndAnAlignmentThatIsNoPowerOfTwo) {
  struct Case {
    const char* name;
    std::uint32_t value, alignment;
    const char* up;    // align_up's message
    const char* down;  // align_down's message; nullptr: it succeeds
  };
  // align_down never moves above the value, so it still succeeds in both overflow cases;
  // 0xffffffc1 rounded up to 64 would need 0x100000000. Only a bad alignment makes both helpers
  // fail.
  const Case cases[] = {
      {"one past the last multiple", 0xffffffc1, 64,
       "tile address 0xffffffc1 aligned up to 0x40 overflow", nullptr},
      {"the top address", 0xffffffff, 0x4000,
       "tile address 0xffffffff aligned up to 0x4000 overflow", nullptr},
      {"zero alignment", 100, 0, "alignment 0x0 is not a power of two",
       "alignment 0x0 is not a power of two"},
      {"alignment of three", 100, 3, "alignment 0x3 is not a power of two",
       "alignment 0x3 is not a power of two"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto up = align_up(c.value, c.alignment);
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().message(), c.up);
    const auto down = align_down(c.value, c.alignment);
    // nullptr marks a case where only align_up fails.
    if (c.down == nullptr) {
      EXPECT_TRUE(down);
    } else {
      ASSERT_FALSE(down);
      EXPECT_EQ(down.error().message(), c.down);
    }
  }
}

TEST(RangesOverlap, HalfOpen) {
  struct Case {
    const char* name;
    std::uint32_t ls, le, rs, re;
    bool overlap;
  };
  // Ranges are [start, end): touching ranges share no byte, and an empty range overlaps nothing,
  // even when it sits at another range's start.
  const Case cases[] = {
      {"touching", 0, 32, 32, 64, false},          {"touching, other order", 32, 64, 0, 32, false},
      {"one byte shared", 0, 32, 31, 64, true},    {"contained", 0, 64, 16, 32, true},
      {"empty at a start", 16, 16, 16, 32, false}, {"empty before a start", 16, 16, 20, 32, false},
      {"disjoint", 0, 8, 100, 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ranges_overlap(c.ls, c.le, c.rs, c.re), c.overlap);
  }
}

TEST(WordsToBytes, LittleEndianWordsInOrder) {
  // 256 is 0x00000100, so its bytes are 0, 1, 0, 0, and 0x12345678 comes out with 0x78 first; an
  // empty word list gives no bytes.
  const std::vector<std::uint32_t> words = {1, 256, 0x12345678};
  EXPECT_EQ(words_to_bytes(words),
            (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 1, 0, 0, 0x78, 0x56, 0x34, 0x12}));
  EXPECT_TRUE(words_to_bytes({}).empty());
}

}  // namespace
