// Free regions of one tile's memory and the packing of static objects into them: each routine
// sorts its reserved ranges once and walks them with a cursor from the bottom of memory.
#include "tile_memory_regions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "qel_compiler/schedule.hpp"
#include "qel_runtime/address.hpp"
#include "qel_support/checked.hpp"
#include "qel_support/tile_memory_map.hpp"

namespace qel_runtime {
namespace {

namespace memory = qel_support::tile_memory;
using qel_support::checked_add;
using qel_support::checked_align_up;

// Reserved in every routine below: the entry area from the bottom of memory, and the low runtime
// area.
constexpr AddressRange kEntryArea{memory::kBase, memory::kEntryAreaEnd};
constexpr AddressRange kLowRuntimeArea{memory::kLowRuntimeBase, memory::kLowRuntimeEnd};
// Reserved for executable regions always, and for data packing only when interleaved placement is
// not allowed; data_region_base_for_tile never reserves it.
constexpr AddressRange kInterleavedRange{memory::kInterleavedBase, memory::kInterleavedEnd};
constexpr std::uint32_t kElement = memory::kExecutableElement;
// A power of two, so masking with ~(kElement - 1) rounds down to an element start and align-up
// stays exact.
static_assert(kElement != 0 && (kElement & (kElement - 1)) == 0);
constexpr std::uint32_t kUint32Max = std::numeric_limits<std::uint32_t>::max();

// The exchange plan area; empty when the plans end at or below its start.
AddressRange plan_area(std::uint32_t runtime_end) {
  // For example, a runtime end below kPlanAreaBase gives the empty range [kPlanAreaBase,
  // kPlanAreaBase).
  return {memory::kPlanAreaBase, std::max(runtime_end, memory::kPlanAreaBase)};
}

// `fixed`, then the allocation ranges, then the additional ones, sorted.
std::vector<AddressRange> sorted_reserved(std::vector<AddressRange> fixed,
                                          std::span<const AddressRange> allocation_ranges,
                                          std::span<const AddressRange> additional_reserved) {
  // Overlaps are not merged here; each walk skips them by keeping its cursor at the largest end it
  // has seen.
  std::vector<AddressRange> out = std::move(fixed);
  out.reserve(out.size() + allocation_ranges.size() + additional_reserved.size());
  out.insert(out.end(), allocation_ranges.begin(), allocation_ranges.end());
  out.insert(out.end(), additional_reserved.begin(), additional_reserved.end());
  std::sort(out.begin(), out.end());
  return out;
}

// Sorts `ranges` and merges those that overlap or touch.
std::vector<AddressRange> merged(std::vector<AddressRange> ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<AddressRange> out;
  out.reserve(ranges.size());
  for (const auto& range : ranges) {
    if (!out.empty() && range.start <= out.back().end) {
      out.back().end = std::max(out.back().end, range.end);
    } else {
      out.push_back(range);
    }
  }
  return out;
}

// The start of the element that holds `address`; rounding down cannot leave 32 bits.
constexpr std::uint32_t element_start(std::uint32_t address) { return address & ~(kElement - 1); }

// A cursor that cannot be rounded up any further has run past every address.
std::uint32_t aligned_or_past_end(std::uint32_t cursor, std::uint32_t alignment) {
  // A cursor saturated at the maximum compares as past every range end and every region limit,
  // which ends the walks below.
  return checked_align_up(cursor, alignment).value_or(kUint32Max);
}

// The range grown to whole elements. Only the part below the executable limit matters to code,
// and clipping there first keeps the rounding of an end near 2^32 from wrapping to 0.
AddressRange widened_to_elements(const AddressRange& range) {
  return {element_start(range.start),
          aligned_or_past_end(std::min(range.end, memory::kExecutableEnd), kElement)};
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  // Used for free-byte totals in error messages, where a capped count is acceptable.
  return checked_add(a, b).value_or(kUint32Max);
}

Result<std::uint32_t> memory_end() {
  // Fails when the tile's memory would end beyond 32-bit addresses.
  const auto end = checked_add(memory::kBase, memory::kSize);
  if (!end) return fail("tile memory range overflow");
  return *end;
}

// What a failure reports of the room that was left.
struct FreeSpace {
  std::uint64_t free_bytes = 0;
  std::uint32_t largest_gap = 0;
};

FreeSpace free_space(std::span<const AddressRange> gaps) {
  FreeSpace out;
  for (const auto& gap : gaps) {
    // Summed in 64 bits so that many gaps cannot overflow the total.
    out.free_bytes += gap.length();
    out.largest_gap = std::max(out.largest_gap, gap.length());
  }
  return out;
}

bool is_power_of_two(std::uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

}  // namespace

// A half-open range [address, address + size); a sum past 32 bits fails.
Result<AddressRange> allocation_range(const qel_compiler::Allocation& allocation) {
  const auto end = checked_add(allocation.address, allocation.size);
  if (!end) return fail("allocation address overflow");
  return AddressRange{allocation.address, *end};
}

std::vector<AddressRange> executable_regions_for_tile(
    std::span<const AddressRange> allocation_ranges, std::uint32_t runtime_end,
    std::span<const AddressRange> additional_reserved) {
  // Unlike the data routines, the interleaved range is reserved here, and every reserved range is
  // widened to whole elements.
  auto reserved =
      sorted_reserved({kEntryArea, kLowRuntimeArea, kInterleavedRange, plan_area(runtime_end)},
                      allocation_ranges, additional_reserved);
  for (auto& range : reserved) range = widened_to_elements(range);
  // Sorted again because widening changes ends and can change the order of ranges that share a
  // start element.
  std::sort(reserved.begin(), reserved.end());

  std::vector<AddressRange> regions;
  // Regions start only at element boundaries, beginning with the first one at or after the entry
  // area's end.
  std::uint32_t cursor = aligned_or_past_end(kEntryArea.end, kElement);
  for (const auto& [start, end] : reserved) {
    // Ranges wholly below the cursor, or starting at or past the executable limit, leave no gap.
    if (end <= cursor || start >= memory::kExecutableEnd) continue;
    // The gap before a reserved range is a region, clipped to the executable limit; since widened
    // starts are element starts, region ends fall on element boundaries.
    if (cursor < start) regions.push_back({cursor, std::min(start, memory::kExecutableEnd)});
    // Taking the maximum keeps a range nested inside an earlier one from moving the cursor back.
    cursor = aligned_or_past_end(std::max(cursor, end), kElement);
  }
  // Whatever lies between the last reserved range and the executable limit.
  if (cursor < memory::kExecutableEnd) regions.push_back({cursor, memory::kExecutableEnd});
  return regions;
}

// First fit: the lowest region that holds the size rounded up to whole elements; region starts are
// element-aligned, so the returned base is too.
Result<std::uint32_t> executable_region_base_for_tile(
    std::span<const AddressRange> allocation_ranges, std::uint16_t tile, std::uint32_t runtime_end,
    std::uint32_t required_size, std::span<const AddressRange> additional_reserved) {
  const auto regions =
      executable_regions_for_tile(allocation_ranges, runtime_end, additional_reserved);
  // In 64 bits: a size within an element of 2^32 still names what it asked for.
  const std::uint64_t required =
      (std::uint64_t{required_size} + kElement - 1) & ~std::uint64_t{kElement - 1};
  for (const auto& region : regions) {
    if (region.length() >= required) return region.start;
  }
  const auto [free_bytes, largest_gap] = free_space(regions);
  return fail(fmt::format(
      "no tile {} tile-memory interval can hold {} bytes of executable code: {} executable bytes "
      "free, {}-byte largest gap",
      tile, required, free_bytes, largest_gap));
}

Result<std::uint32_t> data_region_base_for_tile(std::span<const AddressRange> allocation_ranges,
                                                std::uint16_t tile, std::uint32_t runtime_end,
                                                std::uint32_t required_size,
                                                std::uint32_t alignment,
                                                std::span<const AddressRange> additional_reserved) {
  // A zero size or an alignment that is not a power of two fails before any search.
  if (required_size == 0 || !is_power_of_two(alignment)) {
    return fail("data region size must be nonzero and alignment must be a power of two");
  }
  const auto end_of_memory = memory_end();
  if (!end_of_memory) return std::unexpected(end_of_memory.error());
  const auto reserved = sorted_reserved({kEntryArea, kLowRuntimeArea, plan_area(runtime_end)},
                                        allocation_ranges, additional_reserved);

  // The cursor is rounded up to `alignment` wherever it moves, so any base this returns is
  // aligned.
  std::uint32_t cursor = aligned_or_past_end(memory::kBase, alignment);
  std::uint32_t free_bytes = 0;
  std::uint32_t largest_gap = 0;
  const auto count_gap = [&](std::uint32_t gap) {
    free_bytes = saturating_add(free_bytes, gap);
    largest_gap = std::max(largest_gap, gap);
  };
  for (const auto& [start, end] : reserved) {
    if (end <= cursor || start >= *end_of_memory) continue;
    // The gap counts toward the error totals even when the request fits in it.
    count_gap(start > cursor ? start - cursor : 0);
    const auto candidate_end = checked_add(cursor, required_size);
    if (!candidate_end) return fail("data region address overflow");
    // Ends are exclusive, so an object may end exactly at the next reserved start; a cursor of
    // 0x1000 with 0x100 bytes fits below a range at 0x1100.
    if (*candidate_end <= start) return cursor;
    cursor = aligned_or_past_end(std::max(cursor, end), alignment);
  }
  // The room between the last reserved range and the end of memory is counted and tried last.
  count_gap(*end_of_memory > cursor ? *end_of_memory - cursor : 0);
  const auto candidate_end = checked_add(cursor, required_size);
  if (candidate_end && *candidate_end <= *end_of_memory) return cursor;
  return fail(fmt::format(
      "no tile-memory interval can hold {} bytes of static data on tile {}: {} free bytes, "
      "{}-byte largest gap",
      required_size, tile, free_bytes, largest_gap));
}

Result<PackedObjects> pack_data_objects_for_tile(
    std::span<const AddressRange> allocation_ranges, std::uint16_t tile, std::uint32_t runtime_end,
    std::span<const AddressRange> objects, bool allow_interleaved,
    std::span<const AddressRange> additional_reserved) {
  const auto end_of_memory = memory_end();
  if (!end_of_memory) return std::unexpected(end_of_memory.error());
  // The plan area is reserved, so data objects never land in the exchange plans.
  std::vector<AddressRange> fixed{kEntryArea, kLowRuntimeArea, plan_area(runtime_end)};
  if (!allow_interleaved) fixed.push_back(kInterleavedRange);
  const auto reserved = sorted_reserved(std::move(fixed), allocation_ranges, additional_reserved);

  std::vector<AddressRange> gaps;
  std::uint32_t cursor = memory::kBase;
  for (const auto& [start, end] : reserved) {
    if (end <= cursor || start >= *end_of_memory) continue;
    // Only each gap's start is aligned to kStaticObjectAlignment; the cursor keeps the raw
    // reserved end so later ranges are compared against it exactly.
    const std::uint32_t gap_start = aligned_or_past_end(cursor, kStaticObjectAlignment);
    if (gap_start < start) gaps.push_back({gap_start, start});
    cursor = std::max(cursor, end);
  }
  const std::uint32_t gap_start = aligned_or_past_end(cursor, kStaticObjectAlignment);
  if (gap_start < *end_of_memory) gaps.push_back({gap_start, *end_of_memory});
  return pack_objects_in_gaps(tile, objects, std::move(gaps), "static data");
}

Result<PackedExecutableObjects> pack_executable_objects_for_tile(
    std::span<const AddressRange> allocation_ranges, std::uint16_t tile, std::uint32_t runtime_end,
    std::span<const AddressRange> objects, std::span<const AddressRange> additional_reserved,
    std::span<const AddressRange> additional_available) {
  auto gaps = executable_regions_for_tile(allocation_ranges, runtime_end, additional_reserved);
  // Extra available ranges go after the computed regions, so when best fit ties they lose to an
  // executable region.
  gaps.insert(gaps.end(), additional_available.begin(), additional_available.end());
  auto packed = pack_objects_in_gaps(tile, objects, std::move(gaps), "static executable");
  if (!packed) return std::unexpected(packed.error());

  // Each occupied range is widened to whole elements and merged, so objects sharing an element
  // report it once.
  std::vector<AddressRange> elements;
  elements.reserve(packed->occupied.size());
  for (const auto& range : packed->occupied) {
    elements.push_back({element_start(range.start), aligned_or_past_end(range.end, kElement)});
  }
  return PackedExecutableObjects{.relocations = std::move(packed->relocations),
                                 .occupied = std::move(packed->occupied),
                                 .elements = merged(std::move(elements))};
}

// Objects are placed largest first, each into the gap that leaves the least room after its aligned
// end; for example, with aligned gaps [0x100, 0x140) and [0x200, 0x300), a 0x30-byte object leaves
// 0x10 in the first and 0xD0 in the second and goes to the first. Relocations are keyed by each
// object's original start.
Result<PackedObjects> pack_objects_in_gaps(std::uint16_t tile,
                                           std::span<const AddressRange> objects,
                                           std::vector<AddressRange> gaps,
                                           std::string_view description) {
  // Largest first; a stable order among equal sizes keeps packages reproducible.
  std::vector<const AddressRange*> order;
  order.reserve(objects.size());
  for (const auto& object : objects) order.push_back(&object);
  std::stable_sort(order.begin(), order.end(), [](const AddressRange* a, const AddressRange* b) {
    return a->length() > b->length();
  });

  PackedObjects out;
  std::vector<AddressRange> placed;
  placed.reserve(objects.size());
  for (const AddressRange* object : order) {
    const std::uint32_t size = object->length();
    std::optional<std::size_t> best;
    std::uint32_t best_address = 0;
    std::uint32_t best_slack = 0;
    for (std::size_t i = 0; i < gaps.size(); ++i) {
      const auto address = checked_align_up(gaps[i].start, kStaticObjectAlignment);
      // An alignment or end past 32 bits leaves no optional, and the gap is skipped.
      const auto object_end = address ? checked_add(*address, size) : std::nullopt;
      if (!object_end || *object_end > gaps[i].end) continue;
      const std::uint32_t slack = gaps[i].end - *object_end;
      // Strict comparison: between gaps with equal slack, the earlier one in the list wins.
      if (!best || slack < best_slack) {
        best = i;
        best_address = *address;
        best_slack = slack;
      }
    }
    if (!best) {
      const auto [free_bytes, largest_gap] = free_space(gaps);
      return fail(fmt::format(
          "no tile-memory gap can hold a {}-byte {} object on tile {}: {} free bytes, {}-byte "
          "largest gap",
          size, description, tile, free_bytes, largest_gap));
    }
    // The alignment padding before the object is given up with the rest of the gap's front.
    gaps[*best].start = best_address + size;
    out.relocations[object->start] = best_address;
    // An empty object occupies nothing, not even the element around it.
    if (size != 0) placed.push_back({best_address, best_address + size});
  }
  // Merged so that adjacent objects report a single occupied range.
  out.occupied = merged(std::move(placed));
  return out;
}

}  // namespace qel_runtime
