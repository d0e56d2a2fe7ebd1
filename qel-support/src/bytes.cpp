// The out-of-line parts of the little-endian helpers.
#include "qel_support/bytes.hpp"

#include <fmt/format.h>

#include "qel_support/check.hpp"

namespace qel_support {

// Fails through QEL_FAIL with the access kind, its width, its offset and the buffer size.
void detail::byte_range_fault(const char* what, std::size_t offset, std::size_t width,
                              std::size_t size) {
  QEL_FAIL(fmt::format("little-endian {} of {} bytes at offset {} lies outside {} bytes", what,
                       width, offset, size));
}

// Each word fills four bytes, lowest byte first, so 0x11223344 becomes 44 33 22 11.
std::vector<std::uint8_t> le_bytes_of_words(std::span<const std::uint32_t> words) {
  std::vector<std::uint8_t> bytes(words.size() * 4);
  for (std::size_t i = 0; i < words.size(); ++i) store_le(std::span(bytes), 4 * i, words[i]);
  return bytes;
}

std::vector<std::uint32_t> le_words(std::span<const std::uint8_t> bytes) {
  // A length that is not a multiple of 4 is reported as a 4-byte load at the last whole-word
  // boundary, so 10 bytes give offset 8.
  if (bytes.size() % 4 != 0)
    detail::byte_range_fault("load", bytes.size() & ~std::size_t{3}, 4, bytes.size());
  std::vector<std::uint32_t> words(bytes.size() / 4);
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = load_le<std::uint32_t>(bytes, 4 * i);
  return words;
}

}  // namespace qel_support
