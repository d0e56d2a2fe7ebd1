// Send groups and slot coloring of one exchange phase: transfers are validated, merged into
// send groups, colored (DSatur) so that no tile takes part in two groups of one color, and
// the color classes ordered so that every group's data is on its sender when its slot starts.
#include "qel_compiler/lowering.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "exchange_composition.hpp"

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

[[nodiscard]] bool same_group(const PendingGroup& g, const Transfer& t) {
  return g.source == t.source_tile && g.tensor == t.tensor && g.bytes == t.bytes;
}

// The table of group keys: open addressing, at most half full, group index + 1 in a used
// slot and 0 in an empty one. It starts small and doubles, since a phase has far fewer
// groups than transfers.
class GroupTable {
 public:
  explicit GroupTable(std::vector<std::uint32_t>& slots) : slots_(slots) { slots_.assign(64, 0); }

  // The index of the transfer's group, or `groups.size()` once it has been added there.
  std::uint32_t find_or_add(const Transfer& t, std::vector<PendingGroup>& groups) {
    std::size_t s = probe(t, groups);
    if (slots_[s] != 0) return slots_[s] - 1;
    if (2 * (groups.size() + 1) > slots_.size()) {
      grow(groups);
      s = probe(t, groups);
    }
    slots_[s] = static_cast<std::uint32_t>(groups.size() + 1);
    groups.push_back(PendingGroup{t.source_tile, t.tensor, t.bytes, {}});
    return slots_[s] - 1;
  }

 private:
  [[nodiscard]] static std::size_t hash(std::uint16_t source, TensorId tensor,
                                        std::uint32_t bytes) {
    const std::uint64_t x = (tensor.value * 0x9e3779b97f4a7c15u) ^
                            (std::uint64_t{source} << 32 | bytes) * 0xbf58476d1ce4e5b9u;
    return static_cast<std::size_t>(x ^ (x >> 31));
  }

  [[nodiscard]] std::size_t probe(const Transfer& t,
                                  const std::vector<PendingGroup>& groups) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t s = hash(t.source_tile, t.tensor, t.bytes) & mask;
    while (slots_[s] != 0 && !same_group(groups[slots_[s] - 1], t)) s = (s + 1) & mask;
    return s;
  }

  void grow(const std::vector<PendingGroup>& groups) {
    slots_.assign(2 * slots_.size(), 0);
    const std::size_t mask = slots_.size() - 1;
    for (std::uint32_t g = 0; g < groups.size(); ++g) {
      std::size_t s = hash(groups[g].source, groups[g].tensor, groups[g].bytes) & mask;
      while (slots_[s] != 0) s = (s + 1) & mask;
      slots_[s] = g + 1;
    }
  }

  std::vector<std::uint32_t>& slots_;
};

// Groups in order of first appearance; transfers that differ only in size form two groups.
// A group's destinations come out ascending, repeats kept: they are what validation looks for.
// Planners list a group's transfers close together, so the groups of the transfers just
// before are tried before the table.
std::vector<PendingGroup> group_transfers(std::span<const Transfer> transfers,
                                          exchange_detail::SlotScratch& scratch) {
  std::vector<PendingGroup> groups;
  GroupTable table(scratch.group_table);
  std::vector<std::uint32_t>& group_of = scratch.group_of;
  group_of.resize(transfers.size());
  // The groups of the last two transfers: planners interleave two operands' transfers.
  std::uint32_t last = 0;
  std::uint32_t before_last = 0;
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    const Transfer& t = transfers[i];
    std::uint32_t g = 0;
    if (!groups.empty() && same_group(groups[last], t)) {
      g = last;
    } else if (!groups.empty() && same_group(groups[before_last], t)) {
      g = before_last;
    } else {
      g = table.find_or_add(t, groups);
    }
    if (g != last) {
      before_last = last;
      last = g;
    }
    group_of[i] = g;
  }
  std::vector<std::uint32_t>& sizes = scratch.group_sizes;
  sizes.assign(groups.size(), 0);
  for (const std::uint32_t g : group_of) ++sizes[g];
  for (std::size_t g = 0; g < groups.size(); ++g) groups[g].destinations.reserve(sizes[g]);
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    groups[group_of[i]].destinations.push_back(transfers[i].destination_tile);
  }
  for (PendingGroup& g : groups) {
    if (!std::ranges::is_sorted(g.destinations)) std::ranges::sort(g.destinations);
  }
  return groups;
}

