// The timing checker on hand-made epochs, then on thousands of random epochs of point-to-point
// and multicast transfers merged through PlanProgramBuilder: every epoch must check out, and
// every epoch with one bit of one word flipped must not.
#include "qel_exchange_testing/timing_checker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "qel_exchange/plan_patches.hpp"
#include "qel_exchange/plan_program.hpp"
#include "qel_exchange/topology.hpp"
#include "qel_support/tile_memory_map.hpp"

namespace qel_exchange {
namespace {

using qel_exchange_testing::check_exchange_deliveries;
using qel_exchange_testing::check_exchange_timing;
using qel_exchange_testing::Delivery;
using qel_exchange_testing::TileProgram;

// Fixture holding the k730 topology, in which logical tiles 0, 1 and 2 sit at physical tiles 0, 2
// and 64.
class TimingChecker : public testing::Test {
 protected:
  // Tile 0 (physical 0) sends 16 words to tile 1 (physical 2); tile 2 (physical 64) idles.
  std::vector<TileProgram> point_epoch(bool patch_receiver = true) const {
    // The sender reads from 0x60000. The receiver is finalized as hearing physical tile 0 and
    // writes at 0x50100, unless patch_receiver is false; then its address is left unpatched so the
    // checker can reject it.
    auto plan = *topology.point_to_point(0, 1, 16);
    EXPECT_TRUE(patch_sender_address(plan.sender, 0x60000).has_value());
    PlanProgram receiver = *finalize_point_receiver(plan.receiver, 0);
    if (patch_receiver) {
      EXPECT_TRUE(patch_receiver_address(receiver, 0x50100).has_value());
    }
    // Each row goes through its own builder. Every tile, the idle one included, is finished at
    // cycle 300, so all three end together, which the uneven case below shows the checker demands.
    std::vector<TileProgram> tiles;
    for (const auto& [physical, row] :
         {std::pair{std::uint16_t{0}, plan.sender}, std::pair{std::uint16_t{2}, receiver}}) {
      PlanProgramBuilder builder;
      EXPECT_TRUE(builder.append_scheduled_row(row).has_value());
      tiles.push_back({physical, *std::move(builder).finish(300)});
    }
    tiles.push_back({64, *PlanProgramBuilder{}.finish(300)});
    return tiles;
  }

