// Checked rounding of tile addresses and little-endian bytes of tile words.
#include "qel_runtime/address.hpp"

#include <fmt/format.h>

#include <utility>

#include "qel_support/checked.hpp"

namespace qel_runtime {
namespace {

Result<void> check_alignment(std::uint32_t alignment) {
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
    return std::unexpected(Error(fmt::format("alignment 0x{:x} is not a power of two", alignment)));
  }
  return {};
}

}  // namespace

Result<std::uint32_t> align_up(std::uint32_t value, std::uint32_t alignment) {
  if (auto checked = check_alignment(alignment); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const auto raised = qel_support::checked_align_up(value, alignment);
  if (!raised) {
    return std::unexpected(
        Error(fmt::format("tile address 0x{:x} aligned up to 0x{:x} overflow", value, alignment)));
  }
  return *raised;
}

Result<std::uint32_t> align_down(std::uint32_t value, std::uint32_t alignment) {
  if (auto checked = check_alignment(alignment); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return value & ~(alignment - 1);
}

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