// True when some tile receives one tensor twice: within a group its destinations repeat, and
// across the groups of one tensor (other sources or sizes) their destinations meet.
[[nodiscard]] bool region_received_twice(const std::vector<PendingGroup>& groups) {
  for (const PendingGroup& g : groups) {
    if (std::ranges::adjacent_find(g.destinations) != g.destinations.end()) return true;
  }
  std::vector<std::uint32_t> by_tensor(groups.size());
  std::iota(by_tensor.begin(), by_tensor.end(), 0);
  std::ranges::sort(by_tensor, {}, [&](std::uint32_t g) { return groups[g].tensor.value; });
  std::vector<std::uint16_t> tiles;
  for (auto first = by_tensor.begin(); first != by_tensor.end();) {
    const TensorId tensor = groups[*first].tensor;
    const auto last = std::find_if_not(first, by_tensor.end(),
                                       [&](std::uint32_t g) { return groups[g].tensor == tensor; });
    if (last - first > 1) {
      tiles.clear();
      for (auto g = first; g != last; ++g) {
        tiles.insert(tiles.end(), groups[*g].destinations.begin(), groups[*g].destinations.end());
      }
      std::ranges::sort(tiles);
      if (std::ranges::adjacent_find(tiles) != tiles.end()) return true;
    }
    first = last;
  }
  return false;
}

// Two groups conflict exactly when they share a tile in any role. Group g's neighbours are
// neighbours[begin[g]..begin[g + 1]], without repeats, in no particular order (coloring does
// not depend on it); a group is never its own neighbour, since its source is none of its
// destinations.
struct ConflictGraph {
  std::vector<std::uint32_t> begin;
  std::vector<std::uint32_t> neighbours;

  [[nodiscard]] std::span<const std::uint32_t> of(std::uint32_t g) const {
    return std::span(neighbours).subspan(begin[g], begin[g + 1] - begin[g]);
  }
};

ConflictGraph conflict_graph(const std::vector<PendingGroup>& groups, std::uint64_t tile_count,
                             exchange_detail::SlotScratch& scratch) {
  // The groups of every tile, in group order, as one array cut by tile (tile t's groups are
  // members[tile_begin[t]..tile_begin[t + 1]]).
  std::vector<std::uint32_t>& tile_begin = scratch.tile_begin;
  tile_begin.assign(tile_count + 1, 0);
  for (const PendingGroup& g : groups) {
    ++tile_begin[g.source + 1];
    for (const std::uint16_t d : g.destinations) ++tile_begin[d + 1];
  }
  std::partial_sum(tile_begin.begin(), tile_begin.end(), tile_begin.begin());
  std::vector<std::uint32_t>& members = scratch.members;
  members.resize(tile_begin.back());
  {
    std::vector<std::uint32_t>& fill = scratch.fill;
    fill.assign(tile_begin.begin(), tile_begin.end() - 1);
    for (std::uint32_t g = 0; g < groups.size(); ++g) {
      members[fill[groups[g].source]++] = g;
      for (const std::uint16_t d : groups[g].destinations) members[fill[d]++] = g;
    }
  }
  // Each group meets the other members of each of its tiles, before repeats are removed.
  std::size_t meetings = 0;
  for (std::uint64_t tile = 0; tile < tile_count; ++tile) {
    const std::size_t n = tile_begin[tile + 1] - tile_begin[tile];
    meetings += n * (n == 0 ? 0 : n - 1);
  }

  ConflictGraph graph;
  graph.begin.reserve(groups.size() + 1);
  graph.neighbours.reserve(meetings);
  graph.begin.push_back(0);
  // met[h] is the last group that recorded h as its neighbour: a group meets most neighbours
  // on several tiles, and records each once.
  std::vector<std::uint32_t>& met = scratch.met;
  met.assign(groups.size(), std::numeric_limits<std::uint32_t>::max());
  const auto meet = [&](std::uint32_t g, std::uint16_t tile) {
    for (std::uint32_t k = tile_begin[tile]; k < tile_begin[tile + 1]; ++k) {
      const std::uint32_t h = members[k];
      if (h != g && met[h] != g) {
        met[h] = g;
        graph.neighbours.push_back(h);
      }
    }
  };
  for (std::uint32_t g = 0; g < groups.size(); ++g) {
    meet(g, groups[g].source);
    for (const std::uint16_t d : groups[g].destinations) meet(g, d);
    graph.begin.push_back(static_cast<std::uint32_t>(graph.neighbours.size()));
  }
  return graph;
}

