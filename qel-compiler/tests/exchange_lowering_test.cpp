/*
 * Tests how the exchange phases of a Schedule are lowered into per-epoch tile programs for the
 * k730 topology. Each test builds a schedule, lowers it through lower() with an index over the
 * schedule's own allocations, and checks the result in one of two ways. One way compares groups
 * with plans built straight from the topology and patched with the same addresses. The other runs
 * every tile row through the timing checker in expect_deliveries and compares which words reach
 * which tile addresses. Some tests also read the debug events that lowering logs, and the failure
 * tests require one error message for the whole lowering.
 */
#include "qel_compiler/lowering.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "lowering_fixture.hpp"
#include "qel_exchange/plan_patches.hpp"
#include "qel_exchange/plan_program.hpp"
#include "qel_exchange/topology.hpp"
#include "qel_exchange_testing/timing_checker.hpp"
#include "qel_support_testing/captured_log.hpp"

namespace qel_compiler {
namespace {

using qel_exchange::PlanProgram;
using qel_exchange_testing::Delivery;
using testing::home;
using testing::staging;
using testing::transfer;

// The function-local static builds the topology once and shares it across all tests, so physical()
// and lower() map tiles through the same instance.
const qel_exchange::Topology& k730() {
  static const qel_exchange::Topology topology = qel_exchange::Topology::k730();
  return topology;
}

// Dereferences the lookup directly, so callers pass only logical tiles that the topology maps;
// plans and the timing checker use the physical numbers.
std::uint16_t physical(std::uint16_t logical) { return *k730().physical(logical); }

std::expected<std::vector<LoweredExchangePhase>, CompileError> lower(const Schedule& schedule) {
  // The index is rebuilt from the schedule's allocations on every call, so each case sees exactly
  // the allocations it lists.
  const AllocationIndex index(schedule.allocations);
  return schedule.lower_exchanges_with_index(k730(), index);
}

Schedule exchange_schedule(std::uint16_t tile_count, std::vector<Transfer> transfers,
                           std::vector<Allocation> allocations) {
  // The single exchange phase is phase 0 here; tests that need earlier phases insert them in front
  // (as the empty-phase test does with a compute phase).
  Schedule s;
  s.tile_count = tile_count;
  s.phases.emplace_back(Phase::Exchange{std::move(transfers)});
  s.allocations = std::move(allocations);
  return s;
}

// The tile's data address that the row's first send reads.
std::optional<std::uint32_t> send_address(std::span<const std::uint32_t> row) {
  // The normalizer works on a mutable row, so it gets a copy and the caller's program stays as
  // lowered.
  std::vector<std::uint32_t> copy(row.begin(), row.end());
  const auto send = qel_exchange::normalize_sender_instruction(copy);
  // With no recognised send the result is nullopt, so an EXPECT_EQ against an address fails
  // instead of crashing.
  if (!send) return std::nullopt;
  return ((send->second >> 3) & 0x3ffff) * 4;
}

Delivery delivery(std::uint16_t from, std::uint16_t to, std::uint32_t words,
                  std::uint32_t source_address, std::uint32_t destination_address) {
  // Only the placement fields are set, in physical tiles; expect_deliveries clears the cycle and
  // direction fields of what it finds before comparing.
  Delivery d;
  d.sender_physical = physical(from);
  d.receiver_physical = physical(to);
  d.count = words;
  d.source_address = source_address;
  d.destination_address = destination_address;
  return d;
}

// Runs the timing checker over the epoch's rows and compares what arrives where, ignoring
// the cycles and directions that the checker has already verified against the topology.
void expect_deliveries(const LoweredExchangeEpoch& epoch, std::vector<Delivery> expected) {
  std::vector<qel_exchange_testing::TileProgram> tiles;
  // Each row must be a whole plan, from the plan entry word to the return word, and its event
  // cycles must equal the epoch's estimated_cycles, so every tile in an epoch ends on the same
  // horizon.
  for (const auto& [tile, words] : epoch.tile_rows) {
    tiles.push_back({physical(tile), words});
    const auto cycles = qel_exchange::plan_event_cycles(words);
    ASSERT_TRUE(cycles.has_value());
    EXPECT_EQ(*cycles, epoch.cost.estimated_cycles) << "tile " << tile;
    EXPECT_EQ(words.front(), qel_exchange::kPlanEntryWord);
    EXPECT_EQ(words.back(), qel_exchange::kReturnWord);
  }
  // All rows are checked together so that sends and receives on different tiles are matched; on
  // failure the checker's message is printed.
  auto found = qel_exchange_testing::check_exchange_timing(tiles);
  ASSERT_TRUE(found.has_value()) << found.error();
  for (Delivery& d : *found) {
    d.send_cycle = d.select_cycle = d.direction = d.continuation_direction = 0;
  }
  // Sorting both sides makes the comparison independent of the map order of tile_rows and of the
  // order the test lists deliveries.
  std::ranges::sort(*found);
  std::ranges::sort(expected);
  EXPECT_EQ(*found, expected);
}

TEST(ExchangeLowering, PhasesWithoutTransfersHaveNoEpoch) {
  // An exchange with no transfers, placed after a compute phase, so it becomes phase 1.
  Schedule s = exchange_schedule(4, {}, {});
  s.phases.insert(s.phases.begin(), Phase::Compute{OpId{0}, {}});
  // The capture must exist before lower() runs so the debug events land in it.
  qel_support_testing::CapturedLog events("qel_compiler=debug");
  const auto lowered = lower(s);
  ASSERT_TRUE(lowered.has_value()) << lowered.error().message();
  ASSERT_EQ(lowered->size(), 1u);
  // Only exchange phases are lowered, so the single entry carries phase index 1, with no epochs
  // and an all-default cost.
  EXPECT_EQ((*lowered)[0].phase, 1u);
  EXPECT_TRUE((*lowered)[0].epochs.empty());
  EXPECT_EQ((*lowered)[0].cost, ExchangeCost{});

  const auto composed = events.fields_of("composed exchange programs");
  ASSERT_EQ(composed.size(), 1u);
  EXPECT_EQ(composed[0]["horizon"], 0);
  EXPECT_EQ(composed[0]["tile_rows"], "{}");
  const auto summary = events.fields_of("lowered exchange schedule");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0]["phases"], 1);
  EXPECT_EQ(summary[0]["launches"], 0);
}

