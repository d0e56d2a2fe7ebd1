// Where packaging may put things in one tile's memory: the free 16 KiB code elements below the
// executable limit, first-fit bases for code and data reservations, and largest-first, best-fit
// packing of static objects into the gaps left between allocations and the fixed areas.
//
// Every routine starts from the fixed reserved ranges (the entry area, the low runtime area,
// the exchange plan area up to `runtime_end`, and for code and by default for data objects the
// interleaved range), adds the caller's ranges and sorts them. All ranges are half-open.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string_view>
#include <vector>

#include "qel_runtime/address.hpp"
#include "qel_runtime/error.hpp"

namespace qel_compiler {
struct Allocation;
}

namespace qel_runtime {

// Every packed object starts on this boundary.
inline constexpr std::uint32_t kStaticObjectAlignment = 8;

// Provisional start address of an object → the address where it was placed.
using RelocationMap = std::map<std::uint32_t, std::uint32_t>;

struct PackedObjects {
  RelocationMap relocations;
  std::vector<AddressRange> occupied;  // sorted; touching placements merged
};

struct PackedExecutableObjects {
  RelocationMap relocations;
  std::vector<AddressRange> occupied;  // sorted; touching placements merged
  std::vector<AddressRange> elements;  // `occupied` widened to whole 16 KiB elements, merged
};

// (address, address + size) of one compiler allocation, whatever its lifetime and kind.
[[nodiscard]] Result<AddressRange> allocation_range(const qel_compiler::Allocation& allocation);

// The free whole elements below the executable limit, in address order: every reserved range is
// widened to elements first, so a 16-byte allocation costs code the element around it.
[[nodiscard]] std::vector<AddressRange> executable_regions_for_tile(
    std::span<const AddressRange> allocation_ranges, std::uint32_t runtime_end,
    std::span<const AddressRange> additional_reserved);

// Start of the first executable region (in address order) that holds `required_size` bytes
// rounded up to whole elements.
[[nodiscard]] Result<std::uint32_t> executable_region_base_for_tile(
    std::span<const AddressRange> allocation_ranges, std::uint16_t tile, std::uint32_t runtime_end,
    std::uint32_t required_size, std::span<const AddressRange> additional_reserved);

// First address at `alignment` (a power of two) from the bottom of tile memory where
// `required_size` bytes of data fit; the interleaved range counts as free here.
[[nodiscard]] Result<std::uint32_t> data_region_base_for_tile(
    std::span<const AddressRange> allocation_ranges, std::uint16_t tile, std::uint32_t runtime_end,
    std::uint32_t required_size, std::uint32_t alignment,
    std::span<const AddressRange> additional_reserved);

// Packs data objects into the gaps of the whole tile memory; the interleaved range is left
// alone unless `allow_interleaved`.
[[nodiscard]] Result<PackedObjects> pack_data_objects_for_tile(
    std::span<const AddressRange> allocation_ranges, std::uint16_t tile, std::uint32_t runtime_end,
    std::span<const AddressRange> objects, bool allow_interleaved,
    std::span<const AddressRange> additional_reserved);

// Packs objects that hold code into the free executable regions, then into
// `additional_available` (room the caller has already reserved for code, such as the unused
// tail of a reservation), and reports the elements the placements touch.
[[nodiscard]] Result<PackedExecutableObjects> pack_executable_objects_for_tile(
    std::span<const AddressRange> allocation_ranges, std::uint16_t tile, std::uint32_t runtime_end,
    std::span<const AddressRange> objects, std::span<const AddressRange> additional_reserved,
    std::span<const AddressRange> additional_available);

// Places the objects, largest first, each into the gap it leaves the least room in (the first
// such gap on a tie), at 8-byte alignment; `description` names the kind of object in the
// failure message. Objects of equal size keep their order.
[[nodiscard]] Result<PackedObjects> pack_objects_in_gaps(std::uint16_t tile,
                                                         std::span<const AddressRange> objects,
                                                         std::vector<AddressRange> gaps,
                                                         std::string_view description);

}  // namespace qel_runtime
