/*
 * Checks apply_relocation across every accepted relocation type, plus the byte read/write and
 * alignment helpers it relies on. A table pairs each image, offset, type, value and base with
 * either the patched image or the exact error text. One loop runs every case and insists that a
 * failing call leaves the image untouched. A second test walks each field-writing type across the
 * image end, showing that bounds are checked for the whole field before any byte is written.
 */
#include "qel_elf/relocation.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qel_support/bytes.hpp"

namespace qel_elf {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Turns a word into its four little-endian bytes, so instruction-field cases read as whole words:
// le32(0xABC00000) gives {0x00, 0x00, 0xC0, 0xAB}.
Bytes le32(std::uint32_t word) {
  const auto bytes = qel_support::le_bytes(word);
  return {bytes.begin(), bytes.end()};
}

// Builds the exact text for a value that does not fit; hex is passed in lowercase without a
// prefix, as the messages print it, for example "4c00c".
std::string unrepresentable(unsigned type, const char* hex) {
  return "link error: unrepresentable relocation type " + std::to_string(type) + " value 0x" + hex;
}

struct Case {
  const char* name;
  std::uint32_t type;
  std::uint64_t value;
  std::uint32_t base;
  Bytes image;
  std::uint64_t offset;
  // Either the patched image or the full error message (the image must then be unchanged).
  std::optional<Bytes> patched;
  std::string error;
};

// Shared base for the base-relative types; the partial-write test also uses it, where kBase + 8
// gives a difference of 8 and so an encoded 2.
const std::uint32_t kBase = 0x4c010;

std::vector<Case> cases() {
  const Bytes zeros(8, 0);
  const Bytes ones(8, 0xFF);
  // Worked examples from the table: type 6 stores (value - base) / 4, so kBase + 4 * 0x1234 writes
  // 0x34 0x12. Type 9 takes w = (0x508D0 - 0x4c000) / 4 = 0x1234 and puts bits 0-11 (0x234) in
  // bits 0-11 and the next bits (0x1) in bits 16-19, keeping bits 12-15 and 20-31, hence
  // 0xFFF1F234. Scaled types print the quotient when too large (0x100000 / 4 = 0x40000) but the
  // raw value or difference when misaligned.
  return {
      {"none ignores an offset outside the image", 0, 0x12345678, 0, zeros, 1000, zeros, ""},
      {"byte", 1, 0xAB, 0, zeros, 7, Bytes{0, 0, 0, 0, 0, 0, 0, 0xAB}, ""},
      {"byte too large", 1, 0x100, 0, zeros, 0, std::nullopt, unrepresentable(1, "100")},
      {"byte at the image end reads as unrepresentable", 1, 5, 0, zeros, 8, std::nullopt,
       unrepresentable(1, "5")},
      {"half", 2, 0xFFFF, 0, zeros, 1, Bytes{0, 0xFF, 0xFF, 0, 0, 0, 0, 0}, ""},
      {"half too large", 2, 0x10000, 0, zeros, 0, std::nullopt, unrepresentable(2, "10000")},
      {"immediate 20 keeps the upper bits", 3, 0xFFFFF, 0, le32(0xABC00000), 0, le32(0xABCFFFFF),
       ""},
      {"immediate 20 clears the old field", 3, 0x12345, 0, le32(0xFFFFFFFF), 0, le32(0xFFF12345),
       ""},
      {"immediate 20 too large", 3, 0x100000, 0, zeros, 0, std::nullopt,
       unrepresentable(3, "100000")},
      {"word", 4, 0xDEADBEEF, 0, zeros, 2, Bytes{0, 0, 0xEF, 0xBE, 0xAD, 0xDE, 0, 0}, ""},
      {"word too large", 4, 0x100000000, 0, zeros, 0, std::nullopt,
       unrepresentable(4, "100000000")},
      {"double word takes any value", 5, 0x0102030405060708, 0, zeros, 0,
       Bytes{8, 7, 6, 5, 4, 3, 2, 1}, ""},
      {"base-relative half at the base", 6, kBase, kBase, ones, 0,
       Bytes{0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, ""},
      {"base-relative half", 6, kBase + 4 * 0x1234, kBase, zeros, 0,
       Bytes{0x34, 0x12, 0, 0, 0, 0, 0, 0}, ""},
      {"base-relative half below the base", 6, 0x4c00c, kBase, zeros, 0, std::nullopt,
       unrepresentable(6, "4c00c")},
      {"base-relative half misaligned shows the difference", 6, 0x4c012, kBase, zeros, 0,
       std::nullopt, unrepresentable(6, "2")},
      {"base-relative half too far shows the quotient", 6, 0x8c010, kBase, zeros, 0, std::nullopt,
       unrepresentable(6, "10000")},
      {"word address 18", 7, 0xFFFFC, 0, le32(0xFFFC0000), 0, le32(0xFFFFFFFF), ""},
      {"word address 18 keeps the upper bits", 7, 0x10, 0, le32(0xFFFFFFFF), 0, le32(0xFFFC0004),
       ""},
      {"word address 18 too large shows the quotient", 7, 0x100000, 0, zeros, 0, std::nullopt,
       unrepresentable(7, "40000")},
      {"word address 18 misaligned", 7, 2, 0, zeros, 0, std::nullopt, unrepresentable(7, "2")},
      {"word address 19", 8, 0x1FFFFC, 0, le32(0xFFF80000), 0, le32(0xFFFFFFFF), ""},
      {"word address 19 too large shows the quotient", 8, 0x200000, 0, zeros, 0, std::nullopt,
       unrepresentable(8, "80000")},
      {"word address 19 misaligned", 8, 6, 0, zeros, 0, std::nullopt, unrepresentable(8, "6")},
      {"split base-relative", 9, 0x508D0, 0x4c000, le32(0xFFFFFFFF), 0, le32(0xFFF1F234), ""},
      {"split base-relative into zeros", 9, 0x508D0, 0x4c000, le32(0), 0, le32(0x00010234), ""},
      {"split base-relative misaligned value", 9, 0x508D2, 0x4c000, zeros, 0, std::nullopt,
       unrepresentable(9, "508d2")},
      {"split base-relative below the base", 9, 0x4bffc, 0x4c000, zeros, 0, std::nullopt,
       unrepresentable(9, "4bffc")},
      {"split base-relative too far shows w", 9, 0x4c000 + 4 * 0x10000, 0x4c000, zeros, 0,
       std::nullopt, unrepresentable(9, "10000")},
      // An unaligned base: the value is aligned, the remainder of the difference is dropped.
      {"split base-relative drops the remainder", 9, 0x4c010, 0x4c002, le32(0), 0, le32(3), ""},
      {"half of double words", 14, 0x7FFF8, 0, zeros, 0, Bytes{0xFF, 0xFF, 0, 0, 0, 0, 0, 0}, ""},
      {"half of double words too large", 14, 0x80000, 0, zeros, 0, std::nullopt,
       unrepresentable(14, "10000")},
      {"half of double words misaligned", 14, 12, 0, zeros, 0, std::nullopt,
       unrepresentable(14, "c")},
      {"half of 16-byte units", 15, 0xFFFF0, 0, zeros, 6, Bytes{0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, ""},
      {"half of 16-byte units misaligned", 15, 8, 0, zeros, 0, std::nullopt,
       unrepresentable(15, "8")},
      {"half of 16-byte units too large", 15, 0x100000, 0, zeros, 0, std::nullopt,
       unrepresentable(15, "10000")},
      {"half of 32-byte units", 16, 0x40, 0, zeros, 0, Bytes{2, 0, 0, 0, 0, 0, 0, 0}, ""},
      {"half of 32-byte units misaligned", 16, 0x30, 0, zeros, 0, std::nullopt,
       unrepresentable(16, "30")},
      {"half of 32-byte units too large", 16, 0x200000, 0, zeros, 0, std::nullopt,
       unrepresentable(16, "10000")},
      {"immediate 21", 17, 0x1FFFFF, 0, le32(0xFFE00000), 0, le32(0xFFFFFFFF), ""},
      {"immediate 21 too large", 17, 0x200000, 0, zeros, 0, std::nullopt,
       unrepresentable(17, "200000")},
      {"type 10 is rejected", 10, 0, 0, zeros, 0, std::nullopt,
       "link error: unknown Marivane relocation 10"},
      {"type 13 is rejected", 13, 0, 0, zeros, 0, std::nullopt,
       "link error: unknown Marivane relocation 13"},
      {"type 18 is rejected", 18, 0, 0, zeros, 0, std::nullopt,
       "link error: unknown Marivane relocation 18"},
      {"a large type is rejected", 0xFFFFFFFF, 0, 0, zeros, 0, std::nullopt,
       "link error: unknown Marivane relocation 4294967295"},
      // Value tests come before the bounds test.
      {"out of range and outside the image", 4, 0x100000000, 0, zeros, 100, std::nullopt,
       unrepresentable(4, "100000000")},
      {"word three bytes before the end", 4, 1, 0, zeros, 5, std::nullopt,
       "link error: relocation outside section"},
      {"offset near the top of the 64-bit range", 5, 1, 0, zeros, UINT64_MAX - 2, std::nullopt,
       "link error: relocation outside section"},
  };
}

// Runs every table case on a fresh copy of its image; on failure it also compares the image with
// the original, which is what proves that a rejected relocation writes nothing.
TEST(ApplyRelocation, EveryType) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Bytes image = c.image;
    const auto result = apply_relocation(image, c.offset, c.type, c.value, c.base);
    if (c.patched) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(image, *c.patched);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.error);
      EXPECT_EQ(image, c.image);
    }
  }
}

