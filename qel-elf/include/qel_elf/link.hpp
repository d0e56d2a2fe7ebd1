// The tile image linker: keeps the sections of relocatable tile objects that the entry and the
// retained symbols reach, places them into the allowed tile address ranges, applies the tile
// relocations and returns one dense, loadable image with its segments and symbol addresses.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qel_elf/error.hpp"

namespace qel_elf {

struct LinkOptions {
  // Base of the single region (image_base, 0xffffffff) used when `regions` is empty.
  std::uint32_t image_base = 0;
  // Allowed half-open ranges [start, end), in any order; callers pass disjoint ranges.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> regions;
  std::string entry_symbol;
  std::vector<std::string> retained_symbols;
  // Added to the symbol table last, replacing object symbols of the same name.
  std::unordered_map<std::string, std::uint32_t> externals;
};

// A run of image bytes that loads at one tile address.
struct LinkedSegment {
  std::uint32_t address = 0;
  std::uint64_t offset = 0;  // index of the run's first byte in LinkedImage::bytes
  std::uint64_t size = 0;

  friend bool operator==(const LinkedSegment&, const LinkedSegment&) = default;
};

struct LinkedImage {
  std::uint32_t base = 0;  // start of the lowest region; origin of base-relative relocations
  std::uint32_t entry = 0;
  // Dense: alignment gaps inside a region are zero bytes; a later region's first section
  // follows the previous section directly.
  std::vector<std::uint8_t> bytes;
  std::vector<LinkedSegment> segments;  // in placement order
  std::map<std::string, std::uint32_t> symbols;
};

// Links `objects` (whole ELF object files; their order decides placement and which duplicate
// is reported). Failures of the linker are ElfError::Link, of the ELF reader ElfError::Object.
[[nodiscard]] std::expected<LinkedImage, ElfError> link(
    std::span<const std::vector<std::uint8_t>> objects, const LinkOptions& options);

}  // namespace qel_elf
