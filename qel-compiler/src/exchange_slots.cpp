// Send groups and slot coloring of one exchange phase: transfers are validated, merged into
// send groups, colored (DSatur) so that no tile takes part in two groups of one color, and
// the color classes ordered so that every group's data is on its sender when its slot starts.
#include "qel_compiler/lowering.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

namespace qel_compiler {
namespace {

struct GroupKey {
  std::uint16_t source;
  TensorId tensor;
  std::uint32_t bytes;
  friend bool operator==(const GroupKey&, const GroupKey&) = default;
};

struct GroupKeyHash {
  std::size_t operator()(const GroupKey& k) const noexcept {
    return std::hash<std::uint64_t>{}((k.tensor.value * 0x9e3779b97f4a7c15u) ^
                                      (std::uint64_t{k.bytes} << 16) ^ k.source);
  }
};

// Every transfer tile must have a lowered program to land in; a tile outside the range would
// otherwise be read past the conflict lists, or its program silently dropped.
std::expected<void, CompileError> check_transfer_tiles(std::span<const Transfer> transfers,
                                                       std::uint64_t tile_count) {
  for (const Transfer& t : transfers) {
    for (const std::uint16_t tile : {t.source_tile, t.destination_tile}) {
      if (tile >= tile_count) {
        return std::unexpected(CompileError::graph(
            fmt::format("exchange transfer tile {} exceeds tile count {}", tile, tile_count)));
      }
    }
  }
  return {};
}

// Groups in order of first appearance; transfers that differ only in size form two groups.
std::vector<PendingGroup> group_transfers(std::span<const Transfer> transfers) {
  std::vector<PendingGroup> groups;
  std::unordered_map<GroupKey, std::size_t, GroupKeyHash> by_key;
  for (const Transfer& t : transfers) {
    const auto [slot, inserted] =
        by_key.try_emplace(GroupKey{t.source_tile, t.tensor, t.bytes}, groups.size());
    if (inserted) {
      groups.push_back(PendingGroup{t.source_tile, t.tensor, t.bytes, {t.destination_tile}});
    } else {
      groups[slot->second].destinations.push_back(t.destination_tile);
    }
  }
  for (PendingGroup& g : groups) {
    std::ranges::sort(g.destinations);
    const auto repeated = std::ranges::unique(g.destinations);
    g.destinations.erase(repeated.begin(), repeated.end());
  }
  return groups;
}

// Two groups conflict exactly when they share a tile in any role. Neighbour lists come out
// ascending and without repeats.
std::vector<std::vector<std::uint32_t>> conflict_graph(const std::vector<PendingGroup>& groups,
                                                       std::uint64_t tile_count) {
  std::vector<std::vector<std::uint32_t>> by_tile(tile_count);
  for (std::uint32_t g = 0; g < groups.size(); ++g) {
    by_tile[groups[g].source].push_back(g);
    for (const std::uint16_t d : groups[g].destinations) by_tile[d].push_back(g);
  }
  std::vector<std::vector<std::uint32_t>> adjacency(groups.size());
  for (const std::vector<std::uint32_t>& members : by_tile) {
    for (std::size_t a = 0; a < members.size(); ++a) {
      for (std::size_t b = a + 1; b < members.size(); ++b) {
        adjacency[members[a]].push_back(members[b]);
        adjacency[members[b]].push_back(members[a]);
      }
    }
  }
  for (std::vector<std::uint32_t>& neighbours : adjacency) {
    std::ranges::sort(neighbours);
    const auto repeated = std::ranges::unique(neighbours);
    neighbours.erase(repeated.begin(), repeated.end());
  }
  return adjacency;
}

// DSatur. The next group to color is the uncolored one with the most distinct neighbour
// colors, then the largest degree, the smaller source tile, the smaller tensor, and last the
// highest group index; it takes the smallest color none of its neighbours has.
std::vector<std::uint32_t> color_groups(const std::vector<PendingGroup>& groups,
                                        const std::vector<std::vector<std::uint32_t>>& adjacency) {
  const std::size_t n = groups.size();
  std::vector<std::vector<std::uint32_t>> saturation(n);  // ascending colors
  std::vector<std::uint32_t> colors(n);
  std::vector<bool> colored(n, false);

  // Ordered so that the group to pick next comes first.
  const auto rank = [&](std::uint32_t g) {
    return std::make_tuple(saturation[g].size(), adjacency[g].size(),
                           std::uint32_t{0xffff} - groups[g].source,
                           ~groups[g].tensor.value, g);
  };
  const auto picks_first = [&](std::uint32_t a, std::uint32_t b) { return rank(a) > rank(b); };
  std::set<std::uint32_t, decltype(picks_first)> uncolored(picks_first);
  for (std::uint32_t g = 0; g < n; ++g) uncolored.insert(g);

  while (!uncolored.empty()) {
    const std::uint32_t g = *uncolored.begin();
    uncolored.erase(uncolored.begin());
    std::uint32_t color = 0;
    for (const std::uint32_t used : saturation[g]) {  // ascending, so the first gap is free
      if (used != color) break;
      ++color;
    }
    colors[g] = color;
    colored[g] = true;
    for (const std::uint32_t neighbour : adjacency[g]) {
      if (colored[neighbour]) continue;
      std::vector<std::uint32_t>& seen = saturation[neighbour];
      const auto at = std::ranges::lower_bound(seen, color);
      if (at != seen.end() && *at == color) continue;
      // The neighbour's rank changes: take it out under its old key first.
      uncolored.erase(neighbour);
      seen.insert(at, color);
      uncolored.insert(neighbour);
    }
  }
  return colors;
}

}  // namespace

std::expected<void, CompileError> validate_transfers(std::span<const Transfer> transfers) {
  std::unordered_set<TensorOnTile, TensorOnTileHash> received;
  for (const Transfer& t : transfers) {
    if (t.source_tile == t.destination_tile || t.bytes == 0) {
      return std::unexpected(CompileError::graph("invalid exchange transfer"));
    }
    if (!received.insert(TensorOnTile{t.tensor, t.destination_tile}).second) {
      return std::unexpected(
          CompileError::graph("multiple sends target one tensor region in an epoch"));
    }
  }
  return {};
}

bool location_available(const AvailabilitySet& set, TensorId tensor, std::uint16_t tile,
                        const AllocationIndex& index) {
  if (set.contains(TensorOnTile{tensor, tile})) return true;
  for (const Allocation& a : index.at(tensor, tile)) {
    if (a.kind.has_home_address()) return true;
  }
  return false;
}

std::expected<ExchangeSlots, CompileError> plan_exchange_slots(
    std::uint64_t phase, std::span<const Transfer> transfers, std::uint64_t tile_count,
    const AvailabilitySet& available_staging, const AllocationIndex& index) {
  if (auto valid = validate_transfers(transfers); !valid) return std::unexpected(valid.error());
  if (auto in_range = check_transfer_tiles(transfers, tile_count); !in_range) {
    return std::unexpected(in_range.error());
  }
  const std::vector<PendingGroup> groups = group_transfers(transfers);
  const std::vector<std::uint32_t> colors = color_groups(groups, conflict_graph(groups, tile_count));

  const std::uint32_t color_count =
      colors.empty() ? 0 : *std::ranges::max_element(colors) + 1;
  std::vector<ExchangeSlot> by_color(color_count);
  for (std::size_t g = 0; g < groups.size(); ++g) by_color[colors[g]].push_back(groups[g]);

  ExchangeSlots out{{}, available_staging};
  AvailabilitySet available = available_staging;
  const auto ready = [&](const PendingGroup& g) {
    return location_available(available, g.tensor, g.source, index);
  };
  std::vector<ExchangeSlot> remaining = std::move(by_color);
  while (!remaining.empty()) {
    const auto next = std::ranges::find_if(
        remaining, [&](const ExchangeSlot& slot) { return std::ranges::all_of(slot, ready); });
    if (next == remaining.end()) {
      std::string blocked;
      for (const ExchangeSlot& slot : remaining) {
        for (const PendingGroup& g : slot) {
          if (ready(g)) continue;
          if (!blocked.empty()) blocked += ", ";
          blocked += fmt::format("tensor {} on tile {}", g.tensor, g.source);
        }
      }
      return std::unexpected(CompileError::graph(fmt::format(
          "exchange phase {} staging dependencies contain a cycle or missing source: {}", phase,
          blocked)));
    }
    for (const PendingGroup& g : *next) {
      for (const std::uint16_t d : g.destinations) available.insert(TensorOnTile{g.tensor, d});
    }
    out.slots.push_back(std::move(*next));
    remaining.erase(next);
  }
  return out;
}

}  // namespace qel_compiler
