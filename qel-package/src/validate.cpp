// Package validation: tile memory, blobs, bindings and the host exchange protocol must agree.
// Checks run in a fixed order and the first failure is reported.
#include "qel_package/application.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "qel_support/checked.hpp"
#include "qel_support/tile_memory_map.hpp"
#include "segment_check.hpp"

namespace qel_package {

namespace tile_memory = qel_support::tile_memory;

namespace detail {

// Computes the exclusive end, then requires the range to lie within tile memory, no more file
// bytes than memory bytes, a blob index inside the list and the file bytes inside that blob. The
// blob checks run even when file_size is 0, so an empty segment still needs a real blob index.
Result<std::uint32_t> check_segment(std::uint32_t physical_tile, const Segment& segment,
                                    const std::vector<Blob>& blobs) {
  // The sum is checked before any bound is compared: address 0xfffffff0 with memory size 0x20
  // would otherwise wrap to 0x10 and slip under the upper bound.
  const auto end = qel_support::checked_add(segment.address, segment.memory_size);
  if (!end) return std::unexpected(PackageError::invalid("segment address overflow"));
  const auto invalid = [&] {
    return std::unexpected(
        PackageError::invalid(fmt::format("invalid segment on tile {}", physical_tile)));
  };
  // The end is exclusive, so a segment ending exactly at kEnd passes.
  if (segment.address < tile_memory::kBase || *end > tile_memory::kEnd ||
      segment.file_size > segment.memory_size) {
    return invalid();
  }
  if (segment.blob >= blobs.size()) return invalid();
  // The sum is taken as std::uint64_t and compared with the blob's byte count; an offset equal to
  // the blob's size still passes when file_size is 0.
  const auto blob_end =
      qel_support::checked_add<std::uint64_t>(segment.blob_offset, segment.file_size);
  if (!blob_end || *blob_end > blobs[segment.blob].bytes.size()) return invalid();
  return *end;
}

}  // namespace detail

namespace {

std::unexpected<PackageError> invalid(std::string text) {
  return std::unexpected(PackageError::invalid(std::move(text)));
}

// Each offset must be a multiple of 4 and appear once: with offsets 0, 4, 4 the second 4 fails,
// and 6 fails as unaligned. An empty list passes.
Result<void> check_config_writes(const std::vector<DeviceConfigWrite>& writes) {
  std::unordered_set<std::uint32_t> offsets;
  for (const DeviceConfigWrite& write : writes) {
    if (write.offset % 4 != 0 || !offsets.insert(write.offset).second) {
      return invalid("unaligned or duplicate device configuration write");
    }
  }
  return {};
}

// Validates every segment, then sorts the non-empty ones as half-open ranges by start;
// 0x4c000..0x4c100 and 0x4c100..0x4c200 touch without overlapping, while a second range starting
// at 0x4c0ff is reported.
Result<void> check_tile(const TileImage& tile, const std::vector<Blob>& blobs) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  ranges.reserve(tile.segments.size());
  for (const Segment& segment : tile.segments) {
    const auto end = detail::check_segment(tile.physical_tile, segment, blobs);
    if (!end) return std::unexpected(end.error());
    // An empty segment occupies nothing, wherever it lies.
    if (segment.memory_size != 0) ranges.emplace_back(segment.address, *end);
  }
  // Sorted non-empty ranges overlap somewhere exactly when some neighbours do.
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    const auto& [first_start, first_end] = ranges[i - 1];
    const auto& [second_start, second_end] = ranges[i];
    if (second_start < first_end) {
      return invalid(
          fmt::format("overlapping segments on tile {}: 0x{:x}..0x{:x} and 0x{:x}..0x{:x}",
                      tile.physical_tile, first_start, first_end, second_start, second_end));
    }
  }
  return {};
}