  const Topology topology = Topology::k730();
};

TEST_F(TimingChecker, FindsThePointToPointDelivery) {
  const auto found = check_exchange_timing(point_epoch());
  ASSERT_TRUE(found.has_value()) << found.error();
  // Sent after the 139-count delay, selected at cycle 112 = 140 + time_to_mux(0, 2).
  const Delivery expected{0, 2, 16, 0x60000, 0x50100, 140, 112, 1, 0};
  EXPECT_EQ(*found, std::vector<Delivery>{expected});
  EXPECT_TRUE(check_exchange_deliveries(point_epoch(), {expected}).has_value());
  // Moving only the destination by one word must fail the check, and the error must name the
  // expected delivery as missing.
  Delivery elsewhere = expected;
  elsewhere.destination_address = 0x50104;
  const auto differ = check_exchange_deliveries(point_epoch(), {elsewhere});
  ASSERT_FALSE(differ.has_value());
  EXPECT_NE(differ.error().find("missing: 0 -> 2: 16 words 0x60000 -> 0x50104"), std::string::npos)
      << differ.error();
}

TEST_F(TimingChecker, RejectsBrokenEpochs) {
  struct Case {
    const char* what;
    std::vector<TileProgram> tiles;
    std::string error_part;
  };
  // Each case breaks one thing in a fresh point_epoch and looks for one phrase in the error. The
  // sender's words are entry, delay(139), send, padding delay(143) and return, since 300 minus 156
  // leaves 144 cycles.
  auto late_send = point_epoch();
  late_send[0].words[1] = delay(139 + 1);  // the send moves one cycle later
  // The zero word inserted before the return is what the checker reports for this case.
  late_send[0].words.insert(late_send[0].words.end() - 1, 0);
  auto late_send_padded = point_epoch();
  late_send_padded[0].words[1] = delay(140);
  late_send_padded[0].words[3] = delay(142);  // and the padding one shorter
  auto short_receive = point_epoch();
  short_receive[1].words[4] = delay(19);   // the window closes a cycle early
  short_receive[1].words[5] = delay(114);  // and the padding makes up for it
  auto unreceived = point_epoch();
  unreceived.erase(unreceived.begin() + 1);
  auto wrong_way = point_epoch();
  // The same 16-word send from 0x60000, but with direction 2 where direction(0, 2) is 1.
  wrong_way[0].words[2] = 0x79e00002 | (0x60000 / 4) << 3;
  auto no_entry = point_epoch();
  no_entry[2].words[0] = 0x41800001;
  const std::vector<Case> cases = {
      {"unpatched receive", point_epoch(false), "receive address not patched"},
      {"stray word", late_send, "not a word of a receive or send"},
      {"late send", late_send_padded, "which sends nothing at cycle 140"},
      {"count mismatch", short_receive, "tile 2 receives 15 words from tile 0, which sends 16"},
      {"nobody listens", unreceived, "tile 0 sends at cycle 140 to nobody"},
      {"routed away", wrong_way, "tile 0 sends away from tile 2"},
      {"no entry word", no_entry, "tile 64: a program starts with the entry word"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto found = check_exchange_timing(c.tiles);
    ASSERT_FALSE(found.has_value());
    EXPECT_NE(found.error().find(c.error_part), std::string::npos) << found.error();
  }

  // Tile 64's padding is one cycle longer, so it ends at 301 while the others end at 300.
  auto uneven = point_epoch();
  uneven[2].words[1] = delay(300);
  const auto found = check_exchange_timing(uneven);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error(), "tile 64 ends at cycle 301, tile 0 at cycle 300");
}

// Random epochs: slots of transfers between disjoint tiles, one slot after the other.
struct RandomEpoch {
  // One program per logical tile that acted or idled, each finished at the same horizon.
  std::vector<TileProgram> tiles;
  // Deliveries the checker must find, computed here from slot_start, time_to_mux and direction.
  std::vector<Delivery> expected;
};

// Builds one random epoch from a seed. The same seed gives the same epoch, and, through pick, the
// same flipped bit afterwards.
class EpochMaker {
 public:
  EpochMaker(const Topology& topology, std::uint32_t seed) : topology_(topology), rng_(seed) {}

  // Slots run one after another. The next slot begins 1 to 40 cycles after the latest event of the
  // current one, so a tile's rows never overlap in its builder.
  std::expected<RandomEpoch, std::string> make() {
    // Keyed by logical tile, so operator[] creates a builder on first use and tiles come out in
    // logical order.
    std::map<std::uint16_t, PlanProgramBuilder> builders;  // by logical tile
    RandomEpoch epoch;
    // Half the epochs start at cycle 0, the rest 1 to 300 cycles in.
    std::uint32_t slot_start = pick(0, 1) == 0 ? 0 : pick(1, 300);
    const std::uint32_t slots = pick(1, 4);
    for (std::uint32_t slot = 0; slot < slots; ++slot) {
      // Cleared each slot: a tile may act in several slots but only once within one slot.
      std::set<std::uint16_t> busy;
      std::vector<std::pair<std::uint16_t, PlanProgram>> rows;
      const std::uint32_t transfers = pick(1, 3);
      for (std::uint32_t t = 0; t < transfers; ++t) {
        const bool multicast = pick(0, 1) == 1;
        const std::uint16_t sender = free_tile(busy);
        std::vector<std::uint16_t> receivers(multicast ? pick(1, 4) : 1);
        for (auto& receiver : receivers) receiver = free_tile(busy);
        auto made = multicast ? plan_multicast(sender, receivers, slot_start, epoch, rows)
                              : plan_point(sender, receivers.front(), slot_start, epoch, rows);
        if (!made) return std::unexpected(made.error());
      }
      std::uint32_t slot_end = slot_start;
      for (auto& [logical, row] : rows) {
        // The row goes through offset_plan with slot_start before its event cycles feed slot_end.
        // The expected deliveries were computed with that same slot_start.
        if (auto offset = offset_plan(row, slot_start); !offset) {
          return std::unexpected(offset.error().message());
        }
        slot_end = std::max(slot_end, *plan_event_cycles(row));
        if (auto appended = builders[logical].append_scheduled_row(row); !appended) {
          return std::unexpected(appended.error().message());
        }
      }
      slot_start = slot_end + pick(1, 40);
    }
    // Touching two random tiles adds up to two idle builders. A tile already present is left as it
    // is.
    for (int idle = 0; idle < 2; ++idle) builders[pick_tile()];
    std::uint32_t horizon = 0;
    for (const auto& [logical, builder] : builders)
      horizon = std::max(horizon, builder.event_cycles);
    // A shared horizon 0 to 50 cycles past the latest event makes every tile end at the same
    // cycle.
    horizon += pick(0, 50);
    for (auto& [logical, builder] : builders) {
      auto words = std::move(builder).finish(horizon);
      if (!words) return std::unexpected(words.error().message());
      epoch.tiles.push_back({physical(logical), std::move(*words)});
    }
    return epoch;
  }

