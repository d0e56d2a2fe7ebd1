// The load segments of an executable tile file (the loader's bootloader), read through the same
// ELF reader as kernel objects: where each segment loads and the bytes it carries in the file.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "qel_elf/error.hpp"

namespace qel_elf {

struct LoadSegment {
  std::uint64_t address = 0;      // where the segment loads
  std::uint64_t memory_size = 0;  // bytes it occupies in memory
  std::uint64_t file_offset = 0;  // where its file bytes begin
  std::uint64_t file_size = 0;    // how many bytes it carries in the file
  friend bool operator==(const LoadSegment&, const LoadSegment&) = default;
};

// The PT_LOAD program headers of `file`, in file order; Object when it is not a readable ELF
// file.
[[nodiscard]] std::expected<std::vector<LoadSegment>, ElfError> load_segments(
    std::span<const std::uint8_t> file);

// A copy of the segment's file bytes; Object "segment at 0x{address} lies outside the file"
// when they do not all lie inside `file`.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ElfError> segment_contents(
    std::span<const std::uint8_t> file, const LoadSegment& segment);

}  // namespace qel_elf
