// Send groups and slot coloring of one exchange phase: transfers are validated, merged into
// send groups, colored (DSatur) so that no tile takes part in two groups of one color, and
// the color classes ordered so that every group's data is on its sender when its slot starts.
#include "qel_compiler/lowering.hpp"

#include <algorithm>
#include <numeric>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>

namespace qel_compiler {
namespace {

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

// The transfer positions ordered by one of their tiles, positions ascending within a tile: a
// counting sort, so a phase of thousands of transfers costs two passes.
template <typename TileOf>
std::vector<std::uint32_t> order_by_tile(std::span<const Transfer> transfers, TileOf tile_of) {
  std::uint32_t largest = 0;
  for (const Transfer& t : transfers) largest = std::max<std::uint32_t>(largest, tile_of(t));
  std::vector<std::uint32_t> start(largest + 2, 0);
  for (const Transfer& t : transfers) ++start[tile_of(t) + 1];
  std::partial_sum(start.begin(), start.end(), start.begin());
  std::vector<std::uint32_t> order(transfers.size());
  for (std::uint32_t i = 0; i < transfers.size(); ++i) order[start[tile_of(transfers[i])]++] = i;
  return order;
}

// Calls `visit(first, last)` for every run of positions in `order` whose transfers agree on
// `same`.
template <typename Same, typename Visit>
void for_each_run(std::vector<std::uint32_t>& order, Same same, Visit visit) {
  for (auto first = order.begin(); first != order.end();) {
    auto last =
        std::find_if_not(first + 1, order.end(), [&](std::uint32_t i) { return same(*first, i); });
    visit(first, last);
    first = last;
  }
}

// Groups in order of first appearance; transfers that differ only in size form two groups.
std::vector<PendingGroup> group_transfers(std::span<const Transfer> transfers) {
  std::vector<std::uint32_t> order =
      order_by_tile(transfers, [](const Transfer& t) { return t.source_tile; });
  const auto key = [&](std::uint32_t i) {
    return std::make_pair(transfers[i].tensor.value, transfers[i].bytes);
  };
  const auto same_source = [&](std::uint32_t a, std::uint32_t b) {
    return transfers[a].source_tile == transfers[b].source_tile;
  };
  // Within one source, stably by tensor and size, so each group's run starts at its first
  // appearance.
  for_each_run(order, same_source, [&](auto first, auto last) {
    std::stable_sort(first, last,
                     [&](std::uint32_t a, std::uint32_t b) { return key(a) < key(b); });
  });

  struct Run {
    std::uint32_t first_appearance;
    PendingGroup group;
  };
  std::vector<Run> runs;
  const auto same_group = [&](std::uint32_t a, std::uint32_t b) {
    return same_source(a, b) && key(a) == key(b);
  };
  for_each_run(order, same_group, [&](auto first, auto last) {
    const Transfer& t = transfers[*first];
    Run& run = runs.emplace_back(Run{*first, PendingGroup{t.source_tile, t.tensor, t.bytes, {}}});
    std::vector<std::uint16_t>& d = run.group.destinations;
    d.reserve(static_cast<std::size_t>(last - first));
    for (auto i = first; i != last; ++i) d.push_back(transfers[*i].destination_tile);
    std::ranges::sort(d);
    d.erase(std::ranges::unique(d).begin(), d.end());
  });
  std::ranges::sort(runs, {}, &Run::first_appearance);

  std::vector<PendingGroup> groups;
  groups.reserve(runs.size());
  for (Run& run : runs) groups.push_back(std::move(run.group));
  return groups;
}

// Two groups conflict exactly when they share a tile in any role. Neighbour lists come out
// ascending and without repeats.
std::vector<std::vector<std::uint32_t>> conflict_graph(const std::vector<PendingGroup>& groups,
                                                       std::uint64_t tile_count) {
  // The groups of every tile, in group order, as one array cut by tile (tile t's groups are
  // members[begin[t]..begin[t + 1]]).
  std::vector<std::uint32_t> begin(tile_count + 1, 0);
  for (const PendingGroup& g : groups) {
    ++begin[g.source + 1];
    for (const std::uint16_t d : g.destinations) ++begin[d + 1];
  }
  std::partial_sum(begin.begin(), begin.end(), begin.begin());
  std::vector<std::uint32_t> members(begin.back());
  std::vector<std::uint32_t> fill(begin.begin(), begin.end() - 1);
  for (std::uint32_t g = 0; g < groups.size(); ++g) {
    members[fill[groups[g].source]++] = g;
    for (const std::uint16_t d : groups[g].destinations) members[fill[d]++] = g;
  }

  std::vector<std::vector<std::uint32_t>> adjacency(groups.size());
  for (std::uint64_t tile = 0; tile < tile_count; ++tile) {
    for (std::uint32_t a = begin[tile]; a < begin[tile + 1]; ++a) {
      for (std::uint32_t b = a + 1; b < begin[tile + 1]; ++b) {
        adjacency[members[a]].push_back(members[b]);
        adjacency[members[b]].push_back(members[a]);
      }
    }
  }
  for (std::vector<std::uint32_t>& neighbours : adjacency) {
    std::ranges::sort(neighbours);
    neighbours.erase(std::ranges::unique(neighbours).begin(), neighbours.end());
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

  // The group to pick next has the largest rank. Ranks only grow (saturation does), so the
  // candidates sit in a max-heap where a group whose saturation grew is pushed again and its
  // older entries, now ranked below the new one, are skipped when they surface: the heap's
  // top valid entry is always the uncolored group of largest rank, without a tree node per
  // update.
  using Rank = std::tuple<std::size_t, std::size_t, std::uint32_t, std::uint64_t, std::uint32_t>;
  const auto rank = [&](std::uint32_t g) {
    return Rank(saturation[g].size(), adjacency[g].size(), std::uint32_t{0xffff} - groups[g].source,
                ~groups[g].tensor.value, g);
  };
  std::vector<Rank> candidates;
  candidates.reserve(2 * n);
  for (std::uint32_t g = 0; g < n; ++g) candidates.push_back(rank(g));
  std::ranges::make_heap(candidates);

  while (!candidates.empty()) {
    std::ranges::pop_heap(candidates);
    const Rank top = candidates.back();
    candidates.pop_back();
    const std::uint32_t g = std::get<4>(top);
    if (colored[g] || std::get<0>(top) != saturation[g].size()) continue;  // outdated entry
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
      seen.insert(at, color);
      candidates.push_back(rank(neighbour));
      std::ranges::push_heap(candidates);
    }
  }
  return colors;
}

}  // namespace

std::expected<void, CompileError> validate_transfers(std::span<const Transfer> transfers) {
  // The walk in list order stops at the first invalid transfer, or at the second transfer of a
  // region before it, so a repeat among the transfers before the first invalid one decides.
  const auto invalid = std::ranges::find_if(transfers, [](const Transfer& t) {
    return t.source_tile == t.destination_tile || t.bytes == 0;
  });
  const auto valid = transfers.first(static_cast<std::size_t>(invalid - transfers.begin()));
  std::vector<std::uint32_t> order =
      order_by_tile(valid, [](const Transfer& t) { return t.destination_tile; });
  bool repeated = false;
  std::vector<std::uint64_t> tensors;
  for_each_run(
      order,
      [&](std::uint32_t a, std::uint32_t b) {
        return valid[a].destination_tile == valid[b].destination_tile;
      },
      [&](auto first, auto last) {
        tensors.clear();
        for (auto i = first; i != last; ++i) tensors.push_back(valid[*i].tensor.value);
        std::ranges::sort(tensors);
        repeated = repeated || std::ranges::adjacent_find(tensors) != tensors.end();
      });
  if (repeated) {
    return std::unexpected(
        CompileError::graph("multiple sends target one tensor region in an epoch"));
  }
  if (invalid != transfers.end()) {
    return std::unexpected(CompileError::graph("invalid exchange transfer"));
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
  std::vector<PendingGroup> groups = group_transfers(transfers);
  const std::vector<std::uint32_t> colors =
      color_groups(groups, conflict_graph(groups, tile_count));

  const std::uint32_t color_count = colors.empty() ? 0 : *std::ranges::max_element(colors) + 1;
  std::vector<std::vector<std::uint32_t>> remaining(color_count);  // group indices per color
  for (std::uint32_t g = 0; g < groups.size(); ++g) remaining[colors[g]].push_back(g);

  // The availability set only ever grows by what slots deliver, and only the sending tiles'
  // pairs are ever asked for. So each group's pair is looked up once against the staged
  // data and the homes, and of the deliveries only those to a waiting sender are recorded.
  std::vector<bool> ready(groups.size());
  std::vector<TensorOnTile> waiting;
  for (std::uint32_t g = 0; g < groups.size(); ++g) {
    ready[g] = location_available(available_staging, groups[g].tensor, groups[g].source, index);
    if (!ready[g]) waiting.push_back(TensorOnTile{groups[g].tensor, groups[g].source});
  }
  const auto before = [](const TensorOnTile& a, const TensorOnTile& b) {
    return a.tensor.value != b.tensor.value ? a.tensor.value < b.tensor.value : a.tile < b.tile;
  };
  std::ranges::sort(waiting, before);
  waiting.erase(std::ranges::unique(waiting).begin(), waiting.end());

  ExchangeSlots out{{}, available_staging};
  while (!remaining.empty()) {
    const auto next = std::ranges::find_if(remaining, [&](const std::vector<std::uint32_t>& slot) {
      return std::ranges::all_of(slot, [&](std::uint32_t g) { return ready[g]; });
    });
    if (next == remaining.end()) {
      std::string blocked;
      for (const std::vector<std::uint32_t>& slot : remaining) {
        for (const std::uint32_t g : slot) {
          if (ready[g]) continue;
          if (!blocked.empty()) blocked += ", ";
          blocked += fmt::format("tensor {} on tile {}", groups[g].tensor, groups[g].source);
        }
      }
      return std::unexpected(CompileError::graph(fmt::format(
          "exchange phase {} staging dependencies contain a cycle or missing source: {}", phase,
          blocked)));
    }
    ExchangeSlot& slot = out.slots.emplace_back();
    for (const std::uint32_t g : *next) {
      if (!waiting.empty()) {
        for (const std::uint16_t d : groups[g].destinations) {
          const TensorOnTile delivered{groups[g].tensor, d};
          if (!std::ranges::binary_search(waiting, delivered, before)) continue;
          for (std::uint32_t h = 0; h < groups.size(); ++h) {
            if (groups[h].tensor == delivered.tensor && groups[h].source == d) ready[h] = true;
          }
        }
      }
      slot.push_back(std::move(groups[g]));
    }
    remaining.erase(next);
  }
  return out;
}

}  // namespace qel_compiler
