// Checked rounding of tile addresses and little-endian bytes of tile words.
#include "qel_runtime/address.hpp"

#include <fmt/format.h>

#include <utility>

#include "qel_support/bytes.hpp"
#include "qel_support/checked.hpp"

namespace qel_runtime {
namespace {

Result<void> check_alignment(std::uint32_t alignment) {
  // x & (x - 1) clears the lowest set bit, so it is zero only for a single set bit; zero is
  // rejected separately.
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
    return fail(fmt::format("alignment 0x{:x} is not a power of two", alignment));
  }
  return {};
}

}  // namespace

Result<std::uint32_t> align_up(std::uint32_t value, std::uint32_t alignment) {
  if (auto checked = check_alignment(alignment); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // Rounding that would pass 0xffffffff, such as 0xfffffff1 up to 0x10, is reported as an error
  // instead of wrapping.
  const auto raised = qel_support::checked_align_up(value, alignment);
  if (!raised) {
    return fail(fmt::format("tile address 0x{:x} aligned up to 0x{:x} overflow", value, alignment));
  }
  return *raised;
}

Result<std::uint32_t> align_down(std::uint32_t value, std::uint32_t alignment) {
  if (auto checked = check_alignment(alignment); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // Clearing low bits cannot overflow, so only the alignment is checked; e.g. 0x1234 down to 0x100
  // gives 0x1200.
  return value & ~(alignment - 1);
}

std::vector<std::uint8_t> words_to_bytes(std::span<const std::uint32_t> words) {
  return qel_support::le_bytes_of_words(words);
}

}  // namespace qel_runtime
