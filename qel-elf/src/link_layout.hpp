// Where the linker puts things: which sections are placed, first-fit placement into the sorted
// address ranges, the dense image bytes and the load segments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "elf_object.hpp"
#include "qel_elf/error.hpp"
#include "qel_elf/link.hpp"

namespace qel_elf {

// (object index, section index)
using SectionKey = std::pair<std::size_t, std::size_t>;

struct PlacedSection {
  std::size_t object_index = 0;
  std::size_t section_index = 0;
  std::uint32_t address = 0;
  std::uint64_t offset = 0;  // index of the section's first byte in the image
  std::uint64_t size = 0;    // the loaded size (inflated, for a compressed section)
};

struct Layout {
  std::uint32_t base = 0;
  std::uint64_t length = 0;               // image bytes, alignment gaps included
  std::vector<PlacedSection> placements;  // in placement order
};

// Code, data, read-only data and bss; never thread-local data, notes, tables or debug info.
[[nodiscard]] bool is_placed_kind(const ElfSection& section);

// Places every reachable section of a placed kind and non-zero size, objects in input order
// and sections in header order, first fit in ascending regions, never returning to an earlier
// region.
[[nodiscard]] std::expected<Layout, ElfError> place_sections(std::span<const ElfObject> objects,
                                                             const std::set<SectionKey>& reachable,
                                                             const LinkOptions& options);

// The first record of that section, or "symbol refers to discarded section".
[[nodiscard]] std::expected<const PlacedSection*, ElfError> placement(
    std::span<const PlacedSection> placements, std::size_t object_index, std::size_t section_index);

// The image: every placed section's contents at its offset, bss and gaps zero.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ElfError> build_image(
    std::span<const ElfObject> objects, const Layout& layout);

// Merges placements that follow each other both in address and in image offset.
[[nodiscard]] std::vector<LinkedSegment> build_segments(std::span<const PlacedSection> placements);

}  // namespace qel_elf