// Sizes above UINT32_MAX are rejected first so the cast below cannot drop high bits; each slice
// must then name a tile already recorded by validate and lie within tile memory. A binding with no
// slices passes.
Result<void> check_binding(const Binding& binding,
                           const std::unordered_set<std::uint32_t>& known_tiles) {
  for (const RegionSlice& slice : binding.slices) {
    if (slice.size > UINT32_MAX) {
      return invalid(fmt::format("binding {} slice is too large", binding.name));
    }
    const auto end =
        qel_support::checked_add(slice.tile_address, static_cast<std::uint32_t>(slice.size));
    if (!end) return invalid("binding address overflow");
    if (!known_tiles.contains(slice.tile) || slice.tile_address < tile_memory::kBase ||
        *end > tile_memory::kEnd) {
      return invalid(fmt::format("binding {} references invalid tile memory", binding.name));
    }
  }
  return {};
}

// Page indices must be unique; each attach_order entry must name a page, though repeats there are
// not rejected. The 4-byte command word and every call slice must fit in their pages: in a
// 4096-byte page, offset 4092 fits and 4093 fails.
Result<void> check_host_exchange(const HostExchange& exchange) {
  std::unordered_map<std::uint32_t, std::uint64_t> page_sizes;
  for (const HostPage& page : exchange.pages) {
    if (!page_sizes.emplace(page.index, page.size).second)
      return invalid("invalid host page table");
  }
  for (const std::uint32_t index : exchange.attach_order) {
    if (!page_sizes.contains(index)) return invalid("invalid host page table");
  }

  // Without calls the command word is never written, so where it would lie does not matter.
  if (!exchange.calls.empty()) {
    const auto page = page_sizes.find(exchange.command_page);
    const auto word_end = qel_support::checked_add<std::uint64_t>(exchange.command_offset, 4);
    if (page == page_sizes.end() || !word_end || *word_end > page->second) {
      return invalid("invalid host startup protocol");
    }
  }

  for (const HostCall& call : exchange.calls) {
    if (call.invocations == 0) {
      return invalid(fmt::format("host call {} has no invocations", call.name));
    }
    // Inputs and outputs get the same checks, walked through pointers to both lists.
    for (const auto* slices : {&call.inputs, &call.outputs}) {
      for (const HostSlice& slice : *slices) {
        const auto page = page_sizes.find(slice.page);
        if (page == page_sizes.end()) {
          return invalid(fmt::format("host call {} references missing page", call.name));
        }
        const auto end = qel_support::checked_add(slice.page_offset, slice.size);
        if (!end || *end > page->second) {
          return invalid(fmt::format("host call {} exceeds page bounds", call.name));
        }
      }
    }
  }
  return {};
}

}  // namespace

// Checks run in the order tiles, configuration writes, tile images, bindings, host exchange, and
// the first failure is returned. known_tiles is filled before any binding is checked, because
// check_binding looks tiles up in it.
Result<void> Application::validate() const {
  if (tiles.empty()) return invalid("application has no tiles");
  if (auto ok = check_config_writes(device_config_writes); !ok) return ok;

  std::unordered_set<std::uint32_t> known_tiles;
  for (const TileImage& tile : tiles) {
    if (!known_tiles.insert(tile.physical_tile).second) {
      return invalid(fmt::format("duplicate physical tile {}", tile.physical_tile));
    }
    if (auto ok = check_tile(tile, blobs); !ok) return ok;
  }

  // Names are views into the bindings, which outlive this set; one set spans inputs, outputs and
  // weights, so a name may appear only once across all three.
  std::unordered_set<std::string_view> names;
  for (const auto* bindings : {&inputs, &outputs, &weights}) {
    for (const Binding& binding : *bindings) {
      if (binding.name.empty() || !names.insert(binding.name).second) {
        return invalid(fmt::format("empty or duplicate binding {}", binding.name));
      }
      if (auto ok = check_binding(binding, known_tiles); !ok) return ok;
    }
  }

  return check_host_exchange(host_exchange);
}

}  // namespace qel_package
