// Little-endian bytes of tile words.
#include "qel_runtime/address.hpp"

namespace qel_runtime {

// Turns each word into four bytes, lowest byte first, in word order, so the result is four times
// as long: 0x11223344 becomes 44 33 22 11.
std::vector<std::uint8_t> words_to_bytes(std::span<const std::uint32_t> words) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(words.size() * 4);
  for (const std::uint32_t word : words) {
    for (unsigned shift = 0; shift < 32; shift += 8) {
      bytes.push_back(static_cast<std::uint8_t>(word >> shift));
    }
  }
  return bytes;
}

}  // namespace qel_runtime
