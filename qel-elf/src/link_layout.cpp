// Section placement, image bytes and segments of the tile image linker.
#include "link_layout.hpp"

#include <elf.h>
#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "link_error.hpp"
#include "qel_elf/relocation.hpp"
#include "qel_support/checked.hpp"

namespace qel_elf {
namespace {

using Region = std::pair<std::uint32_t, std::uint32_t>;

// Works on a copy sorted by start, then by end. With no regions given, there is a single region
// from image_base to 0xFFFFFFFF. Every region needs start < end, so (0x2000, 0x2000) is refused.
std::expected<std::vector<Region>, ElfError> sorted_regions(const LinkOptions& options) {
  std::vector<Region> regions = options.regions;
  if (regions.empty()) regions.emplace_back(options.image_base, 0xFFFFFFFFu);
  std::ranges::sort(regions);
  for (const auto& [start, end] : regions) {
    if (start >= end) return link_error("invalid executable region");
  }
  return regions;
}

}  // namespace

// Allocated PROGBITS is placed unless it is thread-local without SHF_EXECINSTR; NOBITS is placed
// whenever it is not thread-local. For example, .tdata with SHF_ALLOC|SHF_TLS gives false.
bool is_placed_kind(const ElfSection& section) {
  const bool tls = (section.flags & SHF_TLS) != 0;
  if (section.type == SHT_PROGBITS && (section.flags & SHF_ALLOC) != 0) {
    return (section.flags & SHF_EXECINSTR) != 0 || !tls;
  }
  return section.type == SHT_NOBITS && !tls;
}

std::expected<Layout, ElfError> place_sections(std::span<const ElfObject> objects,
                                               const std::set<SectionKey>& reachable,
                                               const LinkOptions& options) {
  const auto regions = sorted_regions(options);
  if (!regions) return std::unexpected(regions.error());

  // The base is the lowest region start, which is not image_base when regions are supplied.
  Layout layout{.base = regions->front().first, .length = 0, .placements = {}};
  std::size_t region_index = 0;
  std::uint32_t address = layout.base;

  for (std::size_t object_index = 0; object_index < objects.size(); ++object_index) {
    const ElfObject& object = objects[object_index];
    for (const ElfSection& section : object.sections()) {
      if (!reachable.contains({object_index, section.index}) || !is_placed_kind(section)) continue;
      // A compressed section occupies its inflated size and alignment in tile memory.
      const auto geometry = object.geometry(section.index);
      if (!geometry) return std::unexpected(geometry.error());
      // An empty section gets no placement, so a symbol inside it later fails lookup as a
      // discarded section.
      if (geometry->size == 0) continue;
      const std::uint64_t alignment = std::max<std::uint64_t>(geometry->alignment, 1);
      const std::uint64_t size = geometry->size;

      const std::uint32_t previous_address = address;
      const std::size_t previous_region = region_index;
      // Aligns within the current region, starting no lower than the region's start, and moves to
      // the next region when the section does not fit. In region [0x1000, 0x1100) with address
      // 0x10F0, a 0x20-byte section would end at 0x1110, so it moves on. Earlier regions are never
      // revisited.
      while (true) {
        const auto aligned =
            align_address(std::max(address, (*regions)[region_index].first), alignment);
        if (!aligned) return std::unexpected(aligned.error());
        address = *aligned;
        if (size > 0xFFFFFFFFu) return link_error("section size exceeds address space");
        // address is promoted to 64 bits, so the sum cannot wrap; the region end is exclusive.
        if (address + size <= (*regions)[region_index].second) break;
        if (++region_index == regions->size()) {
          return link_error(fmt::format("retained section {} cannot fit executable regions",
                                        section.name.value_or("?")));
        }
        address = (*regions)[region_index].first;
      }

      // Within one region the alignment gap (and, before the first section, any gap after the
      // base) is part of the image; a jump to a later region is not.
      if (region_index == previous_region) {
        const auto grown =
            qel_support::checked_add<std::uint64_t>(layout.length, address - previous_address);
        if (!grown) return link_error("image size overflow");
        layout.length = *grown;
      }
      layout.placements.push_back(PlacedSection{
          .object_index = object_index,
          .section_index = section.index,
          .address = address,
          .offset = layout.length,
          .size = size,
      });
      const auto length = qel_support::checked_add<std::uint64_t>(layout.length, size);
      if (!length) return link_error("image size overflow");
      layout.length = *length;
      // The cast is lossless because sizes above 0xFFFFFFFF are refused inside the loop.
      const auto next =
          qel_support::checked_add<std::uint32_t>(address, static_cast<std::uint32_t>(size));
      if (!next) return link_error("image address overflow");
      address = *next;
    }
  }
  return layout;
}

// Searches linearly and returns the first matching record.
std::expected<const PlacedSection*, ElfError> placement(std::span<const PlacedSection> placements,
                                                        std::size_t object_index,
                                                        std::size_t section_index) {
  const auto found = std::ranges::find_if(placements, [&](const PlacedSection& placed) {
    return placed.object_index == object_index && placed.section_index == section_index;
  });
  if (found == placements.end()) return link_error("symbol refers to discarded section");
  return &*found;
}

std::expected<std::vector<std::uint8_t>, ElfError> build_image(std::span<const ElfObject> objects,
                                                               const Layout& layout) {
  const auto length = qel_support::narrow<std::size_t>(layout.length);
  if (!length) return link_error("image size overflow");
  // The buffer is zero-filled, so bss and alignment gaps stay zero. Every placement lies within
  // layout.length by construction.
  std::vector<std::uint8_t> image(*length, 0);
  for (const PlacedSection& placed : layout.placements) {
    const ElfObject& object = objects[placed.object_index];
    // contents() is not for NOBITS sections; their bytes stay zero.
    if (object.sections()[placed.section_index].type == SHT_NOBITS) continue;
    const auto contents = object.contents(placed.section_index);
    if (!contents) return std::unexpected(contents.error());
    // Both sizes are the inflated ones, so this check keeps the copy within the placed range.
    if (contents->size() != placed.size) return link_error("section data size mismatch");
    std::ranges::copy(*contents, image.begin() + static_cast<std::ptrdiff_t>(placed.offset));
  }
  return image;
}

// Placements at 0x1000 (offset 0, size 0x20) and 0x1020 (offset 0x20, size 0x10) merge into one
// 0x30-byte segment; a region jump breaks address continuity and starts a new one.
std::vector<LinkedSegment> build_segments(std::span<const PlacedSection> placements) {
  std::vector<LinkedSegment> segments;
  for (const PlacedSection& placed : placements) {
    if (!segments.empty()) {
      LinkedSegment& last = segments.back();
      // The 64-bit widening keeps address + size from wrapping at the top of the address space.
      if (std::uint64_t{last.address} + last.size == placed.address &&
          last.offset + last.size == placed.offset) {
        last.size += placed.size;
        continue;
      }
    }
    segments.push_back({placed.address, placed.offset, placed.size});
  }
  return segments;
}

}  // namespace qel_elf