// The uncolored groups by saturation, each level a bit set over the groups' fixed ranks: the
// largest (saturation, rank) is the highest bit of the highest level that has one, found
// without an ordered container. Saturations stay small, one level per color a group's
// neighbours can have.
class UncoloredGroups {
 public:
  // Every rank below `count` uncolored, at saturation 0.
  explicit UncoloredGroups(std::size_t count) : words_((count + 63) / 64) {
    std::vector<std::uint64_t>& level = add_level();
    for (std::size_t r = 0; r < count; ++r) level[r / 64] |= std::uint64_t{1} << (r % 64);
    sizes_[0] = count;
  }

  // Removes and returns the rank of largest (saturation, rank); some rank must remain.
  std::uint32_t take_largest() {
    std::size_t s = levels_.size() - 1;
    while (sizes_[s] == 0) --s;
    std::vector<std::uint64_t>& level = levels_[s];
    std::size_t w = words_ - 1;
    while (level[w] == 0) --w;
    const auto bit = static_cast<std::size_t>(63 - std::countl_zero(level[w]));
    level[w] &= ~(std::uint64_t{1} << bit);
    --sizes_[s];
    return static_cast<std::uint32_t>(w * 64 + bit);
  }

  // Moves an uncolored rank from saturation `from` to `from` + 1.
  void raise(std::uint32_t rank, std::uint32_t from) {
    if (from + 1 == levels_.size()) add_level();
    const std::uint64_t bit = std::uint64_t{1} << (rank % 64);
    levels_[from][rank / 64] &= ~bit;
    levels_[from + 1][rank / 64] |= bit;
    --sizes_[from];
    ++sizes_[from + 1];
  }

 private:
  std::vector<std::uint64_t>& add_level() {
    sizes_.push_back(0);
    return levels_.emplace_back(words_, 0);
  }

  std::size_t words_;
  std::vector<std::vector<std::uint64_t>> levels_;
  std::vector<std::size_t> sizes_;
};

