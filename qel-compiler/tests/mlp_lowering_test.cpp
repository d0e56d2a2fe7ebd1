// The end-to-end MLP (batch 512, width 2048, 8 layers on 1472 tiles) planned and lowered as
// packaging lowers it, then every exchange phase replayed against the fabric timing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qel_compiler/lowered.hpp"
#include "qel_compiler/lowering.hpp"
#include "qel_compiler/mlp.hpp"
#include "qel_compiler_testing/default_mlp.hpp"
#include "qel_exchange/topology.hpp"
#include "qel_exchange_testing/timing_checker.hpp"

namespace qel_compiler {
namespace {

using qel_exchange_testing::Delivery;
using qel_exchange_testing::TileProgram;

// Where each tensor lives on each tile, read straight from the allocation list: the first home
// and the first receive area of every exchange phase.
class Addresses {
 public:
  // Staging allocations are keyed by tensor, tile and their exchange phase, and every other
  // allocation by tensor and tile under kHome. try_emplace keeps the first allocation for a key
  // and ignores later ones.
  explicit Addresses(const std::vector<Allocation>& allocations) {
    for (const Allocation& a : allocations) {
      if (const auto* staging = a.kind.exchange_staging()) {
        staged_.try_emplace(key(a.tensor, a.tile, staging->phase), a.address);
      } else {
        homes_.try_emplace(key(a.tensor, a.tile, kHome), a.address);
      }
    }
  }
  [[nodiscard]] std::uint32_t home(TensorId tensor, std::uint16_t tile) const {
    // at throws if the schedule has no such allocation, which fails the test instead of reading a
    // default address.
    return homes_.at(key(tensor, tile, kHome));
  }
  [[nodiscard]] std::uint32_t staged(TensorId tensor, std::uint16_t tile,
                                     std::uint64_t phase) const {
    return staged_.at(key(tensor, tile, phase));
  }

 private:
  // Used as the phase of every home key; homes live in their own map, so it never meets a staging
  // phase.
  static constexpr std::uint64_t kHome = ~std::uint64_t{0};
  struct Key {
    std::uint64_t tensor, phase;
    std::uint16_t tile;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      // The hash reads only the fields that operator== compares, so equal keys always hash alike.
      return std::hash<std::uint64_t>{}((k.tensor * 0x9e3779b97f4a7c15u) ^ (k.phase << 16) ^
                                        k.tile);
    }
  };
  static Key key(TensorId tensor, std::uint16_t tile, std::uint64_t phase) {
    return Key{tensor.value, phase, tile};
  }
  std::unordered_map<Key, std::uint32_t, KeyHash> homes_;
  std::unordered_map<Key, std::uint32_t, KeyHash> staged_;
};

// Half-open ranges on one tile, which must not meet.
bool disjoint(std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges) {
  // After sorting by start, each range only needs checking against the one before it. For example,
  // [0,4) then [4,8) pass because 4 is not below 4, while [0,8) then [4,6) fail.
  std::ranges::sort(ranges);
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].first < ranges[i - 1].second) return false;
  }
  return true;
}

