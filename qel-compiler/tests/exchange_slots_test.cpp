/*
 * Tests how one exchange phase is checked and planned. Transfers are validated, grouped by source
 * tile, tensor and size into PendingGroups, and groups sharing a tile are colored into slots. The
 * slots are then ordered so that every sender holds its tensor before it sends. A fixture gives
 * every tensor a home on every tile, so availability matters only where a test clears the
 * allocations. plain_reading restates the whole planning with plain containers, and a randomized
 * test requires plan_exchange_slots to agree with it, results and errors alike.
 */
#include "qel_compiler/lowering.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "lowering_fixture.hpp"

namespace qel_compiler {
namespace {

using testing::home;
using testing::staging;
using testing::transfer;

PendingGroup group(std::uint16_t source, std::uint64_t tensor, std::uint32_t bytes,
                   std::vector<std::uint16_t> destinations) {
  return PendingGroup{source, TensorId{tensor}, bytes, std::move(destinations)};
}

TEST(ValidateTransfers, FirstFailingTransferDecides) {
  struct Case {
    const char* what;
    std::vector<Transfer> transfers;
    const char* error;  // nullptr: valid
  };
  // Cases run in order; duplicates are keyed by destination and tensor only, so sizes do not
  // matter, and per-transfer checks happen in list order, so the self-transfer at index 1 is
  // reported before the repeat at index 2.
  const Case cases[] = {
      {"no transfers", {}, nullptr},
      {"one tensor to two tiles, two tensors to one tile",
       {transfer(0, 1, 5), transfer(0, 2, 5), transfer(3, 1, 6)},
       nullptr},
      {"to its own tile", {transfer(2, 2, 5)}, "invalid exchange transfer"},
      {"zero bytes", {transfer(1, 2, 5, 0)}, "invalid exchange transfer"},
      {"three sources to one destination",
       {transfer(1, 4, 5), transfer(2, 4, 5), transfer(3, 4, 5)},
       "multiple sends target one tensor region in an epoch"},
      {"a transfer listed twice",
       {transfer(1, 4, 5), transfer(1, 4, 5)},
       "multiple sends target one tensor region in an epoch"},
      {"different sizes still one region",
       {transfer(1, 4, 5, 64), transfer(2, 4, 5, 128)},
       "multiple sends target one tensor region in an epoch"},
      {"invalid before a repeated region",
       {transfer(1, 4, 5), transfer(3, 3, 7), transfer(1, 4, 5)},
       "invalid exchange transfer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = validate_transfers(c.transfers);
    if (c.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << result.error().message();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), CompileError::graph(c.error));
      // The message carries the "invalid graph: " prefix in front of the bare error text.
      EXPECT_EQ(result.error().message(), std::string("invalid graph: ") + c.error);
    }
  }
}

TEST(LocationAvailable, StagedPairsAndHomesOfAnyLifetime) {
  // Tensor 5 has only a staging area on tile 1; tensor 6 has a home living 7..8; tensor 7 has a
  // home alias living 9..9.
  const std::vector<Allocation> allocations = {
      staging(5, 1, 0x50000, 2),
      Allocation{TensorId{6}, 1, 0x60000, 64, 7, 8, AllocationKind::Home{}},
      Allocation{TensorId{7}, 1, 0x60100, 64, 9, 9, AllocationKind::HomeAlias{TensorId{6}}},
  };
  const AllocationIndex index(allocations);
  const AvailabilitySet staged = {{TensorId{8}, 2}};
  // A staging area alone does not make data available; it counts only once the pair is in the
  // staged set.
  EXPECT_FALSE(location_available(staged, TensorId{5}, 1, index));  // a staging area alone
  EXPECT_TRUE(location_available(staged, TensorId{6}, 1, index));   // lifetime not looked at
  EXPECT_TRUE(location_available(staged, TensorId{7}, 1, index));
  EXPECT_TRUE(location_available(staged, TensorId{8}, 2, index));
  EXPECT_FALSE(location_available(staged, TensorId{8}, 1, index));
  // With an empty set, tile 2 has no home for tensor 6, so nothing serves.
  EXPECT_FALSE(location_available({}, TensorId{6}, 2, index));
}

class ExchangeSlotsTest : public ::testing::Test {
 protected:
  // Every tensor of the tests is at home on every tile, unless a test says otherwise.
  void SetUp() override {
    // 12 tensors on 16 tiles, all at 0x60000, covering every tensor and tile the fixture's tests
    // use.
    for (std::uint64_t tensor = 0; tensor < 12; ++tensor) {
      for (std::uint16_t tile = 0; tile < 16; ++tile) {
        allocations.push_back(home(tensor, tile, 0x60000));
      }
    }
  }

