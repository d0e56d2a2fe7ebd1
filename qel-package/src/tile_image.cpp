// Rebuilding one tile's memory image from its segments, for the loader.
#include "qel_package/application.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "qel_support/log.hpp"
#include "segment_check.hpp"

namespace qel_package {

Result<std::vector<std::uint8_t>> Application::tile_image(std::uint32_t physical_tile) const {
  const auto tile = std::ranges::find(tiles, physical_tile, &TileImage::physical_tile);
  if (tile == tiles.end()) {
    return std::unexpected(PackageError::invalid(fmt::format("unknown tile {}", physical_tile)));
  }
  if (tile->segments.empty()) {
    return std::unexpected(PackageError::invalid("tile has no loadable segments"));
  }
  // Callers should validate first, but a package that skipped validation must not make the
  // copies below read or write out of range, nor ask for an image beyond tile memory.
  for (const Segment& segment : tile->segments) {
    if (auto end = detail::check_segment(physical_tile, segment, blobs); !end) {
      return std::unexpected(end.error());
    }
  }

  // Empty segments count for the base too: the loader starts the image at the lowest address.
  const std::uint32_t load_base = std::ranges::min(tile->segments, {}, &Segment::address).address;
  std::uint32_t image_size = 0;
  for (const Segment& segment : tile->segments) {
    image_size = std::max(image_size, segment.address - load_base + segment.memory_size);
  }
  std::vector<std::uint8_t> image(image_size, 0);
  QEL_TRACE("qel_package", "reconstructing tile image", {"physical_tile", physical_tile},
            {"load_base", fmt::format("0x{:x}", load_base)}, {"image_bytes", image_size});

  for (const Segment& segment : tile->segments) {
    if (segment.file_size == 0) continue;
    const auto& bytes = blobs[segment.blob].bytes;
    std::memcpy(image.data() + (segment.address - load_base), bytes.data() + segment.blob_offset,
                segment.file_size);
  }
  return image;
}

}  // namespace qel_package