// One slot: a lone receiver takes the point-to-point plan, several receivers the multicast
// plan without offset; a multicast counts its words once.
TEST(ExchangeLowering, OneSlotUsesPointToPointAndMulticastPlans) {
  // Tile 0 sends 64 bytes (16 words) of tensor 5 to tile 1 alone; tile 2 sends tensor 6 to tiles 3
  // to 7, and tile 7's staging area differs from the rest, so each receiver is patched separately.
  const Schedule s = exchange_schedule(
      16,
      {transfer(0, 1, 5, 64), transfer(2, 3, 6, 64), transfer(2, 4, 6, 64), transfer(2, 5, 6, 64),
       transfer(2, 6, 6, 64), transfer(2, 7, 6, 64)},
      {home(5, 0, 0x60000), staging(5, 1, 0x50040, 0), home(6, 2, 0x60100),
       staging(6, 3, 0x50000, 0), staging(6, 4, 0x50000, 0), staging(6, 5, 0x50000, 0),
       staging(6, 6, 0x50000, 0), staging(6, 7, 0x50080, 0)});
  qel_support_testing::CapturedLog events("qel_compiler=debug");
  const auto lowered = lower(s);
  ASSERT_TRUE(lowered.has_value()) << lowered.error().message();
  ASSERT_EQ(lowered->size(), 1u);
  ASSERT_EQ((*lowered)[0].epochs.size(), 1u);
  const LoweredExchangeEpoch& epoch = (*lowered)[0].epochs[0];
  ASSERT_EQ(epoch.groups.size(), 2u);

  // The expected point-to-point plan is built independently: receiver finalized against the
  // physical sender, then sender patched with the home 0x60000 and receiver with the staging
  // 0x50040.
  auto point = k730().point_to_point(0, 1, 16);
  ASSERT_TRUE(point.has_value());
  auto point_receiver = qel_exchange::finalize_point_receiver(point->receiver, physical(0));
  ASSERT_TRUE(point_receiver.has_value());
  ASSERT_TRUE(qel_exchange::patch_sender_address(point->sender, 0x60000).has_value());
  ASSERT_TRUE(qel_exchange::patch_receiver_address(*point_receiver, 0x50040).has_value());
  const LoweredExchangeGroup& lone = epoch.groups[0];
  EXPECT_EQ(lone.source_tile, 0);
  EXPECT_EQ(lone.destination_tiles, std::vector<std::uint16_t>{1});
  EXPECT_EQ(lone.addressing, ExchangeAddressing::Absolute);
  EXPECT_EQ(lone.sender, point->sender);
  EXPECT_EQ(lone.receivers, std::vector<PlanProgram>{*point_receiver});

  const std::uint16_t receivers[] = {3, 4, 5, 6, 7};
  // Offset 0 because this group shares the first slot.
  auto multicast = k730().multicast(2, receivers, 16, 0);
  ASSERT_TRUE(multicast.has_value());
  const LoweredExchangeGroup& many = epoch.groups[1];
  EXPECT_EQ(many.destination_tiles, std::vector<std::uint16_t>(receivers, receivers + 5));
  ASSERT_EQ(many.receivers.size(), 5u);
  // The send address is checked on its own because the normalized comparison below drops it.
  EXPECT_EQ(send_address(many.sender), 0x60100u);
  // The multicast's programs, apart from the patched addresses.
  PlanProgram sender = many.sender;
  (void)qel_exchange::normalize_sender_instruction(sender);
  EXPECT_EQ(sender, multicast->sender);

  EXPECT_EQ(epoch.cost.launches, 1u);
  // 32 = 16 words for tile 1 plus 16 once for the five receivers of the multicast, not 5 * 16.
  EXPECT_EQ(epoch.cost.payload_words, 32u);
  EXPECT_EQ((*lowered)[0].cost, epoch.cost);
  // Eight rows: tiles 0 to 7 each take part; tiles 8 to 15 have none.
  EXPECT_EQ(epoch.tile_rows.size(), 8u);
  expect_deliveries(epoch,
                    {delivery(0, 1, 16, 0x60000, 0x50040), delivery(2, 3, 16, 0x60100, 0x50000),
                     delivery(2, 4, 16, 0x60100, 0x50000), delivery(2, 5, 16, 0x60100, 0x50000),
                     delivery(2, 6, 16, 0x60100, 0x50000), delivery(2, 7, 16, 0x60100, 0x50080)});

  const auto rows = events.fields_of("lowered multicast rows");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["source"], 0);
  EXPECT_EQ(rows[0]["destinations"], "[1]");
  EXPECT_EQ(rows[0]["destination_addresses"], "[0x50040]");
  EXPECT_EQ(rows[1]["destinations"], "[3, 4, 5, 6, 7]");
  // The programs are logged as patched: the sender's send word with its data address, the
  // receiver's first PIC delay with its receive address.
  const auto logs_word = [](const nlohmann::json& field, std::span<const std::uint32_t> row,
                            bool (*is)(std::uint32_t)) {
    const auto word = std::ranges::find_if(row, is);
    return word != row.end() &&
           field.get<std::string>().find(fmt::format("{:#010x}", *word)) != std::string::npos;
  };
  EXPECT_TRUE(logs_word(rows[0]["sender"], lone.sender, qel_exchange::is_send));
  EXPECT_TRUE(logs_word(rows[0]["receivers"], lone.receivers[0], qel_exchange::is_pic_delay));
  const auto composed = events.fields_of("composed exchange programs");
  ASSERT_EQ(composed.size(), 1u);
  // The logged horizon equals the epoch's estimated cycles, which every row was checked to match.
  EXPECT_EQ(composed[0]["horizon"], epoch.cost.estimated_cycles);
  const auto summary = events.fields_of("lowered exchange schedule");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0]["launches"], 1);
}