TEST(MlpLowering, EveryExchangePhaseMeetsTheFabricTiming) {
  const auto& plan = qel_compiler_testing::default_mlp_plan();
  // The plan and the programs come from shared testing helpers, and any error message is shown on
  // failure.
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  const Schedule& schedule = plan->schedule;
  const auto topology = qel_exchange::Topology::k730();
  const auto& programs = qel_compiler_testing::default_mlp_programs();
  ASSERT_TRUE(programs.has_value()) << programs.error().message();
  // One program per tile.
  ASSERT_EQ(programs->size(), 1472u);

  // The active rows of each exchange phase, as the timing checker takes them.
  std::map<std::uint64_t, std::vector<TileProgram>> active_rows;
  const LoweredList<std::uint32_t>* inactive = nullptr;
  std::size_t exchange_steps = 0;
  for (const LoweredTileProgram& program : *programs) {
    std::size_t steps = 0;
    for (const LoweredTileStep& step : program.steps) {
      const auto* exchange = step.exchange();
      if (exchange == nullptr) continue;
      ++steps;
      // Every exchange step in this plan is in epoch 0.
      ASSERT_EQ(exchange->epoch, 0u);
      // A row whose first word is 0x40c00000 is taken as inactive. All tiles must point at the
      // very same row object, and such rows are left out of the timing check.
      if (exchange->row->front() == 0x40c00000) {
        if (inactive == nullptr) inactive = exchange->row.get();
        ASSERT_EQ(exchange->row.get(), inactive) << "one shared inactive row";
        continue;
      }
      // Active rows are grouped by phase, and each tile is mapped to its physical number through
      // the topology.
      active_rows[exchange->phase].push_back(
          TileProgram{*topology.physical(program.tile), *exchange->row});
    }
    // Tile 0's count is the reference that every tile's number of exchange steps must match.
    if (program.tile == 0) exchange_steps = steps;
    ASSERT_EQ(steps, exchange_steps) << "tile " << program.tile;
  }

  const Addresses addresses(schedule.allocations);
  std::size_t checked_phases = 0;
  for (std::uint64_t phase = 0; phase < schedule.phases.size(); ++phase) {
    const auto* exchange = schedule.phases[phase].exchange();
    // Phases that are not exchanges, or that move nothing, are skipped.
    if (exchange == nullptr || exchange->transfers.empty()) continue;
    SCOPED_TRACE(::testing::Message() << "phase " << phase);
    ++checked_phases;

    std::vector<Delivery> expected;
    for (const Transfer& t : exchange->transfers) {
      Delivery d;
      d.sender_physical = *topology.physical(t.source_tile);
      d.receiver_physical = *topology.physical(t.destination_tile);
      // Counts are in 4-byte words, so a 64-byte transfer is 16 words. The source is the sender's
      // home, and the destination is the receiver's staging area for this phase.
      d.count = t.bytes / 4;
      d.source_address = addresses.home(t.tensor, t.source_tile);
      d.destination_address = addresses.staged(t.tensor, t.destination_tile, phase);
      expected.push_back(d);
    }
    const std::vector<TileProgram>& tiles = active_rows[phase];
    // The checker derives deliveries from the tile programs alone, so they can be compared with
    // what the schedule asked for.
    auto found = qel_exchange_testing::check_exchange_timing(tiles);
    ASSERT_TRUE(found.has_value()) << found.error();

    // Each tile's roles follow one another in time, and what it receives lands on distinct
    // bytes.
    std::map<std::uint16_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>> bytes;
    for (const Delivery& d : *found) {
      // Each receive covers the bytes from its destination address to 4 × count past it; 4ull
      // keeps the product in 64 bits.
      bytes[d.receiver_physical].emplace_back(d.destination_address,
                                              d.destination_address + 4ull * d.count);
    }
    for (const auto& [tile, ranges] : bytes) {
      ASSERT_TRUE(disjoint(ranges)) << "receives overlap on physical tile " << tile;
    }
    for (const TileProgram& tile : tiles) {
      // Each tile's sends, and its receives counted from the select cycle, become cycle ranges
      // that must not overlap.
      const auto timeline = qel_exchange_testing::replay_tile_program(tile.words, tile.physical);
      ASSERT_TRUE(timeline.has_value()) << timeline.error();
      std::vector<std::pair<std::uint64_t, std::uint64_t>> roles;
      for (const auto& s : timeline->sends) roles.emplace_back(s.cycle, s.cycle + s.count);
      for (const auto& r : timeline->receives) {
        roles.emplace_back(r.select_cycle, r.select_cycle + r.count);
      }
      ASSERT_TRUE(disjoint(roles)) << "roles overlap on physical tile " << tile.physical;
    }

    for (Delivery& d : *found) {
      // The timing and direction fields are zeroed, so the comparison covers only who sends what,
      // from where to where.
      d.send_cycle = d.select_cycle = d.direction = d.continuation_direction = 0;
    }
    // Both lists are sorted because the order of deliveries does not matter.
    std::ranges::sort(*found);
    std::ranges::sort(expected);
    ASSERT_EQ(*found, expected);
  }
  // Every phase with active rows was checked, and the number of phases equals each tile's number
  // of exchange steps.
  EXPECT_EQ(checked_phases, active_rows.size());
  EXPECT_EQ(checked_phases, exchange_steps);
}

}  // namespace
}  // namespace qel_compiler
