// Load segments of executable files, from the program headers the ELF reader collects.
#include "qel_elf/load_segments.hpp"

#include <elf.h>
#include <fmt/format.h>

#include "elf_object.hpp"

namespace qel_elf {

// Parses the whole file, then keeps the PT_LOAD headers in program-header order and copies their
// address, memory size, file offset and file size. Other segment types are ignored.
std::expected<std::vector<LoadSegment>, ElfError> load_segments(
    std::span<const std::uint8_t> file) {
  auto object = ElfObject::parse(file);
  if (!object) return std::unexpected(std::move(object.error()));
  std::vector<LoadSegment> segments;
  for (const ElfProgramHeader& header : object->program_headers()) {
    if (header.type != PT_LOAD) continue;
    segments.push_back(LoadSegment{.address = header.address,
                                   .memory_size = header.memory_size,
                                   .file_offset = header.file_offset,
                                   .file_size = header.file_size});
  }
  return segments;
}

std::expected<std::vector<std::uint8_t>, ElfError> segment_contents(
    std::span<const std::uint8_t> file, const LoadSegment& segment) {
  // Checked without overflow. Example: a 100-byte file with offset 90 leaves 10 bytes, so a
  // segment with a file size of 20 is rejected.
  if (segment.file_offset > file.size() || file.size() - segment.file_offset < segment.file_size) {
    return std::unexpected(
        ElfError::object(fmt::format("segment at 0x{:x} lies outside the file", segment.address)));
  }
  const auto bytes = file.subspan(static_cast<std::size_t>(segment.file_offset),
                                  static_cast<std::size_t>(segment.file_size));
  // Returns a copy, so the result does not depend on the caller's file buffer.
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace qel_elf