// Two groups from one tile conflict: the second slot starts one cycle after the first
// slot's last event and goes through the multicast encoder, also for a lone receiver.
TEST(ExchangeLowering, LaterSlotsAreOffsetMulticasts) {
  // Both transfers go 0 -> 1 but with tensors 5 and 6 of different sizes, so they form two groups
  // sharing tiles and land in separate slots.
  const Schedule s = exchange_schedule(4, {transfer(0, 1, 5, 64), transfer(0, 1, 6, 256)},
                                       {home(5, 0, 0x60000), home(6, 0, 0x60100, 256),
                                        staging(5, 1, 0x50000, 0), staging(6, 1, 0x50040, 0, 256)});
  const auto lowered = lower(s);
  ASSERT_TRUE(lowered.has_value()) << lowered.error().message();
  const LoweredExchangeEpoch& epoch = (*lowered)[0].epochs.at(0);
  ASSERT_EQ(epoch.groups.size(), 2u);

  const LoweredExchangeGroup& first = epoch.groups[0];
  auto first_cycles = qel_exchange::plan_event_cycles(first.sender);
  auto first_receive = qel_exchange::plan_event_cycles(first.receivers.at(0));
  ASSERT_TRUE(first_cycles && first_receive);
  // The offset is one past the later of the first group's last sender event and last receiver
  // event, so neither tile overlaps the slots.
  const std::uint32_t offset = std::max(*first_cycles, *first_receive) + 1;

  const std::uint16_t receiver[] = {1};
  // 256 bytes is 64 words; the expected plan is offset first and then patched with tensor 6's home
  // and staging addresses.
  auto expected = k730().multicast(0, receiver, 64, 0);
  ASSERT_TRUE(expected.has_value());
  ASSERT_TRUE(qel_exchange::offset_plan(expected->sender, offset).has_value());
  ASSERT_TRUE(qel_exchange::offset_plan(expected->receivers[0], offset).has_value());
  ASSERT_TRUE(qel_exchange::patch_sender_address(expected->sender, 0x60100).has_value());
  ASSERT_TRUE(qel_exchange::patch_receiver_address(expected->receivers[0], 0x50040).has_value());
  const LoweredExchangeGroup& second = epoch.groups[1];
  EXPECT_EQ(second.tensor, TensorId{6});
  EXPECT_EQ(second.sender, expected->sender);
  EXPECT_EQ(second.receivers, expected->receivers);

  EXPECT_EQ(epoch.cost.launches, 1u);
  // 80 = 16 words of tensor 5 plus 64 words of tensor 6.
  EXPECT_EQ(epoch.cost.payload_words, 80u);
  expect_deliveries(epoch,
                    {delivery(0, 1, 16, 0x60000, 0x50000), delivery(0, 1, 64, 0x60100, 0x50040)});
}