  // Uniform over low..high inclusive, drawn from the seeded generator.
  std::uint32_t pick(std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(rng_);
  }

 private:
  using Rows = std::vector<std::pair<std::uint16_t, PlanProgram>>;

  std::expected<void, std::string> plan_point(std::uint16_t sender, std::uint16_t receiver,
                                              std::uint32_t slot_start, RandomEpoch& epoch,
                                              Rows& rows) {
    const std::uint32_t count = pick_count();
    auto plan = topology_.point_to_point(sender, receiver, count);
    if (!plan) return std::unexpected(plan.error().message());
    const std::uint16_t from = physical(sender);
    const std::uint16_t to = physical(receiver);
    auto program = finalize_point_receiver(plan->receiver, from);
    if (!program) return std::unexpected(program.error().message());
    const std::uint32_t source = pick_source();
    const std::uint32_t destination = pick_destination();
    if (!patch_sender_address(plan->sender, source) ||
        !patch_receiver_address(*program, destination)) {
      return std::unexpected("patch failed");
    }
    rows.emplace_back(sender, plan->sender);
    rows.emplace_back(receiver, *program);
    // The point-to-point timing: send at 112 - time_to_mux, select at 112.
    const std::uint32_t way = direction(from, to);
    // From physical 0 to 2, time_to_mux is -28, so the send is at slot_start + 140. From 1440 to 0
    // it is 112, so the send is at slot_start itself.
    const auto send_cycle = static_cast<std::uint32_t>(static_cast<std::int32_t>(slot_start) + 112 -
                                                       time_to_mux(from, to));
    // The last field repeats the direction only when the count exceeds 64, the most one send word
    // holds with its count field at 63. Otherwise it is 0.
    epoch.expected.push_back({from, to, count, source, destination, send_cycle, slot_start + 112,
                              way, count > 64 ? way : 0});
    return {};
  }

  std::expected<void, std::string> plan_multicast(std::uint16_t sender,
                                                  const std::vector<std::uint16_t>& receivers,
                                                  std::uint32_t slot_start, RandomEpoch& epoch,
                                                  Rows& rows) {
    const std::uint32_t count = pick_count();
    // Half the multicasts add no scheduling offset. The rest add 1 to 2000 cycles.
    const std::uint32_t schedule_offset = pick(0, 1) == 0 ? 0 : pick(1, 2000);
    auto plan = topology_.multicast(sender, receivers, count, schedule_offset);
    if (!plan) return std::unexpected(plan.error().message());
    const std::uint16_t from = physical(sender);
    const std::uint32_t source = pick_source();
    if (!patch_sender_address(plan->sender, source)) return std::unexpected("patch failed");
    rows.emplace_back(sender, plan->sender);
    // The send waits until the earliest receiver can take it, then schedule_offset more.
    std::int32_t minimum_mux = time_to_mux(from, physical(receivers.front()));
    for (const auto receiver : receivers) {
      minimum_mux = std::min(minimum_mux, time_to_mux(from, physical(receiver)));
    }
    // A negative minimum mux time delays the send by its size: -78 sends 78 cycles after
    // slot_start. A non-negative minimum adds nothing.
    const auto send_cycle =
        slot_start + static_cast<std::uint32_t>(std::max(-minimum_mux, 0)) + schedule_offset;
    // A single receiver keeps its route direction. Several receivers use direction 3, which is
    // also the second direction for counts above 64.
    const std::uint32_t first_way =
        receivers.size() == 1 ? direction(from, physical(receivers[0])) : 3;
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      const std::uint16_t to = physical(receivers[i]);
      const std::uint32_t destination = pick_destination();
      if (!patch_receiver_address(plan->receivers[i], destination)) {
        return std::unexpected("patch failed");
      }
      rows.emplace_back(receivers[i], plan->receivers[i]);
      // Each receiver selects at send_cycle plus its own time_to_mux. That is never before
      // slot_start + schedule_offset, because send_cycle already absorbs the most negative mux
      // time.
      epoch.expected.push_back({from, to, count, source, destination, send_cycle,
                                static_cast<std::uint32_t>(static_cast<std::int32_t>(send_cycle) +
                                                           time_to_mux(from, to)),
                                first_way, count > 64 ? 3u : 0u});
    }
    return {};
  }

