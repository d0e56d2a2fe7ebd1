// Little-endian loads and stores over byte spans.
//
// Every byte format of this system (packages, tile images, plans, containers, register payloads,
// digests' inputs) is little-endian whatever the host's own order, so nobody assembles a word
// from its bytes by hand: they go through these.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qel_support {

namespace detail {
// Prints the access and the span's size and aborts: an unchecked access outside its bytes is a
// bug of its caller, never bad input.
[[noreturn]] void byte_range_fault(const char* what, std::size_t offset, std::size_t width,
                                   std::size_t size);

// Overflow-free: `offset + width <= size`.
[[nodiscard]] constexpr bool range_inside(std::size_t size, std::size_t offset, std::size_t width) {
  return offset <= size && size - offset >= width;
}
}  // namespace detail

// The value of `bytes` (at most 8 of them), least significant byte first.
[[nodiscard]] constexpr std::uint64_t load_le_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > 8) detail::byte_range_fault("load", 0, bytes.size(), 8);
  std::uint64_t value = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) value = value << 8 | bytes[i];
  return value;
}

// Stores the low `bytes.size()` bytes (at most 8) of `value`, least significant byte first.
constexpr void store_le_bytes(std::span<std::uint8_t> bytes, std::uint64_t value) {
  if (bytes.size() > 8) detail::byte_range_fault("store", 0, bytes.size(), 8);
  for (std::uint8_t& byte : bytes) {
    byte = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
}

// The T in the sizeof(T) bytes at `offset`, or absent when they do not all lie inside `bytes`.
template <std::unsigned_integral T>
[[nodiscard]] constexpr std::optional<T> read_le(std::span<const std::uint8_t> bytes,
                                                 std::size_t offset = 0) {
  if (!detail::range_inside(bytes.size(), offset, sizeof(T))) return std::nullopt;
  return static_cast<T>(load_le_bytes(bytes.subspan(offset, sizeof(T))));
}

// Stores `value` in the sizeof(T) bytes at `offset`; false, with nothing written, when they do
// not all lie inside `bytes`.
template <std::unsigned_integral T>
[[nodiscard]] constexpr bool write_le(std::span<std::uint8_t> bytes, std::size_t offset, T value) {
  if (!detail::range_inside(bytes.size(), offset, sizeof(T))) return false;
  store_le_bytes(bytes.subspan(offset, sizeof(T)), value);
  return true;
}

// The T at `offset` where the caller knows the bytes are there; an access outside `bytes`
// aborts with its values instead of reading past them.
template <std::unsigned_integral T>
[[nodiscard]] constexpr T load_le(std::span<const std::uint8_t> bytes, std::size_t offset = 0) {
  if (!detail::range_inside(bytes.size(), offset, sizeof(T))) {
    detail::byte_range_fault("load", offset, sizeof(T), bytes.size());
  }
  return static_cast<T>(load_le_bytes(bytes.subspan(offset, sizeof(T))));
}

// Stores `value` at `offset` where the caller knows the bytes are there; aborts like load_le.
template <std::unsigned_integral T>
constexpr void store_le(std::span<std::uint8_t> bytes, std::size_t offset, T value) {
  if (!detail::range_inside(bytes.size(), offset, sizeof(T))) {
    detail::byte_range_fault("store", offset, sizeof(T), bytes.size());
  }
  store_le_bytes(bytes.subspan(offset, sizeof(T)), value);
}

// The sizeof(T) bytes of `value`, least significant first.
template <std::unsigned_integral T>
[[nodiscard]] constexpr std::array<std::uint8_t, sizeof(T)> le_bytes(T value) {
  std::array<std::uint8_t, sizeof(T)> out{};
  store_le_bytes(out, value);
  return out;
}

// Appends the sizeof(T) bytes of `value`, least significant first.
template <std::unsigned_integral T>
void append_le(std::vector<std::uint8_t>& out, T value) {
  const auto bytes = le_bytes(value);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Words stored one after another, 4 bytes each.
[[nodiscard]] std::vector<std::uint8_t> le_bytes_of_words(std::span<const std::uint32_t> words);

// The words that `bytes` stores one after another; a size that is not a multiple of 4 aborts
// like load_le.
[[nodiscard]] std::vector<std::uint32_t> le_words(std::span<const std::uint8_t> bytes);

}  // namespace qel_support