// DSatur. The next group to color is the uncolored one with the most distinct neighbour
// colors, then the largest degree, the smaller source tile, the smaller tensor, and last the
// highest group index; it takes the smallest color none of its neighbours has.
std::vector<std::uint32_t> color_groups(const std::vector<PendingGroup>& groups,
                                        const ConflictGraph& graph) {
  const std::size_t n = groups.size();
  // A group's saturation, ascending colors, lives in the room of its neighbour list: it
  // never holds more colors than the group has neighbours.
  std::vector<std::uint32_t> saturation_colors(graph.neighbours.size());
  std::vector<std::uint32_t> saturation_size(n, 0);
  const auto saturation = [&](std::uint32_t g) {
    return std::span(saturation_colors).subspan(graph.begin[g], saturation_size[g]);
  };
  std::vector<std::uint32_t> colors(n);
  std::vector<bool> colored(n, false);

  // Of a group's rank only the saturation changes; degree, source, tensor and index make a
  // fixed order, computed once, which decides among groups of one saturation.
  struct FixedKey {
    std::uint64_t degree_and_source;  // degree, then 0xffff - source in the low 16 bits
    std::uint64_t tensor;             // ~tensor
    std::uint32_t group;
    bool operator<(const FixedKey& other) const {
      if (degree_and_source != other.degree_and_source) {
        return degree_and_source < other.degree_and_source;
      }
      if (tensor != other.tensor) return tensor < other.tensor;
      return group < other.group;
    }
  };
  std::vector<FixedKey> keys(n);
  for (std::uint32_t g = 0; g < n; ++g) {
    keys[g] = FixedKey{std::uint64_t{graph.of(g).size()} << 16 | (0xffffu - groups[g].source),
                       ~groups[g].tensor.value, g};
  }
  std::sort(keys.begin(), keys.end());
  std::vector<std::uint32_t> by_fixed_rank(n);
  for (std::uint32_t k = 0; k < n; ++k) by_fixed_rank[k] = keys[k].group;
  std::vector<std::uint32_t> fixed_rank(n);
  for (std::uint32_t k = 0; k < n; ++k) fixed_rank[by_fixed_rank[k]] = k;

  // The group to pick next is the uncolored one of largest saturation and, among those, of
  // largest fixed rank.
  UncoloredGroups uncolored(n);
  for (std::size_t round = 0; round < n; ++round) {
    const std::uint32_t g = by_fixed_rank[uncolored.take_largest()];
    std::uint32_t color = 0;
    for (const std::uint32_t used : saturation(g)) {  // ascending, so the first gap is free
      if (used != color) break;
      ++color;
    }
    colors[g] = color;
    colored[g] = true;
    for (const std::uint32_t neighbour : graph.of(g)) {
      if (colored[neighbour]) continue;
      // Room for one more color: the neighbour's colored neighbours are fewer than its degree.
      std::uint32_t* const first = saturation_colors.data() + graph.begin[neighbour];
      std::uint32_t* const last = first + saturation_size[neighbour];
      std::uint32_t* const at = std::lower_bound(first, last, color);
      if (at != last && *at == color) continue;
      std::copy_backward(at, last, last + 1);
      *at = color;
      uncolored.raise(fixed_rank[neighbour], saturation_size[neighbour]++);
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
  exchange_detail::SlotScratch scratch;
  return exchange_detail::plan_exchange_slots(phase, transfers, tile_count, available_staging,
                                              index, scratch);
}

namespace exchange_detail {

std::expected<ExchangeSlots, CompileError> plan_exchange_slots(
    std::uint64_t phase, std::span<const Transfer> transfers, std::uint64_t tile_count,
    const AvailabilitySet& available_staging, const AllocationIndex& index, SlotScratch& scratch) {
  // Validation reads the groups: a tile that receives one tensor twice shows in them as a
  // repeated destination. An invalid transfer takes the walk in list order, which tells which
  // failure comes first.
  const bool any_invalid = std::ranges::any_of(transfers, [](const Transfer& t) {
    return t.source_tile == t.destination_tile || t.bytes == 0;
  });
  if (any_invalid) {
    if (auto valid = validate_transfers(transfers); !valid) return std::unexpected(valid.error());
  }
  std::vector<PendingGroup> groups = group_transfers(transfers, scratch);
  if (region_received_twice(groups)) {
    return std::unexpected(
        CompileError::graph("multiple sends target one tensor region in an epoch"));
  }
  if (auto in_range = check_transfer_tiles(transfers, tile_count); !in_range) {
    return std::unexpected(in_range.error());
  }
  const std::vector<std::uint32_t> colors =
      color_groups(groups, conflict_graph(groups, tile_count, scratch));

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

}  // namespace exchange_detail

}  // namespace qel_compiler
