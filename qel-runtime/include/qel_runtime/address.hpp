// Tile address arithmetic shared by the host layout, the host plans and packaging: rounding to
// a power-of-two alignment, overlap of half-open ranges, and 32-bit words as little-endian bytes.
#pragma once

#include <cassert>
#include <compare>
#include <cstdint>
#include <span>
#include <vector>

namespace qel_runtime {

// [start, end) of tile addresses; sorting orders by start, then by end.
struct AddressRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  // 0 for an inverted range.
  [[nodiscard]] std::uint32_t length() const { return end > start ? end - start : 0; }
  friend auto operator<=>(const AddressRange&, const AddressRange&) = default;
};

// `alignment` is a non-zero power of two and value + alignment - 1 fits in 32 bits; every caller
// rounds tile addresses below the end of tile memory to at most 16 KiB, so neither can fail.
[[nodiscard]] constexpr std::uint32_t align_up(std::uint32_t value, std::uint32_t alignment) {
  assert(alignment != 0 && (alignment & (alignment - 1)) == 0);
  assert(value <= UINT32_MAX - (alignment - 1));
  return (value + alignment - 1) & ~(alignment - 1);
}

[[nodiscard]] constexpr std::uint32_t align_down(std::uint32_t value, std::uint32_t alignment) {
  assert(alignment != 0 && (alignment & (alignment - 1)) == 0);
  return value & ~(alignment - 1);
}

// Half-open ranges: ranges that only touch do not overlap, and an empty range overlaps nothing
// that starts at or after its start.
[[nodiscard]] constexpr bool ranges_overlap(std::uint32_t left_start, std::uint32_t left_end,
                                            std::uint32_t right_start, std::uint32_t right_end) {
  return left_start < right_end && right_start < left_end;
}

// Four bytes per word, least significant first, words in order.
[[nodiscard]] std::vector<std::uint8_t> words_to_bytes(std::span<const std::uint32_t> words);

}  // namespace qel_runtime