// Every type that writes a field: a field that starts inside the image but runs past its end
// fails as a whole, and not one of its bytes is written.
TEST(ApplyRelocation, FieldIsNeverPartlyWritten) {
  struct Field {
    std::uint32_t type;
    std::uint64_t width;
    std::uint64_t value;
  };
  // Each entry gives a type, the width in bytes of the field it writes and a value valid for that
  // type, so only the position can make the call fail.
  const Field fields[] = {{2, 2, 0x1234},    {3, 4, 0x12345}, {4, 4, 0x12345678}, {5, 8, 0x1234},
                          {6, 2, kBase + 8}, {7, 4, 0x40},    {8, 4, 0x40},       {9, 4, kBase + 8},
                          {14, 2, 0x40},     {15, 2, 0x40},   {16, 2, 0x40},      {17, 4, 0x12345}};
  for (const Field& field : fields) {
    for (std::uint64_t missing = 1; missing < field.width; ++missing) {
      SCOPED_TRACE(testing::Message()
                   << "type " << field.type << ", " << missing << " byte(s) past the end");
      const Bytes original{0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5};
      Bytes image = original;
      // Places the field so that exactly missing bytes hang past the end: width 4 with missing 1
      // gives offset 5, covering bytes 5 to 8 of an eight-byte image.
      const std::uint64_t offset = image.size() - field.width + missing;
      const auto result = apply_relocation(image, offset, field.type, field.value, kBase);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), "link error: relocation outside section");
      EXPECT_EQ(image, original);
    }
    SCOPED_TRACE(testing::Message() << "type " << field.type << " ending at the image end");
    // The same field moved back to end exactly at the last byte must succeed, which shows the
    // failures above come from the bounds and not from the value.
    Bytes image(8, 0xA5);
    EXPECT_TRUE(apply_relocation(image, image.size() - field.width, field.type, field.value, kBase)
                    .has_value());
  }
}