// Tile 2 receives tensor 5 in one slot and forwards it in the next, reading the copy where
// the first slot wrote it.
TEST(ExchangeLowering, ForwardingTileReceivesThenSendsInOneRow) {
  // The forwarding transfer is listed first, yet the group from tile 1 must come first because
  // tile 2 holds tensor 5 only after receiving it.
  const Schedule s = exchange_schedule(
      4, {transfer(2, 3, 5), transfer(1, 2, 5)},
      {home(5, 1, 0x60000), staging(5, 2, 0x50080, 0), staging(5, 3, 0x50000, 0)});
  const auto lowered = lower(s);
  ASSERT_TRUE(lowered.has_value()) << lowered.error().message();
  const LoweredExchangeEpoch& epoch = (*lowered)[0].epochs.at(0);
  ASSERT_EQ(epoch.groups.size(), 2u);
  EXPECT_EQ(epoch.groups[0].source_tile, 1);
  EXPECT_EQ(epoch.groups[1].source_tile, 2);
  // The forward reads tile 2's staging address 0x50080, where the first slot wrote the data.
  EXPECT_EQ(send_address(epoch.groups[1].sender), 0x50080u);

  // The forwarding row holds the receive's source selection before the send.
  const std::vector<std::uint32_t>& row = epoch.tile_rows.at(2);
  // The xpic delay of the receive must precede the first send in tile 2's single row.
  const auto first_xpic = std::ranges::find_if(row, qel_exchange::is_xpic_delay);
  const auto first_send = std::ranges::find_if(row, qel_exchange::is_send);
  ASSERT_NE(first_xpic, row.end());
  ASSERT_NE(first_send, row.end());
  EXPECT_LT(first_xpic, first_send);
  expect_deliveries(epoch,
                    {delivery(1, 2, 16, 0x60000, 0x50080), delivery(2, 3, 16, 0x50080, 0x50000)});
}

