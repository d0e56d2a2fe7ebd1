// Free-region search on one tile: occupied ranges of the allocations live at the same time,
// clipped to the window and merged, leave gaps; the first gap that fits, from the bottom or
// from the top, gives the address.
#include "qel_compiler/memory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>
#include <vector>

namespace qel_compiler {
namespace {

struct Range {
  std::uint32_t start;
  std::uint32_t end;  // exclusive
};

[[nodiscard]] bool valid_request(std::uint32_t size, std::uint64_t live_from,
                                 std::uint64_t live_until, const MemoryConstraint& c) {
  return size != 0 && live_from < live_until && std::popcount(c.alignment) == 1 &&
         c.base < c.limit && size <= c.limit - c.base;
}

// Ranges of the window held by allocations on the tile whose lifetimes overlap the request's;
// the lifetime test compares bounds only, so even an empty lifetime inside the request blocks.
[[nodiscard]] std::vector<Range> occupied_ranges(std::span<const Allocation> allocations,
                                                 std::uint16_t tile, std::uint64_t live_from,
                                                 std::uint64_t live_until,
                                                 const MemoryConstraint& c) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  std::vector<Range> ranges;
  for (const Allocation& a : allocations) {
    if (a.tile != tile || !(live_from < a.live_until && a.live_from < live_until)) continue;
    const std::uint32_t end = a.size > kMax - a.address ? kMax : a.address + a.size;
    const Range clipped{std::max(a.address, c.base), std::min(end, c.limit)};
    if (clipped.start < clipped.end) ranges.push_back(clipped);
  }
  std::sort(ranges.begin(), ranges.end(), [](const Range& x, const Range& y) {
    return std::pair(x.start, x.end) < std::pair(y.start, y.end);
  });
  return ranges;
}

// Merges touching and overlapping ranges and returns the free gaps between them, ascending.
[[nodiscard]] std::vector<Range> free_gaps(const std::vector<Range>& sorted,
                                           const MemoryConstraint& c) {
  std::vector<Range> merged;
  for (const Range& r : sorted) {
    if (!merged.empty() && r.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, r.end);
    } else {
      merged.push_back(r);
    }
  }
  std::vector<Range> gaps;
  std::uint32_t cursor = c.base;
  for (const Range& r : merged) {
    if (cursor < r.start) gaps.push_back({cursor, r.start});
    cursor = std::max(cursor, r.end);
  }
  if (cursor < c.limit) gaps.push_back({cursor, c.limit});
  return gaps;
}

[[nodiscard]] std::optional<std::uint32_t> low_candidate(const std::vector<Range>& gaps,
                                                         std::uint32_t size,
                                                         std::uint32_t alignment) {
  for (const Range& gap : gaps) {
    // Raising the start can pass 2^32 only in a window that no tile has; such a gap never fits.
    const std::uint64_t candidate =
        (std::uint64_t{gap.start} + alignment - 1) / alignment * alignment;
    if (candidate + size <= gap.end) return static_cast<std::uint32_t>(candidate);
  }
  return std::nullopt;
}

[[nodiscard]] std::optional<std::uint32_t> high_candidate(const std::vector<Range>& gaps,
                                                          std::uint32_t size,
                                                          std::uint32_t alignment) {
  for (auto gap = gaps.rbegin(); gap != gaps.rend(); ++gap) {
    if (gap->end < size) continue;
    const std::uint32_t candidate = (gap->end - size) & ~(alignment - 1);
    if (candidate >= gap->start) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::uint32_t, CompileError> find_free_region(std::span<const Allocation> allocations,
                                                            std::uint16_t tile, std::uint32_t size,
                                                            std::uint64_t live_from,
                                                            std::uint64_t live_until,
                                                            const MemoryConstraint& constraint) {
  if (!valid_request(size, live_from, live_until, constraint)) {
    return std::unexpected(CompileError::memory("invalid allocation constraint"));
  }
  const std::vector<Range> gaps =
      free_gaps(occupied_ranges(allocations, tile, live_from, live_until, constraint), constraint);

  const std::optional<std::uint32_t> found = constraint.placement == MemoryPlacement::Low
                                                 ? low_candidate(gaps, size, constraint.alignment)
                                                 : high_candidate(gaps, size, constraint.alignment);
  if (found) return *found;

  std::uint64_t free_bytes = 0;
  std::uint32_t largest_gap = 0;
  for (const Range& gap : gaps) {
    free_bytes += gap.end - gap.start;
    largest_gap = std::max(largest_gap, gap.end - gap.start);
  }
  const std::uint64_t window = constraint.limit - constraint.base;
  const std::uint64_t occupied_bytes = window > free_bytes ? window - free_bytes : 0;
  return std::unexpected(CompileError::memory(fmt::format(
      "no {}-byte region for tile {} in 0x{:x}..0x{:x}: {} live bytes, {}-byte largest gap", size,
      tile, constraint.base, constraint.limit, occupied_bytes, largest_gap)));
}

}  // namespace qel_compiler
