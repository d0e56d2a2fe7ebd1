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
  static_assert(align_up(100, 64) == 128);
  static_assert(align_up(128, 64) == 128);
  static_assert(align_up(0, 64) == 0);
  static_assert(align_down(100, 64) == 64);
  static_assert(align_down(128, 64) == 128);
  EXPECT_EQ(align_up(0xe7ff1, 0x4000), 0xe8000u);
  EXPECT_EQ(align_down(0xe7ff1, 0x4000), 0xe4000u);
}

TEST(RangesOverlap, HalfOpen) {
  struct Case {
    const char* name;
    std::uint32_t ls, le, rs, re;
    bool overlap;
  };
  const Case cases[] = {
      {"touching", 0, 32, 32, 64, false},
      {"touching, other order", 32, 64, 0, 32, false},
      {"one byte shared", 0, 32, 31, 64, true},
      {"contained", 0, 64, 16, 32, true},
      {"empty at a start", 16, 16, 16, 32, false},
      {"empty before a start", 16, 16, 20, 32, false},
      {"disjoint", 0, 8, 100, 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ranges_overlap(c.ls, c.le, c.rs, c.re), c.overlap);
  }
}

TEST(WordsToBytes, LittleEndianWordsInOrder) {
  const std::vector<std::uint32_t> words = {1, 256, 0x12345678};
  EXPECT_EQ(words_to_bytes(words),
            (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 1, 0, 0, 0x78, 0x56, 0x34, 0x12}));
  EXPECT_TRUE(words_to_bytes({}).empty());
}

}  // namespace