// A staged copy written by exchange phase p can be sent on from phase p + 1 (or its
// live_from, if later) until its live_until; overlapping copies keep it present until the
// last one ends. Phases 0 to 7 are exchanges; only the tested phase sends 1 -> 2.
TEST(ExchangeLowering, StagedCopiesCanBeSentOnWhileTheyLive) {
  struct Case {
    const char* what;
    std::vector<Allocation> on_sender;
    std::uint64_t phase;
    bool accepted;
  };
  const Case cases[] = {
      {"written in 2, live 2..5: not yet in 2", {staging(5, 1, 0x50100, 2, 2, 5)}, 2, false},
      {"written in 2, live 2..5: present in 3", {staging(5, 1, 0x50100, 2, 2, 5)}, 3, true},
      {"written in 2, live 2..5: present in 4", {staging(5, 1, 0x50100, 2, 2, 5)}, 4, true},
      {"written in 2, live 2..5: gone in 5", {staging(5, 1, 0x50100, 2, 2, 5)}, 5, false},
      {"live from 4: not in 3", {staging(5, 1, 0x50100, 2, 4, 5)}, 3, false},
      {"live from 4: present in 4", {staging(5, 1, 0x50100, 2, 4, 5)}, 4, true},
      {"live for ever", {staging(5, 1, 0x50100, 2, 2, kForever)}, 7, true},
      {"overlapping copies: present until the later ends",
       {staging(5, 1, 0x50100, 1, 1, 4), staging(5, 1, 0x50200, 2, 2, 6)},
       5,
       true},
      {"overlapping copies: gone after both",
       {staging(5, 1, 0x50100, 1, 1, 4), staging(5, 1, 0x50200, 2, 2, 6)},
       6,
       false},
  };
  // Each case gives tile 1 no home, so only its staging copies can serve the send in the tested
  // phase.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Schedule s;
    s.tile_count = 4;
    // Eight exchange phases, all empty except the tested one, so phase indices and lowered indices
    // coincide.
    for (std::uint64_t p = 0; p < 8; ++p) {
      std::vector<Transfer> transfers;
      if (p == c.phase) transfers.push_back(transfer(1, 2, 5));
      s.phases.emplace_back(Phase::Exchange{std::move(transfers)});
    }
    s.allocations = c.on_sender;
    // The receive area on tile 2 is written in the tested phase, so only the sender's availability
    // decides acceptance.
    s.allocations.push_back(staging(5, 2, 0x50000, c.phase));
    const auto lowered = lower(s);
    if (c.accepted) {
      ASSERT_TRUE(lowered.has_value()) << lowered.error().message();
      ASSERT_EQ(lowered->size(), 8u);
      EXPECT_EQ((*lowered)[c.phase].epochs.size(), 1u);
    } else {
      // Rejection reports the sender whose copy is absent, with the tested phase number in the
      // message.
      ASSERT_FALSE(lowered.has_value());
      EXPECT_EQ(lowered.error(),
                CompileError::graph(fmt::format("exchange phase {} staging dependencies contain "
                                                "a cycle or missing source: tensor 5 on tile 1",
                                                c.phase)));
    }
  }
}

