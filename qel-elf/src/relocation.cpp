// Tile relocation types 0 to 17: the field each one writes, its value transform, and its range
// and alignment tests. Types 10 to 13 and everything from 18 on are rejected.
#include "qel_elf/relocation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <string>
#include <utility>

#include "link_error.hpp"
#include "qel_support/bytes.hpp"

namespace qel_elf {
namespace {

// `shown` is the number the failing test names: the value, a difference or a quotient.
std::unexpected<ElfError> unrepresentable(std::uint32_t relocation, std::uint64_t shown) {
  return link_error(
      fmt::format("unrepresentable relocation type {} value 0x{:x}", relocation, shown));
}

std::unexpected<ElfError> outside_section() { return link_error("relocation outside section"); }

// Overflow-free: `offset + size <= length`.
bool fits(std::size_t length, std::uint64_t offset, std::uint64_t size) {
  return offset <= length && length - offset >= size;
}

template <std::size_t N>
std::expected<void, ElfError> write_le(std::span<std::uint8_t> image, std::uint64_t offset,
                                       std::uint64_t value) {
  std::array<std::uint8_t, N> bytes{};
  qel_support::store_le_bytes(bytes, value);
  return write(image, offset, bytes);
}

// Replaces the bits of `mask` in the word at `offset` with `bits`, keeping all others.
std::expected<void, ElfError> insert_bits(std::span<std::uint8_t> image, std::uint64_t offset,
                                          std::uint32_t mask, std::uint32_t bits) {
  const auto current = read_u32(image, offset);
  if (!current) return std::unexpected(current.error());
  return write_le<4>(image, offset, (*current & ~mask) | (bits & mask));
}

// Types 2, 6, 14, 15 and 16: a 2-byte field holding the value divided by 2^shift.
std::expected<void, ElfError> apply_half(std::span<std::uint8_t> image, std::uint64_t offset,
                                         std::uint32_t relocation, std::uint64_t value,
                                         std::uint32_t image_base, unsigned shift) {
  if (relocation == 6) {
    if (value < image_base) return unrepresentable(relocation, value);
    value -= image_base;
  }
  if (value & ((std::uint64_t{1} << shift) - 1)) return unrepresentable(relocation, value);
  const std::uint64_t stored = value >> shift;
  if (stored > 0xFFFF) return unrepresentable(relocation, stored);
  return write_le<2>(image, offset, stored);
}

// Types 3 and 17: the low `bits` bits of a word hold the value itself.
std::expected<void, ElfError> apply_immediate(std::span<std::uint8_t> image, std::uint64_t offset,
                                              std::uint32_t relocation, std::uint64_t value,
                                              unsigned bits) {
  const std::uint64_t limit = std::uint64_t{1} << bits;
  if (value >= limit) return unrepresentable(relocation, value);
  return insert_bits(image, offset, static_cast<std::uint32_t>(limit - 1),
                     static_cast<std::uint32_t>(value));
}

// Types 7 and 8: the low `bits` bits of a word hold a word address (the value divided by 4).
std::expected<void, ElfError> apply_word_address(std::span<std::uint8_t> image,
                                                 std::uint64_t offset, std::uint32_t relocation,
                                                 std::uint64_t value, unsigned bits) {
  if (value % 4 != 0) return unrepresentable(relocation, value);
  const std::uint64_t quotient = value / 4;
  const std::uint64_t limit = std::uint64_t{1} << bits;
  if (quotient >= limit) return unrepresentable(relocation, quotient);
  return insert_bits(image, offset, static_cast<std::uint32_t>(limit - 1),
                     static_cast<std::uint32_t>(quotient));
}

// Type 9: a 16-bit base-relative word address split over word bits 11:0 and 19:16.
std::expected<void, ElfError> apply_split_base_relative(std::span<std::uint8_t> image,
                                                        std::uint64_t offset, std::uint64_t value,
                                                        std::uint32_t image_base) {
  constexpr std::uint32_t kType = 9;
  if (value % 4 != 0) return unrepresentable(kType, value);
  if (value < image_base) return unrepresentable(kType, value);
  // Only the value is tested for alignment; a remainder from an unaligned base is dropped.
  const std::uint64_t w = (value - image_base) / 4;
  if (w > 0xFFFF) return unrepresentable(kType, w);
  const auto encoded = static_cast<std::uint32_t>(((w & 0xF000) << 4) | (w & 0xFFF));
  return insert_bits(image, offset, 0x000F0FFF, encoded);
}

}  // namespace

std::expected<void, ElfError> apply_relocation(std::span<std::uint8_t> image, std::uint64_t offset,
                                               std::uint32_t relocation, std::uint64_t value,
                                               std::uint32_t image_base) {
  switch (relocation) {
    case 0:
      return {};
    case 1:
      // The one type whose bounds failure reads as an unrepresentable value.
      if (value > 0xFF || offset >= image.size()) return unrepresentable(relocation, value);
      image[offset] = static_cast<std::uint8_t>(value);
      return {};
    case 2:
      return apply_half(image, offset, relocation, value, image_base, 0);
    case 3:
      return apply_immediate(image, offset, relocation, value, 20);
    case 4:
      if (value > 0xFFFFFFFF) return unrepresentable(relocation, value);
      return write_le<4>(image, offset, value);
    case 5:
      return write_le<8>(image, offset, value);
    case 6:
      return apply_half(image, offset, relocation, value, image_base, 2);
    case 7:
      return apply_word_address(image, offset, relocation, value, 18);
    case 8:
      return apply_word_address(image, offset, relocation, value, 19);
    case 9:
      return apply_split_base_relative(image, offset, value, image_base);
    case 14:
      return apply_half(image, offset, relocation, value, image_base, 3);
    case 15:
      return apply_half(image, offset, relocation, value, image_base, 4);
    case 16:
      return apply_half(image, offset, relocation, value, image_base, 5);
    case 17:
      return apply_immediate(image, offset, relocation, value, 21);
    default:
      return link_error(fmt::format("unknown Marivane relocation {}", relocation));
  }
}

std::expected<std::uint32_t, ElfError> read_u32(std::span<const std::uint8_t> image,
                                                std::uint64_t offset) {
  if (!fits(image.size(), offset, 4)) return outside_section();
  return qel_support::load_le<std::uint32_t>(image, static_cast<std::size_t>(offset));
}

std::expected<void, ElfError> write(std::span<std::uint8_t> image, std::uint64_t offset,
                                    std::span<const std::uint8_t> bytes) {
  if (!fits(image.size(), offset, bytes.size())) return outside_section();
  std::ranges::copy(bytes, image.begin() + static_cast<std::ptrdiff_t>(offset));
  return {};
}

std::expected<std::uint64_t, ElfError> align(std::uint64_t value, std::uint64_t alignment) {
  if (!std::has_single_bit(alignment)) return link_error("non-power-of-two section alignment");
  if (value > UINT64_MAX - (alignment - 1)) return link_error("alignment overflow");
  return (value + alignment - 1) & ~(alignment - 1);
}

std::expected<std::uint32_t, ElfError> align_address(std::uint32_t address,
                                                     std::uint64_t alignment) {
  const auto aligned = align(address, alignment);
  if (!aligned) return std::unexpected(aligned.error());
  if (*aligned > UINT32_MAX) return link_error("aligned address overflow");
  return static_cast<std::uint32_t>(*aligned);
}

}  // namespace qel_elf
