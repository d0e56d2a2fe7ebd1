// Cost of building one exchange epoch on all 1472 K730 tiles as the exchange lowering does:
// plan every transfer, patch addresses, offset later slots and merge each tile's rows through
// PlanProgramBuilder. Two slots of largest point-to-point transfers between neighbouring
// tiles, then a slot of multicasts to 7 receivers each. Reports time and peak memory.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "peak_memory.hpp"
#include "qel_exchange/plan_patches.hpp"
#include "qel_exchange/plan_program.hpp"
#include "qel_exchange/topology.hpp"
#include "qel_support/tile_memory_map.hpp"

namespace {

namespace tile_memory = qel_support::tile_memory;

using namespace qel_exchange;

// Every sender plan in every slot is patched to read from this address, and every receiver to
// write at the receive window base.
constexpr std::uint32_t kSourceAddress = 0x60000;

// One exchange slot: each entry pairs a logical tile with the plan row it runs in that slot.
struct Slot {
  std::vector<std::pair<std::uint16_t, PlanProgram>> rows;
};

// Pairs tile 2k with 2k+1, each moving kMaxExchangeWords: pair 3 sends 6 to 7 when forward and 7
// to 6 otherwise, so two slots cover both directions. Returns false at the first failure, leaving
// the slot partly filled.
bool point_slot(const Topology& topology, bool forward, Slot& slot) {
  for (std::uint16_t pair = 0; pair < kK730TileCount / 2; ++pair) {
    const auto a = static_cast<std::uint16_t>(2 * pair);
    const auto b = static_cast<std::uint16_t>(a + 1);
    const std::uint16_t from = forward ? a : b;
    const std::uint16_t to = forward ? b : a;
    auto plan = topology.point_to_point(from, to, kMaxExchangeWords);
    if (!plan) return false;
    // The receiver is finalized with the sender's physical tile number, not its logical index.
    auto receiver = finalize_point_receiver(plan->receiver, topology.logical_to_physical[from]);
    if (!receiver || !patch_sender_address(plan->sender, kSourceAddress) ||
        !patch_receiver_address(*receiver, tile_memory::kReceiveWindowBase)) {
      return false;
    }
    slot.rows.emplace_back(from, plan->sender);
    slot.rows.emplace_back(to, *receiver);
  }
  return true;
}

// Groups of eight consecutive tiles: the first multicasts to the next seven (group 8 reaches tiles
// 9 to 15). A trailing group of fewer than eight tiles is skipped.
bool multicast_slot(const Topology& topology, Slot& slot) {
  for (std::uint16_t group = 0; group + 8 <= kK730TileCount; group += 8) {
    std::vector<std::uint16_t> receivers;
    for (std::uint16_t i = 1; i < 8; ++i)
      receivers.push_back(static_cast<std::uint16_t>(group + i));
    auto plan = topology.multicast(group, receivers, 1024, 0);
    if (!plan || !patch_sender_address(plan->sender, kSourceAddress)) return false;
    slot.rows.emplace_back(group, plan->sender);
    // plan->receivers is indexed in the same order as the receivers list passed in.
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      if (!patch_receiver_address(plan->receivers[i], tile_memory::kReceiveWindowBase))
        return false;
      slot.rows.emplace_back(receivers[i], plan->receivers[i]);
    }
  }
  return true;
}

void BM_ExchangeEpochOnEveryTile(benchmark::State& state) {
  const Topology topology = Topology::k730();
  std::uint64_t words = 0;
  for (auto _ : state) {
    // Slots are rebuilt on each iteration, so planning is part of the measured time.
    std::vector<Slot> slots(3);
    if (!point_slot(topology, true, slots[0]) || !point_slot(topology, false, slots[1]) ||
        !multicast_slot(topology, slots[2])) {
      state.SkipWithError("planning failed");
      return;
    }
    std::map<std::uint16_t, PlanProgramBuilder> builders;
    // start is the cycle each slot begins at. If the latest builder after slot 0 ends at cycle
    // 500, slot 1's rows are offset to begin at 501, so slots never overlap.
    std::uint32_t start = 0;
    for (auto& slot : slots) {
      std::uint32_t end = start;
      for (auto& [tile, row] : slot.rows) {
        if (!offset_plan(row, start) || !builders[tile].append_scheduled_row(row)) {
          state.SkipWithError("merging failed");
          return;
        }
        end = std::max(end, builders[tile].event_cycles);
      }
      start = end + 1;
    }
    for (auto& [tile, builder] : builders) {
      // Every builder finishes at the same cycle, one past the last slot's latest event.
      const auto program = std::move(builder).finish(start);
      if (!program) {
        state.SkipWithError("finishing failed");
        return;
      }
      // words sums over all iterations and is divided by the iteration count below.
      words += program->size();
      benchmark::DoNotOptimize(program->data());
    }
  }
  state.counters["tiles"] = static_cast<double>(topology.tile_count());
  state.counters["words_per_iteration"] =
      static_cast<double>(words) / static_cast<double>(state.iterations());
  state.counters["peak_memory_kib"] = qel_bench::peak_memory_kib();
}
BENCHMARK(BM_ExchangeEpochOnEveryTile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