// Data present before the phase is read from a live earlier staging copy in preference to
// the home, and from the home in preference to where this phase delivers it; data that only
// arrives during the phase is read from this phase's staging area. Of several fitting
// allocations, the first in list order serves, for the receivers too. Phase 2 is tested;
// phase 0 exchanges nothing and phase 1 computes.
TEST(ExchangeLowering, AddressesComeFromTheFirstFittingAllocation) {
  struct Case {
    const char* what;
    std::vector<Transfer> transfers;
    std::vector<Allocation> allocations;
    std::vector<Delivery> deliveries;
  };
  // Tile 2's receive area is written in phase 2, the phase under test, so it serves as the
  // destination in every case that uses it.
  const std::vector<Transfer> one_to_two = {transfer(1, 2, 5)};
  const Allocation receive_area = staging(5, 2, 0x50000, 2);
  const Case cases[] = {
      {"staged copy live in phase 2",
       one_to_two,
       {home(5, 1, 0x60000), staging(5, 1, 0x50100, 0, 0, 3), receive_area},
       {delivery(1, 2, 16, 0x50100, 0x50000)}},
      {"staged copy ended before phase 2",
       one_to_two,
       {home(5, 1, 0x60000), staging(5, 1, 0x50100, 0, 0, 2), receive_area},
       {delivery(1, 2, 16, 0x60000, 0x50000)}},
      {"a home alias first",
       one_to_two,
       {Allocation{TensorId{5}, 1, 0x60400, 64, 0, kForever,
                   AllocationKind::HomeAlias{TensorId{9}}},
        home(5, 1, 0x60000), receive_area},
       {delivery(1, 2, 16, 0x60400, 0x50000)}},
      {"two live staged copies: the first",
       one_to_two,
       {staging(5, 1, 0x50100, 0, 0, 3), staging(5, 1, 0x50200, 0, 0, 3), receive_area},
       {delivery(1, 2, 16, 0x50100, 0x50000)}},
      {"at home and also delivered in this phase: the home",
       {transfer(0, 1, 5), transfer(1, 2, 5)},
       {home(5, 0, 0x60000), staging(5, 1, 0x50100, 2), home(5, 1, 0x60200), receive_area},
       {delivery(0, 1, 16, 0x60000, 0x50100), delivery(1, 2, 16, 0x60200, 0x50000)}},
      {"forwarded: the first staging area of this phase, both ways",
       {transfer(0, 1, 5), transfer(1, 2, 5)},
       {home(5, 0, 0x60000), staging(5, 1, 0x50200, 2), staging(5, 1, 0x50300, 2), receive_area,
        staging(5, 2, 0x50400, 2)},
       {delivery(0, 1, 16, 0x60000, 0x50200), delivery(1, 2, 16, 0x50200, 0x50000)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Schedule s;
    s.tile_count = 4;
    s.phases.emplace_back(Phase::Exchange{});
    s.phases.emplace_back(Phase::Compute{OpId{1}, {}});
    s.phases.emplace_back(Phase::Exchange{c.transfers});
    s.allocations = c.allocations;
    const auto lowered = lower(s);
    ASSERT_TRUE(lowered.has_value()) << lowered.error().message();
    // Phases 0 and 2 are exchanges and phase 1 computes, so index 1 of the result is phase 2.
    ASSERT_EQ(lowered->size(), 2u);
    expect_deliveries((*lowered)[1].epochs.at(0), c.deliveries);
  }
}

TEST(ExchangeLowering, FailuresEndTheWholeLowering) {
  struct Case {
    const char* what;
    Schedule schedule;
    std::string message;
  };
  const std::vector<Allocation> homes = {home(5, 0, 0x60000)};
  std::vector<Case> cases;
  // 1473 tiles exceed what the topology has, and this is rejected before any transfer is looked
  // at.
  cases.push_back({"more schedule tiles than the topology has", exchange_schedule(1473, {}, {}),
                   "invalid graph: exchange topology has too few tiles"});
  cases.push_back({"a transfer tile beyond the schedule's tiles",
                   exchange_schedule(4, {transfer(0, 5, 5)}, homes),
                   "invalid graph: exchange transfer tile 5 exceeds tile count 4"});
  // 6 bytes is not a whole number of 4-byte words.
  cases.push_back({"part of a word",
                   exchange_schedule(4, {transfer(0, 2, 5, 6)},
                                     {home(5, 0, 0x60000), staging(5, 2, 0x50000, 0)}),
                   "invalid graph: tensor 5 exchange size is not whole words"});
  // Without a staging area the size error still comes first, so the size check runs before the
  // staging lookup.
  cases.push_back({"part of a word, and no staging area either: the size decides",
                   exchange_schedule(4, {transfer(0, 2, 5, 6)}, homes),
                   "invalid graph: tensor 5 exchange size is not whole words"});
  // Tile 2's staging area is written in phase 1, not phase 0, so it does not count for this phase.
  cases.push_back({"no staging area on the receiver",
                   exchange_schedule(
                       4, {transfer(0, 1, 5), transfer(0, 2, 5)},
                       {home(5, 0, 0x60000), staging(5, 1, 0x50000, 0), staging(5, 2, 0x50000, 1)}),
                   "SRAM allocation failed: missing staging allocation for tensor 5 on tile 2"});
  // 4149 * 4 bytes is 4149 words, one beyond the 4148 a transfer carries.
  cases.push_back({"more words than one transfer carries",
                   exchange_schedule(4, {transfer(0, 1, 5, 4149 * 4)},
                                     {home(5, 0, 0x60000), staging(5, 1, 0x50000, 0)}),
                   "exchange lowering failed: exchange count 4149 is outside 1..=4148"});
  cases.push_back(
      {"a receive address outside the window",
       exchange_schedule(4, {transfer(0, 1, 5)}, {home(5, 0, 0x60000), staging(5, 1, 0x58000, 0)}),
       "exchange lowering failed: tile address 0x58000 is not encodable"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto lowered = lower(c.schedule);
    ASSERT_FALSE(lowered.has_value());
    // Comparing the message text covers the category prefix that each error kind adds.
    EXPECT_EQ(lowered.error().message(), c.message);
  }
}

}  // namespace
}  // namespace qel_compiler