TEST(RelocationBytes, ReadAndWriteStayInsideTheImage) {
  Bytes image{1, 2, 3, 4, 5};
  // Reads bytes 1 to 4 as little-endian {2, 3, 4, 5}; offset 2 would need a sixth byte.
  ASSERT_EQ(read_u32(image, 1).value(), 0x05040302u);
  EXPECT_EQ(read_u32(image, 2).error().message(), "link error: relocation outside section");
  // An offset of UINT64_MAX is refused too, even though offset plus width would wrap past zero in
  // 64-bit arithmetic.
  EXPECT_EQ(read_u32(image, UINT64_MAX).error().message(),
            "link error: relocation outside section");

  const Bytes two{9, 9};
  // Two bytes at offset 3 end exactly at the image end and are accepted; at offset 4 the second
  // byte would fall outside, so the write fails and the image keeps what the first write left.
  ASSERT_TRUE(write(image, 3, two).has_value());
  EXPECT_EQ(image, (Bytes{1, 2, 3, 9, 9}));
  EXPECT_EQ(write(image, 4, two).error().message(), "link error: relocation outside section");
  EXPECT_EQ(image, (Bytes{1, 2, 3, 9, 9}));
  // An empty write at an offset equal to the size touches nothing and succeeds.
  EXPECT_TRUE(write(image, 5, Bytes{}).has_value());
}

// align rounds up to a multiple of a power-of-two alignment in 64 bits; align_address does the
// same but fails when the result passes 0xFFFFFFFF.
TEST(Align, PowersOfTwoOnly) {
  EXPECT_EQ(align(5, 4).value(), 8u);
  EXPECT_EQ(align(8, 4).value(), 8u);
  EXPECT_EQ(align(0, 1).value(), 0u);
  EXPECT_EQ(align(UINT64_MAX, 1).value(), UINT64_MAX);
  // Zero, three and twelve are not powers of two, and both functions reject them with the same
  // message.
  for (std::uint64_t bad : {0ull, 3ull, 12ull}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(align(5, bad).error().message(), "link error: non-power-of-two section alignment");
    EXPECT_EQ(align_address(5, bad).error().message(),
              "link error: non-power-of-two section alignment");
  }
  // UINT64_MAX - 2 rounded up to a multiple of 4 would need 2^64, which does not fit.
  EXPECT_EQ(align(UINT64_MAX - 2, 4).error().message(), "link error: alignment overflow");

  EXPECT_EQ(align_address(0x4c011, 16).value(), 0x4c020u);
  EXPECT_EQ(align_address(0xFFFFFFF8, 8).value(), 0xFFFFFFF8u);
  // 0xFFFFFFF9 would round up to 0x100000000, one past the 32-bit range; an alignment of 2^33
  // overflows even for address 1.
  EXPECT_EQ(align_address(0xFFFFFFF9, 8).error().message(), "link error: aligned address overflow");
  EXPECT_EQ(align_address(1, std::uint64_t{1} << 33).error().message(),
            "link error: aligned address overflow");
}

}  // namespace
}  // namespace qel_elf
