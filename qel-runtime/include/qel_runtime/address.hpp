// Tile address arithmetic shared by the host layout, the host plans and packaging: rounding to
// a power-of-two alignment, overlap of half-open ranges, and 32-bit words as little-endian bytes.
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <vector>

#include "qel_runtime/error.hpp"

namespace qel_runtime {

// [start, end) of tile addresses; sorting orders by start, then by end.
struct AddressRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  // 0 for an inverted range.
  [[nodiscard]] std::uint32_t length() const { return end > start ? end - start : 0; }
  friend auto operator<=>(const AddressRange&, const AddressRange&) = default;
};

// `value` raised to the next multiple of `alignment`, or unchanged when it is one. An alignment
// that is not a non-zero power of two, and a multiple past 32 bits, fail in every build: a
// wrapped tile address would name the bottom of memory.
[[nodiscard]] Result<std::uint32_t> align_up(std::uint32_t value, std::uint32_t alignment);

// `value` lowered to a multiple of `alignment`; the alignment is checked as for `align_up`.
[[nodiscard]] Result<std::uint32_t> align_down(std::uint32_t value, std::uint32_t alignment);

// Half-open ranges: ranges that only touch do not overlap, and an empty range overlaps nothing
// that starts at or after its start.
[[nodiscard]] constexpr bool ranges_overlap(std::uint32_t left_start, std::uint32_t left_end,
                                            std::uint32_t right_start, std::uint32_t right_end) {
  return left_start < right_end && right_start < left_end;
}

// Four bytes per word, least significant first, words in order.
[[nodiscard]] std::vector<std::uint8_t> words_to_bytes(std::span<const std::uint32_t> words);

}  // namespace qel_runtime