  std::expected<ExchangeSlots, CompileError> plan(const std::vector<Transfer>& transfers,
                                                  std::uint64_t phase = 0) {
    // The index is rebuilt on each call so that changes a test makes to allocations take effect,
    // and is held as a member so it outlives the call.
    index = std::make_unique<AllocationIndex>(allocations);
    return plan_exchange_slots(phase, transfers, 16, staged, *index);
  }

  std::vector<Allocation> allocations;
  AvailabilitySet staged;
  std::unique_ptr<AllocationIndex> index;
};

TEST_F(ExchangeSlotsTest, GroupsColorsAndSlotOrder) {
  struct Case {
    const char* what;
    std::vector<Transfer> transfers;
    std::vector<ExchangeSlot> slots;
  };
  // Each expected slot lists its groups, each group its sorted destinations.
  const Case cases[] = {
      {"no transfers", {}, {}},
      {"one tensor, source and size to two tiles forms one group",
       {transfer(3, 9, 5), transfer(3, 4, 5)},
       {{group(3, 5, 64, {4, 9})}}},
      {"two sizes form two conflicting groups; the later index wins the tie",
       {transfer(3, 1, 8, 16), transfer(3, 2, 8, 32)},
       {{group(3, 8, 32, {2})}, {group(3, 8, 16, {1})}}},
      {"disjoint groups share slot 0 in group order",
       {transfer(5, 1, 7), transfer(3, 2, 8)},
       {{group(5, 7, 64, {1}), group(3, 8, 64, {2})}}},
      {"equal keys: the smaller source tile is colored first",
       {transfer(5, 1, 7), transfer(3, 1, 8)},
       {{group(3, 8, 64, {1})}, {group(5, 7, 64, {1})}}},
      {"equal sources: the smaller tensor is colored first",
       {transfer(3, 1, 9), transfer(3, 2, 8)},
       {{group(3, 8, 64, {2})}, {group(3, 9, 64, {1})}}},
      // A path G0 - G1 - G2: the middle group has the largest degree and takes color 0, its
      // two ends share color 1 (coloring in index order would give [G0, G2], [G1]).
      {"the largest degree is colored first",
       {transfer(10, 1, 0), transfer(11, 1, 1), transfer(11, 2, 1), transfer(12, 2, 2)},
       {{group(11, 1, 64, {1, 2})}, {group(10, 0, 64, {1}), group(12, 2, 64, {2})}}},
      // A 5-cycle G0 - G1 - G3 - G2 - G4 - G0, every degree 2. G0 takes 0; G1 and G4 are
      // saturated and G1 takes 1; G3 and G4 are saturated and G3 takes 0; G2 takes 1 and G4
      // needs a third color. Ranking by degree and source alone would color in index order
      // and give [G0, G2], [G1, G4], [G3].
      {"saturation decides among equal degrees",
       {transfer(10, 1, 0), transfer(10, 2, 0), transfer(11, 1, 1), transfer(11, 3, 1),
        transfer(12, 4, 2), transfer(12, 5, 2), transfer(13, 3, 3), transfer(13, 4, 3),
        transfer(14, 2, 4), transfer(14, 5, 4)},
       {{group(10, 0, 64, {1, 2}), group(13, 3, 64, {3, 4})},
        {group(11, 1, 64, {1, 3}), group(12, 2, 64, {4, 5})},
        {group(14, 4, 64, {2, 5})}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = plan(c.transfers);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->slots, c.slots);
  }
}

TEST_F(ExchangeSlotsTest, ForwardedDataWaitsForTheSlotThatDeliversIt) {
  allocations.clear();
  allocations.push_back(home(5, 3, 0x60000));
  // B (2 -> 1) has the smaller source and takes color 0, but tile 2 holds tensor 5 only
  // after A (3 -> 2), so A's slot comes first.
  const auto result = plan({transfer(2, 1, 5), transfer(3, 2, 5)});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  const std::vector<ExchangeSlot> expected = {{group(3, 5, 64, {2})}, {group(2, 5, 64, {1})}};
  EXPECT_EQ(result->slots, expected);
  // Nothing was staged beforehand, and deliveries made during the phase are not added to
  // available_before_phase.
  EXPECT_TRUE(result->available_before_phase.empty());
}

TEST_F(ExchangeSlotsTest, AfterEachSlotTheSearchRestartsAtTheFirstColor) {
  allocations.clear();
  allocations.push_back(home(5, 3, 0x60000));
  allocations.push_back(home(6, 4, 0x60000));
  // B (2 -> 1) takes color 0, A (3 -> 2) color 1 and C (4 -> 1, 3), which meets both, color 2.
  // A goes first; then B, now supplied, goes before C although C was ready all along.
  const auto result =
      plan({transfer(2, 1, 5), transfer(3, 2, 5), transfer(4, 1, 6), transfer(4, 3, 6)});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  const std::vector<ExchangeSlot> expected = {
      {group(3, 5, 64, {2})}, {group(2, 5, 64, {1})}, {group(4, 6, 64, {1, 3})}};
  EXPECT_EQ(result->slots, expected);
}

TEST_F(ExchangeSlotsTest, StagedDataCountsAsPresentAndIsReturnedUngrown) {
  allocations.clear();
  // No homes at all; tile 2's staged copy lets 2 -> 3 go first, after which tile 3 holds the
  // tensor for 3 -> 4.
  staged = {{TensorId{5}, 2}};
  const auto result = plan({transfer(2, 3, 5), transfer(3, 4, 5)});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  const std::vector<ExchangeSlot> expected = {{group(2, 5, 64, {3})}, {group(3, 5, 64, {4})}};
  EXPECT_EQ(result->slots, expected);
  // The set returned equals the input, without tiles 3 and 4 that the phase delivers to.
  EXPECT_EQ(result->available_before_phase, staged);
}

TEST_F(ExchangeSlotsTest, UnreachableSourcesNameTheBlockedGroups) {
  allocations.clear();
  // Only tensor 6 on tile 7 has a home.
  allocations.push_back(home(6, 7, 0x60000));
  struct Case {
    const char* what;
    std::vector<Transfer> transfers;
    const char* error;
  };
  const Case cases[] = {
      {"two groups waiting for each other",
       {transfer(2, 1, 5), transfer(1, 2, 5)},
       "exchange phase 3 staging dependencies contain a cycle or missing source: "
       "tensor 5 on tile 1, tensor 5 on tile 2"},
      {"a sender that never receives its tensor",
       {transfer(7, 8, 6), transfer(4, 9, 5)},
       "exchange phase 3 staging dependencies contain a cycle or missing source: "
       "tensor 5 on tile 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = plan(c.transfers, 3);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CompileError::graph(c.error));
  }
}

TEST_F(ExchangeSlotsTest, TransferTilesOutsideTheRangeAreNamed) {
  struct Case {
    const char* what;
    std::vector<Transfer> transfers;
    const char* error;
  };
  const Case cases[] = {
      {"destination at the tile count",
       {transfer(1, 16, 5)},
       "exchange transfer tile 16 exceeds tile count 16"},
      {"source far beyond",
       {transfer(1, 2, 5), transfer(1471, 2, 6)},
       "exchange transfer tile 1471 exceeds tile count 16"},
      {"validation comes first", {transfer(40, 40, 5)}, "invalid exchange transfer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = plan(c.transfers);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CompileError::graph(c.error));
  }
}

// The planning read literally, step by step, with plain containers: a map of group keys, a
// set of neighbours and of saturation colors per group, a linear search for the next group
// to color and for the next slot.
std::expected<std::vector<ExchangeSlot>, CompileError> plain_reading(
    std::uint64_t phase, const std::vector<Transfer>& transfers, std::uint16_t tile_count,
    const AvailabilitySet& staged, const AllocationIndex& index) {
  // Validation stops at the first failing transfer in list order; self or zero-byte transfers are
  // checked before the repeat of a destination and tensor.
  std::set<std::pair<std::uint16_t, TensorId>> received;
  for (const Transfer& t : transfers) {
    if (t.source_tile == t.destination_tile || t.bytes == 0) {
      return std::unexpected(CompileError::graph("invalid exchange transfer"));
    }
    if (!received.insert({t.destination_tile, t.tensor}).second) {
      return std::unexpected(
          CompileError::graph("multiple sends target one tensor region in an epoch"));
    }
  }
  // The range check runs only after every transfer passed validation, matching the case where
  // validation comes first.
  for (const Transfer& t : transfers) {
    for (const std::uint16_t tile : {t.source_tile, t.destination_tile}) {
      if (tile >= tile_count) {
        return std::unexpected(CompileError::graph(
            fmt::format("exchange transfer tile {} exceeds tile count {}", tile, tile_count)));
      }
    }
  }

  std::vector<PendingGroup> groups;
  std::map<std::tuple<std::uint16_t, TensorId, std::uint32_t>, std::size_t> by_key;
  for (const Transfer& t : transfers) {
    // Groups take the index of their key's first appearance, so group order follows the transfer
    // list.
    const auto [at, added] = by_key.try_emplace({t.source_tile, t.tensor, t.bytes}, groups.size());
    if (added) groups.push_back(group(t.source_tile, t.tensor.value, t.bytes, {}));
    groups[at->second].destinations.push_back(t.destination_tile);
  }
  for (PendingGroup& g : groups) {
    std::ranges::sort(g.destinations);
    g.destinations.erase(std::unique(g.destinations.begin(), g.destinations.end()),
                         g.destinations.end());
  }

  const std::size_t n = groups.size();
  // Two groups conflict when they share any tile, as source or as destination, so each tile's
  // group list yields every conflicting pair.
  std::vector<std::vector<std::size_t>> on_tile(tile_count);
  for (std::size_t g = 0; g < n; ++g) {
    on_tile[groups[g].source].push_back(g);
    for (const std::uint16_t d : groups[g].destinations) on_tile[d].push_back(g);
  }
  std::vector<std::set<std::size_t>> adjacency(n);
  for (const std::vector<std::size_t>& list : on_tile) {
    for (std::size_t a = 0; a < list.size(); ++a) {
      for (std::size_t b = a + 1; b < list.size(); ++b) {
        adjacency[list[a]].insert(list[b]);
        adjacency[list[b]].insert(list[a]);
      }
    }
  }

  std::vector<std::optional<std::size_t>> colors(n);
  std::vector<std::set<std::size_t>> saturation(n);
  // Ranking: more saturation colors first, then more neighbours, then the smaller source tile,
  // then the smaller tensor, and finally the higher index.
  const auto picked_before = [&](std::size_t a, std::size_t b) {
    if (saturation[a].size() != saturation[b].size()) {
      return saturation[a].size() > saturation[b].size();
    }
    if (adjacency[a].size() != adjacency[b].size()) {
      return adjacency[a].size() > adjacency[b].size();
    }
    if (groups[a].source != groups[b].source) return groups[a].source < groups[b].source;
    if (groups[a].tensor != groups[b].tensor) return groups[a].tensor < groups[b].tensor;
    return a > b;
  };
  // Each round colors the highest-ranked uncolored group with the smallest color absent from its
  // saturation, then adds that color to the saturation of each uncolored neighbour.
  for (std::size_t round = 0; round < n; ++round) {
    std::optional<std::size_t> next;
    for (std::size_t g = 0; g < n; ++g) {
      if (!colors[g] && (!next || picked_before(g, *next))) next = g;
    }
    std::size_t color = 0;
    while (saturation[*next].contains(color)) ++color;
    colors[*next] = color;
    for (const std::size_t neighbour : adjacency[*next]) {
      if (!colors[neighbour]) saturation[neighbour].insert(color);
    }
  }

  // Slots are indexed by color, and each slot holds its groups in index order.
  std::vector<ExchangeSlot> remaining;
  for (std::size_t g = 0; g < n; ++g) {
    if (remaining.size() <= *colors[g]) remaining.resize(*colors[g] + 1);
    remaining[*colors[g]].push_back(groups[g]);
  }
  AvailabilitySet available = staged;
  const auto ready = [&](const PendingGroup& g) {
    return location_available(available, g.tensor, g.source, index);
  };
  std::vector<ExchangeSlot> ordered;
  // Each pass takes the first remaining slot, in color order, whose groups all have their data, so
  // after every slot the search restarts from the lowest color.
  while (!remaining.empty()) {
    const auto next = std::ranges::find_if(
        remaining, [&](const ExchangeSlot& slot) { return std::ranges::all_of(slot, ready); });
    // If no slot is ready, every unready group of the remaining slots is listed in slot order.
    if (next == remaining.end()) {
      std::vector<std::string> blocked;
      for (const ExchangeSlot& slot : remaining) {
        for (const PendingGroup& g : slot) {
          if (!ready(g)) blocked.push_back(fmt::format("tensor {} on tile {}", g.tensor, g.source));
        }
      }
      return std::unexpected(CompileError::graph(
          fmt::format("exchange phase {} staging dependencies contain a cycle or missing "
                      "source: {}",
                      phase, fmt::join(blocked, ", "))));
    }
    for (const PendingGroup& g : *next) {
      // Deliveries count only after their slot is placed, so groups in one slot never rely on each
      // other.
      for (const std::uint16_t d : g.destinations) available.insert(TensorOnTile{g.tensor, d});
    }
    ordered.push_back(std::move(*next));
    remaining.erase(next);
  }
  return ordered;
}

// Random small phases, most of them valid, some with forwarding chains, repeated regions,
// senders without their data or tiles out of range, against the plain reading above.
TEST(ExchangeSlots, AgreesWithAPlainReadingOnRandomPhases) {
  // A fixed seed keeps every round reproducible under its SCOPED_TRACE number.
  std::mt19937 random(20260101);
  const auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  int planned = 0;
  int several_slots = 0;
  for (int round = 0; round < 20000; ++round) {
    SCOPED_TRACE(round);
    // Between 2 and 16 tiles and between 1 and 12 tensors per round.
    const auto tile_count = static_cast<std::uint16_t>(2 + below(15));
    const std::uint32_t tensors = 1 + below(12);
    std::vector<Transfer> transfers;
    std::vector<Allocation> allocations;
    AvailabilitySet staged;
    for (std::uint32_t k = below(15); k-- > 0;) {
      // Now and then a tile just past the range, a transfer to its own tile or of no bytes.
      const auto tile = [&] {
        // About one tile in 200 can equal tile_count, one past the valid range.
        return static_cast<std::uint16_t>(below(tile_count + (below(200) == 0 ? 1u : 0u)));
      };
      const Transfer t{tile(), tile(), TensorId{below(tensors)},
                       below(300) == 0 ? 0 : 4 * (1 + below(2))};
      // Most self-transfers are dropped, and about one in 20 is kept to exercise validation.
      if (t.source_tile == t.destination_tile && below(20) != 0) continue;
      transfers.push_back(t);
      // About a quarter of the senders get no home, leaving them to staged pairs or forwarding, or
      // to fail.
      if (below(4) != 0) allocations.push_back(home(t.tensor.value, t.source_tile, 0x60000));
    }
    for (std::uint32_t k = below(3); k-- > 0;) {
      staged.insert(
          TensorOnTile{TensorId{below(tensors)}, static_cast<std::uint16_t>(below(tile_count))});
    }
    const AllocationIndex index(allocations);
    const auto expected = plain_reading(4, transfers, tile_count, staged, index);
    const auto actual = plan_exchange_slots(4, transfers, tile_count, staged, index);
    // Errors must match exactly, category and message, including which groups are named as
    // blocked.
    if (!expected) {
      ASSERT_FALSE(actual.has_value());
      ASSERT_EQ(actual.error(), expected.error());
      continue;
    }
    ASSERT_TRUE(actual.has_value()) << actual.error().message();
    ASSERT_EQ(actual->slots, *expected);
    // Planning must hand back the staged input unchanged.
    ASSERT_EQ(actual->available_before_phase, staged);
    ++planned;
    if (actual->slots.size() > 1) ++several_slots;
  }
  // The generator must keep exercising the coloring, not only the failures.
  EXPECT_GT(planned, 4000);
  EXPECT_GT(several_slots, 2000);
}

}  // namespace
}  // namespace qel_compiler