  // A quarter of the counts are edge values around 52, 64 and 4148, a quarter come from 1..128,
  // and the remaining half from 1..kMaxExchangeWords.
  std::uint32_t pick_count() {
    static constexpr std::uint32_t kEdges[] = {1, 2, 51, 52, 53, 63, 64, 65, 66, 4147, 4148};
    switch (pick(0, 3)) {
      case 0:
        return kEdges[pick(0, std::size(kEdges) - 1)];
      case 1:
        return pick(1, 128);
      default:
        return pick(1, kMaxExchangeWords);
    }
  }
  // Word-aligned source addresses from 0 to 0xffffc.
  std::uint32_t pick_source() { return pick(0, 0x3ffff) * 4; }
  // Word-aligned destinations within the 0x8000 bytes starting at kReceiveWindowBase.
  std::uint32_t pick_destination() {
    return qel_support::tile_memory::kReceiveWindowBase + pick(0, 0x1fff) * 4;
  }
  std::uint16_t pick_tile() { return static_cast<std::uint16_t>(pick(0, kK730TileCount - 1)); }
  // Draws until an unclaimed tile comes up, then claims it. A slot uses at most 15 of 1472 tiles,
  // so this ends quickly.
  std::uint16_t free_tile(std::set<std::uint16_t>& busy) {
    for (;;) {
      const std::uint16_t tile = pick_tile();
      if (busy.insert(tile).second) return tile;
    }
  }
  std::uint16_t physical(std::uint16_t logical) const {
    return topology_.logical_to_physical[logical];
  }

  // Held by reference, so the Topology must outlive the maker.
  const Topology& topology_;
  std::mt19937 rng_;
};

// For every seed, the epoch must check out against its expected deliveries. Then one random bit of
// one random word in one tile is flipped, and the check must fail.
TEST_F(TimingChecker, RandomEpochsCheckOutAndAnyFlippedBitIsCaught) {
  constexpr std::uint32_t kEpochs = 3000;
  std::size_t deliveries = 0;
  for (std::uint32_t seed = 0; seed < kEpochs; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    EpochMaker maker(topology, seed);
    auto epoch = maker.make();
    ASSERT_TRUE(epoch.has_value()) << epoch.error();
    const auto checked = check_exchange_deliveries(epoch->tiles, epoch->expected);
    ASSERT_TRUE(checked.has_value()) << checked.error();
    deliveries += epoch->expected.size();

    // These draws continue the epoch's generator, so a failing seed reproduces the same flip.
    auto& tile = epoch->tiles[maker.pick(0, static_cast<std::uint32_t>(epoch->tiles.size() - 1))];
    const std::uint32_t index = maker.pick(0, static_cast<std::uint32_t>(tile.words.size() - 1));
    const std::uint32_t bit = maker.pick(0, 31);
    tile.words[index] ^= 1u << bit;
    EXPECT_FALSE(check_exchange_deliveries(epoch->tiles, epoch->expected).has_value())
        << "tile " << tile.physical << " word " << index << " bit " << bit;
  }
  // More than three deliveries per epoch on average shows the epochs carry real traffic.
  EXPECT_GT(deliveries, kEpochs * 3);
}

}  // namespace
}  // namespace qel_exchange
