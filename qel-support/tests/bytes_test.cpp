/*
 * Tests the little-endian helpers of qel_support. It covers unchecked loads and stores that abort
 * when the access falls outside the bytes, checked reads and writes that report it, appends, and
 * conversions between 32-bit words and bytes. Expected values are spelled out byte by byte, so a
 * swapped byte order or a wrong width changes the result.
 */
#include "qel_support/bytes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace {

using qel_support::load_le;
using qel_support::read_le;
using qel_support::store_le;
using qel_support::write_le;

using Bytes = std::vector<std::uint8_t>;

// The least significant byte comes first at every width; a byte order or width slip shows here.
TEST(Bytes, EachWidthLoadsAndStoresLeastSignificantByteFirst) {
  // The nine bytes are all different. The 64-bit load at offset 1 takes bytes 1 to 8 and reads
  // them back to front, 0x99 down to 0x23.
  const Bytes bytes = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x99};
  EXPECT_EQ(load_le<std::uint8_t>(bytes, 8), 0x99);
  EXPECT_EQ(load_le<std::uint16_t>(bytes, 1), 0x4523);
  EXPECT_EQ(load_le<std::uint32_t>(bytes), 0x67452301u);
  EXPECT_EQ(load_le<std::uint64_t>(bytes, 1), 0x99efcdab89674523u);
  // The top bit of each byte survives: no sign extension through a promoted byte.
  EXPECT_EQ(load_le<std::uint32_t>(Bytes{0xff, 0xfe, 0x80, 0xff}), 0xff80feffu);

  // Bytes left at 0x55 show that each store writes exactly its width and nothing on either side.
  Bytes out(9, 0x55);
  store_le<std::uint32_t>(out, 2, 0xdeadbeef);
  store_le<std::uint16_t>(out, 7, 0x1234);
  EXPECT_EQ(out, (Bytes{0x55, 0x55, 0xef, 0xbe, 0xad, 0xde, 0x55, 0x34, 0x12}));

  Bytes appended;
  qel_support::append_le<std::uint32_t>(appended, 0x0a0b0c0d);
  qel_support::append_le<std::uint64_t>(appended, 0x1122334455667788u);
  EXPECT_EQ(appended,
            (Bytes{0x0d, 0x0c, 0x0b, 0x0a, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));

  // store_le_bytes writes as many low-order bytes as the target holds. For 0x11223344 it keeps
  // 0x44, 0x33 and 0x22 and drops 0x11, so the load gives back 0x223344.
  Bytes three(3);
  qel_support::store_le_bytes(three, 0x11223344);
  EXPECT_EQ(three, (Bytes{0x44, 0x33, 0x22}));
  EXPECT_EQ(qel_support::load_le_bytes(three), 0x223344u);
}

TEST(Bytes, CheckedAccessesTakeExactlyTheRangesInside) {
  const Bytes twelve(12, 0xaa);
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  struct Case {
    std::size_t offset;
    bool inside;
  };
  // With 12 bytes, a 4-byte access fits up to offset 8. kMax - 2 plus 4 wraps around to 1, and it
  // is still expected to be refused.
  for (const Case c : {Case{0, true}, Case{8, true}, Case{9, false}, Case{12, false},
                       Case{13, false}, Case{kMax - 2, false}, Case{kMax, false}}) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(read_le<std::uint32_t>(twelve, c.offset).has_value(), c.inside);
    Bytes target(12, 0);
    EXPECT_EQ(write_le<std::uint32_t>(target, c.offset, 0x01020304), c.inside);
    // A refused write leaves every byte as it was.
    if (!c.inside) {
      EXPECT_EQ(target, Bytes(12, 0));
    }
  }
  EXPECT_EQ(read_le<std::uint32_t>(twelve, 8), 0xaaaaaaaau);
}

TEST(Bytes, WordsRoundTripThroughBytes) {
  const std::vector<std::uint32_t> words = {0x00000001, 0x80000000, 0xfedcba98};
  const Bytes bytes = qel_support::le_bytes_of_words(words);
  // Each word becomes four bytes, least significant first, so 0x80000000 gives 0, 0, 0, 0x80.
  EXPECT_EQ(bytes, (Bytes{1, 0, 0, 0, 0, 0, 0, 0x80, 0x98, 0xba, 0xdc, 0xfe}));
  EXPECT_EQ(qel_support::le_words(bytes), words);
  EXPECT_TRUE(qel_support::le_words({}).empty());
}

TEST(BytesDeathTest, UncheckedAccessOutsideItsBytesAbortsWithTheValues) {
  Bytes bytes(6);
  EXPECT_DEATH((void)load_le<std::uint32_t>(bytes, 3),
               "little-endian load of 4 bytes at offset 3 lies outside 6 bytes");
  EXPECT_DEATH(store_le<std::uint16_t>(bytes, 5, 1),
               "little-endian store of 2 bytes at offset 5 lies outside 6 bytes");
  // Six bytes hold one whole word and two bytes over. le_words aborts on the second word at offset
  // 4 rather than dropping the tail.
  EXPECT_DEATH((void)qel_support::le_words(bytes), "at offset 4 lies outside 6 bytes");
}

}  // namespace
