#include "qel_standin/card/exchange_resolution.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "exchange_step_fixture.hpp"
#include "qel_exchange/plan_patches.hpp"
#include "qel_exchange/plan_program.hpp"
#include "qel_exchange/topology.hpp"
#include "qel_exchange/word_format.hpp"
#include "qel_exchange/words.hpp"
#include "qel_exchange_testing/timing_checker.hpp"

namespace {

using namespace qel_standin::card;
using namespace qel_standin::card::testing;
namespace qx = qel_exchange;
namespace qxt = qel_exchange_testing;
namespace memory_map = qel_support::tile_memory;

const qx::Topology& k730() {
  static const qx::Topology topology = qx::Topology::k730();
  return topology;
}

std::uint16_t logical_of(std::uint16_t physical) {
  const auto& table = k730().logical_to_physical;
  return static_cast<std::uint16_t>(std::ranges::find(table, physical) - table.begin());
}

// ---------------------------------------------------------------------------------------------
// Planned transfers against the timing checker: the bytes that the card delivers are exactly
// the checker's deliveries, applied in send order.

constexpr std::uint32_t kSource = memory_map::kDefaultDataBase;
constexpr std::uint32_t kReceive = memory_map::kReceiveWindowBase + 0x100;

struct Transfer {
  std::uint16_t sender = 0;              // logical
  std::vector<std::uint16_t> receivers;  // logical; one receiver without `multicast` is a
  std::uint32_t count = 0;               // point-to-point plan
  bool multicast = false;
  std::uint32_t schedule_offset = 0;  // multicast only
  // A multicast of a later slot: offset_plan delays all its rows by this many cycles.
  std::uint32_t later = 0;
  std::uint32_t receive = kReceive;
};

// Each tile's plan rows, merged in the order given, all finished at the latest row's end.
std::vector<qxt::TileProgram> epoch_programs(
    const std::map<std::uint16_t, std::vector<qx::PlanProgram>>& rows) {
  std::map<std::uint16_t, qx::PlanProgramBuilder> builders;
  std::uint32_t horizon = 0;
  for (const auto& [physical, tile_rows] : rows) {
    auto& builder = builders[physical];
    for (const auto& row : tile_rows) EXPECT_TRUE(builder.append_scheduled_row(row).has_value());
    horizon = std::max(horizon, builder.event_cycles);
  }
  std::vector<qxt::TileProgram> programs;
  for (auto& [physical, builder] : builders) {
    auto words = std::move(builder).finish(horizon);
    EXPECT_TRUE(words.has_value());
    programs.push_back({physical, words.value_or(std::vector<std::uint32_t>{})});
  }
  return programs;
}

// The rows of the transfers; a tile that takes part in several has their rows in the order given.
std::map<std::uint16_t, std::vector<qx::PlanProgram>> planned_rows(
    std::span<const Transfer> transfers) {
  std::map<std::uint16_t, std::vector<qx::PlanProgram>> rows;
  for (const Transfer& t : transfers) {
    const std::uint16_t sender = *k730().physical(t.sender);
    if (!t.multicast) {
      const auto plan = k730().point_to_point(t.sender, t.receivers.at(0), t.count);
      EXPECT_TRUE(plan.has_value()) << plan.error().message();
      auto send = plan->sender;
      EXPECT_TRUE(qx::patch_sender_address(send, kSource).has_value());
      auto receive = qx::finalize_point_receiver(plan->receiver, sender);
      EXPECT_TRUE(receive.has_value());
      EXPECT_TRUE(qx::patch_receiver_address(*receive, t.receive).has_value());
      rows[sender].push_back(send);
      rows[*k730().physical(t.receivers[0])].push_back(*receive);
      continue;
    }
    auto plan = k730().multicast(t.sender, t.receivers, t.count, t.schedule_offset);
    EXPECT_TRUE(plan.has_value()) << plan.error().message();
    EXPECT_TRUE(qx::offset_plan(plan->sender, t.later).has_value());
    EXPECT_TRUE(qx::patch_sender_address(plan->sender, kSource).has_value());
    rows[sender].push_back(plan->sender);
    for (std::size_t i = 0; i < t.receivers.size(); ++i) {
      EXPECT_TRUE(qx::offset_plan(plan->receivers[i], t.later).has_value());
      EXPECT_TRUE(qx::patch_receiver_address(plan->receivers[i], t.receive).has_value());
      rows[*k730().physical(t.receivers[i])].push_back(plan->receivers[i]);
    }
  }
  return rows;
}

// Places the programs (and a few tiles with the inactive row) and checks the step.
void expect_card_delivers_what_the_checker_predicts(std::span<const qxt::TileProgram> programs,
                                                    std::span<const std::uint16_t> idle_tiles) {
  ExchangeStep step;
  for (const auto& program : programs) step.place_row(program.physical, program.words);
  for (const std::uint16_t idle : idle_tiles) {
    if (std::ranges::none_of(programs, [&](const auto& p) { return p.physical == idle; })) {
      step.place_inactive_row(idle);
    }
  }
  expect_step_delivers_what_the_checker_predicts(step, programs, k730());
}

// `count` distinct logical tiles, drawn at random.
std::vector<std::uint16_t> distinct_tiles(std::mt19937& rng, std::size_t count) {
  std::vector<std::uint16_t> all(qx::kK730TileCount);
  std::iota(all.begin(), all.end(), std::uint16_t{0});
  std::ranges::shuffle(all, rng);
  all.resize(count);
  return all;
}

std::vector<Transfer> random_transfers(std::uint32_t seed) {
  std::mt19937 rng(seed);
  const auto tiles = distinct_tiles(rng, 60);
  std::vector<Transfer> transfers;
  std::size_t next = 0;
  std::uniform_int_distribution<std::uint32_t> count(1, 300);
  for (int pair = 0; pair < 8; ++pair, next += 2) {
    transfers.push_back({tiles[next], {tiles[next + 1]}, count(rng)});
  }
  for (std::size_t receivers : {1u, 3u, 7u, 12u}) {
    Transfer t{tiles[next],
               {},
               count(rng),
               true,
               std::uniform_int_distribution<std::uint32_t>(0, 40)(rng)};
    t.receivers.assign(tiles.begin() + static_cast<std::ptrdiff_t>(next + 1),
                       tiles.begin() + static_cast<std::ptrdiff_t>(next + 1 + receivers));
    next += 1 + receivers;
    transfers.push_back(std::move(t));
  }
  return transfers;
}

TEST(ExchangeResolution, DeliversWhatTheTimingCheckerPredictsForPlannedTransfers) {
  const struct {
    std::string name;
    std::vector<Transfer> transfers;
  } cases[] = {
      {"logical 0 to 1, 16 words", {{0, {1}, 16}}},
      {"logical 46 to 0, 100 words", {{46, {0}, 100}}},
      {"the slowest pair, physical 1440 to 0", {{logical_of(1440), {logical_of(0)}, 8}}},
      {"1 word", {{5, {900}, 1}}},
      {"51 words", {{5, {900}, 51}}},
      {"52 words", {{900, {5}, 52}}},
      {"53 words", {{700, {701}, 53}}},
      {"65 words: a continuation of one word", {{3, {1400}, 65}}},
      {"4148 words", {{1471, {2}, 4148}}},
      {"multicast of 1 word", {{10, {11, 500, 1000}, 1, true}}},
      {"multicast of 52 words, offset", {{10, {11, 500, 1000}, 52, true, 17}}},
      {"multicast to one receiver, continuation", {{40, {41}, 200, true}}},
      {"multicast of 4148 words", {{1000, {0, 999, 1471}, 4148, true}}},
      {"2 words", {{5, {900}, 2}}},
      {"a receiver in row 22, 40 words", {{44, {45}, 40}}},
      {"a receiver in row 22, 300 words", {{44, {45}, 300}}},
      {"multicast of 51 and of 53 words", {{10, {11, 45}, 51, true}, {20, {21, 46}, 53, true}}},
      {"multicast of a later slot", {{10, {11, 500, 45}, 70, true, 0, 400}}},
      // Tile 1 receives in the first slot and again in a later one, at another address.
      {"a tile's receive rows merged",
       {{0, {1}, 100}, {2, {1, 47}, 60, true, 0, 300, kReceive + 0x1000}}},
      {"random pairs and multicasts, seed 1", random_transfers(1)},
      {"random pairs and multicasts, seed 2", random_transfers(2)},
  };
  const std::uint16_t idle[] = {1300, 1301};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_card_delivers_what_the_checker_predicts(epoch_programs(planned_rows(c.transfers)), idle);
  }
}

// A planned receiver row with one word changed: the PIC delay counting longer, so that it binds
// the receive address later, or the landing pad after the receive window counting shorter. The
// receiver is the first of the transfer; its row is the epoch's longest, so the pad is its
// last word before the return word.
enum class Change { RaisePic, CutPad, ZeroPad };
enum class Refused { No, AtPic, AtReturn };

TEST(ExchangeResolution, ReceivesBindAndLandWhenThePlansTimeThem) {
  const struct {
    std::string name;
    Transfer transfer;
    Change change;
    std::uint32_t by = 0;
    Refused refused;
  } cases[] = {
      // The PIC of every shape binds in the very cycle the first word lands, but for 52 words,
      // where it binds one cycle earlier.
      {"16 words, the PIC raised by 1", {0, {1}, 16}, Change::RaisePic, 1, Refused::AtPic},
      {"16 words, the PIC raised by 64", {0, {1}, 16}, Change::RaisePic, 64, Refused::AtPic},
      {"51 words, the PIC raised by 1", {0, {1}, 51}, Change::RaisePic, 1, Refused::AtPic},
      {"52 words, the PIC raised by 1", {0, {1}, 52}, Change::RaisePic, 1, Refused::No},
      {"52 words, the PIC raised by 2", {0, {1}, 52}, Change::RaisePic, 2, Refused::AtPic},
      {"53 words, the PIC raised by 1", {0, {1}, 53}, Change::RaisePic, 1, Refused::AtPic},
      {"100 words, the PIC raised by 64", {0, {1}, 100}, Change::RaisePic, 64, Refused::AtPic},
      {"row 22, 40 words, the PIC raised by 1",
       {44, {45}, 40},
       Change::RaisePic,
       1,
       Refused::AtPic},
      {"row 22, 300 words, the PIC raised by 1",
       {44, {45}, 300},
       Change::RaisePic,
       1,
       Refused::AtPic},
      {"multicast of 1 word, the PIC raised by 1",
       {10, {11}, 1, true},
       Change::RaisePic,
       1,
       Refused::AtPic},
      {"multicast of 52 words, offset, the PIC raised by 2",
       {10, {11}, 52, true, 17},
       Change::RaisePic,
       2,
       Refused::AtPic},
      {"multicast of a later slot, the PIC raised by 1",
       {10, {45}, 60, true, 0, 300},
       Change::RaisePic,
       1,
       Refused::AtPic},
      // Every shape's row ends 6 cycles after its last word has landed.
      {"16 words, the pad cut by 6", {0, {1}, 16}, Change::CutPad, 6, Refused::No},
      {"16 words, the pad cut by 7", {0, {1}, 16}, Change::CutPad, 7, Refused::AtReturn},
      {"2 words, the pad of 6 cycles set to 0", {0, {1}, 2}, Change::ZeroPad, 0, Refused::No},
      {"3 words, the pad set to 0", {0, {1}, 3}, Change::ZeroPad, 0, Refused::AtReturn},
      {"52 words, the pad set to 0", {0, {1}, 52}, Change::ZeroPad, 0, Refused::AtReturn},
      {"100 words, the pad set to 0", {0, {1}, 100}, Change::ZeroPad, 0, Refused::AtReturn},
      {"row 22, 300 words, the pad cut by 7",
       {44, {45}, 300},
       Change::CutPad,
       7,
       Refused::AtReturn},
      {"multicast of 1 word, the pad of 6 cycles set to 0",
       {10, {11}, 1, true},
       Change::ZeroPad,
       0,
       Refused::No},
      {"multicast of a later slot, the pad cut by 6",
       {10, {45}, 30, true, 0, 300},
       Change::CutPad,
       6,
       Refused::No},
      {"multicast of a later slot, the pad cut by 7",
       {10, {45}, 30, true, 0, 300},
       Change::CutPad,
       7,
       Refused::AtReturn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Transfer& t = c.transfer;
    auto programs = epoch_programs(planned_rows(std::span(&t, 1)));
    const std::uint16_t receiver = *k730().physical(t.receivers.front());
    const auto program = std::ranges::find(programs, receiver, &qxt::TileProgram::physical);
    ASSERT_NE(program, programs.end());
    std::vector<std::uint32_t>& words = program->words;
    const auto pic_at =
        static_cast<std::size_t>(std::ranges::find_if(words, qx::is_pic_delay) - words.begin());
    const std::size_t pad_at = words.size() - 2;
    const std::size_t return_at = words.size() - 1;
    ASSERT_LT(pic_at, pad_at);
    ASSERT_TRUE(qx::is_delay(words[pad_at])) << "the receiver's row is not the longest";
    const auto& pic_count = qx::format::kPicDelay.count;
    const auto& pad_count = qx::format::kDelay.count;
    const std::uint32_t pic = pic_count.get(words[pic_at]);
    const std::uint32_t pad = pad_count.get(words[pad_at]);
    switch (c.change) {
      case Change::RaisePic:
        ASSERT_TRUE(pic_count.fits(pic + c.by));
        words[pic_at] = pic_count.with(words[pic_at], pic + c.by);
        break;
      case Change::CutPad:
        ASSERT_GE(pad, c.by);
        words[pad_at] = pad_count.with(words[pad_at], pad - c.by);
        break;
      case Change::ZeroPad:
        words[pad_at] = pad_count.with(words[pad_at], 0);
        break;
    }

    ExchangeStep step;
    for (const auto& p : programs) step.place_row(p.physical, p.words);
    const std::uint16_t sender = *k730().physical(t.sender);
    step.fill(sender, kSource, t.count);
    std::vector<ExchangeFault> faults;
    if (c.refused != Refused::No) {
      const std::size_t at = c.refused == Refused::AtPic ? pic_at : return_at;
      faults.push_back({receiver, {FaultCode::ExchangeError, row_word(at)}});
    }
    const auto participants = step.participants();
    EXPECT_EQ(resolve_exchange_step(participants, k730()), faults);
    const auto received = step.bytes(receiver, kReceive, t.count * 4);
    if (faults.empty()) {
      EXPECT_EQ(received, step.bytes(sender, kSource, t.count * 4));
    } else {
      EXPECT_EQ(received, std::vector<std::uint8_t>(t.count * 4, 0));
    }
  }
}

TEST(ExchangeResolution, ALaterSlotForwardsWhatAnEarlierSlotDelivered) {
  // Logical 0 sends to 1, then 1 passes the received words on to 2 from its receive window.
  constexpr std::uint32_t kCount = 16;
  auto first = *k730().point_to_point(0, 1, kCount);
  auto second = *k730().point_to_point(1, 2, kCount);
  const std::uint16_t a = *k730().physical(0);
  const std::uint16_t b = *k730().physical(1);
  const std::uint16_t c = *k730().physical(2);
  ASSERT_TRUE(qx::patch_sender_address(first.sender, kSource).has_value());
  auto b_receive = *qx::finalize_point_receiver(first.receiver, a);
  ASSERT_TRUE(qx::patch_receiver_address(b_receive, kReceive).has_value());
  ASSERT_TRUE(qx::patch_sender_address(second.sender, kReceive).has_value());
  auto c_receive = *qx::finalize_point_receiver(second.receiver, b);
  ASSERT_TRUE(qx::patch_receiver_address(c_receive, kReceive + 0x1000).has_value());
  // The second slot starts once b's first row has ended.
  const std::uint32_t first_end = *qx::plan_event_cycles(b_receive);
  ASSERT_TRUE(qx::offset_plan(second.sender, first_end + 1).has_value());
  ASSERT_TRUE(qx::offset_plan(c_receive, first_end + 1).has_value());

  const auto programs =
      epoch_programs({{a, {first.sender}}, {b, {b_receive, second.sender}}, {c, {c_receive}}});
  expect_card_delivers_what_the_checker_predicts(programs, {});

  ExchangeStep step;
  for (const auto& program : programs) step.place_row(program.physical, program.words);
  step.fill(a, kSource, kCount);
  const auto participants = step.participants();
  ASSERT_EQ(resolve_exchange_step(participants, k730()), std::vector<ExchangeFault>{});
  EXPECT_EQ(step.bytes(c, kReceive + 0x1000, kCount * 4), step.bytes(a, kSource, kCount * 4));
}

// ---------------------------------------------------------------------------------------------
// Faults, on small hand-written rows: tile A (physical 0) sends 16 words to R (physical 2).

constexpr std::uint16_t kA = 0;
constexpr std::uint16_t kR = 2;
constexpr std::uint16_t kB = 64;  // a second sender
constexpr std::uint32_t kWords = 16;
constexpr std::uint32_t kSelect = 112;  // when R selects A
// A word lands in R's memory 52 cycles after it passes R's multiplexer (R lies in row 0): A's
// last word passes in cycle 127, lands in 179, and has landed when cycle 180 begins.
constexpr std::uint32_t kLatency = 52;
constexpr std::uint32_t kLanded = kSelect + kWords + kLatency;

using Rows = std::map<std::uint16_t, std::vector<std::uint32_t>>;  // empty: the inactive row

std::uint32_t send(std::uint32_t words, std::uint32_t direction, std::uint32_t address) {
  return *qx::encode_send(words - 1, direction, address / 4);
}
// A PIC delay that binds `address` in its last cycle, `count` cycles after it starts.
std::uint32_t pic(std::uint32_t address, std::uint32_t count = 0) {
  return qx::delay_pic(count, 0, 0x14000 | (address - memory_map::kReceiveWindowBase) / 4);
}
// A delay that lets the next word start at `cycle`, the row so far ending at `now`.
std::uint32_t until(std::uint32_t now, std::uint32_t cycle) { return qx::delay(cycle - now - 1); }

// A's send at the cycle R's select hears it; R binds it at once, deselects after the last word
// and ends its row as the last word has landed.
Rows sound_rows() {
  const auto a_send =
      static_cast<std::uint32_t>(static_cast<std::int32_t>(kSelect) - qx::time_to_mux(kA, kR));
  return {
      {kA,
       {qx::kPlanEntryWord, until(0, a_send), send(kWords, qx::direction(kA, kR), kSource),
        qx::kReturnWord}},
      {kR,
       {qx::kPlanEntryWord, qx::delay_xpic(kSelect, 0, kA), pic(kReceive),
        // starts at 114, deselects at 112 + 16
        qx::delay_xpic(kSelect + kWords - 114, 0, qx::kIdleSource), until(129, kLanded),
        qx::kReturnWord}},
  };
}

TEST(ExchangeResolution, FaultsLandOnTheTileAndWordAtFault) {
  const auto away = 3 - qx::direction(kA, kR);  // the other of directions 1 and 2
  // B's select cuts A's words off after 8: R binds A's address, then selects B at 120.
  const auto b_send = static_cast<std::uint32_t>(120 - qx::time_to_mux(kB, kR));

  const struct {
    std::string name;
    std::function<void(Rows&)> change;
    std::vector<ExchangeFault> faults;
    bool delivered = false;
    std::uint32_t receive = kReceive;  // where a delivery lands
  } cases[] = {
      {"sound", [](Rows&) {}, {}, true},
      {"the send in direction 3", [](Rows& r) { r[kA][2] = send(kWords, 3, kSource); }, {}, true},
      {"select one cycle late",
       [](Rows& r) { r[kR][1] = qx::delay_xpic(kSelect + 1, 0, kA); },
       {{kA, {FaultCode::ExchangeError, row_word(2)}},
        {kR, {FaultCode::ExchangeError, row_word(1)}}}},
      {"select one cycle early",
       [](Rows& r) { r[kR][1] = qx::delay_xpic(kSelect - 1, 0, kA); },
       {{kA, {FaultCode::ExchangeError, row_word(2)}},
        {kR, {FaultCode::ExchangeError, row_word(1)}}}},
      {"deselect before the last word",
       [](Rows& r) { r[kR][3] = qx::delay_xpic(kSelect + kWords - 115, 0, qx::kIdleSource); },
       {{kR, {FaultCode::ExchangeError, row_word(1)}}}},
      {"a second sender cuts the first off",
       [&](Rows& r) {
         r[kB] = {qx::kPlanEntryWord, until(0, b_send),
                  send(kWords, qx::direction(kB, kR), kSource), qx::kReturnWord};
         r[kR] = {qx::kPlanEntryWord,    qx::delay_xpic(kSelect, 0, kA),
                  pic(kReceive),         qx::delay_xpic(120 - 114, 0, kB),
                  pic(kReceive + 0x100), until(122, kLanded),
                  qx::kReturnWord};
       },
       {{kR, {FaultCode::ExchangeError, row_word(1)}}}},
      {"an unpatched PIC",
       [](Rows& r) { r[kR][2] = qx::delay_pic(0, 0, 0); },
       {{kR, {FaultCode::InvalidExchangeConfiguration, row_word(2)}}}},
      {"a PIC flag",
       [](Rows& r) { r[kR][2] |= 0x40000; },
       {{kR, {FaultCode::InvalidExchangeConfiguration, row_word(2)}}}},
      {"a send routed away from the receiver",
       [&](Rows& r) { r[kA][2] = send(kWords, away, kSource); },
       {{kA, {FaultCode::ExchangeError, row_word(2)}}}},
      {"a send heard by no one",
       [](Rows& r) { r[kR] = {}; },
       {{kA, {FaultCode::ExchangeError, row_word(2)}}}},
      {"a select of a tile that takes no part",
       [](Rows& r) { r[kR][1] = qx::delay_xpic(kSelect, 0, 4); },
       {{kA, {FaultCode::ExchangeError, row_word(2)}},
        {kR, {FaultCode::ExchangeError, row_word(1)}}}},
      {"a select of the tile itself",
       [](Rows& r) { r[kR][1] = qx::delay_xpic(kSelect, 0, kR); },
       {{kR, {FaultCode::InvalidExchangeConfiguration, row_word(1)}}}},
      {"a select beyond the card",
       [](Rows& r) { r[kR][1] = qx::delay_xpic(kSelect, 0, qx::kK730TileCount); },
       {{kR, {FaultCode::InvalidExchangeConfiguration, row_word(1)}}}},
      {"a PIC without a select",
       [](Rows& r) { std::swap(r[kR][1], r[kR][2]); },
       {{kR, {FaultCode::InvalidExchangeConfiguration, row_word(1)}}}},
      {"a second select before the PIC",
       [](Rows& r) { r[kR].insert(r[kR].begin() + 2, qx::delay_xpic(0, 0, kB)); },
       {{kR, {FaultCode::InvalidExchangeConfiguration, row_word(1)}}}},
      {"a select without a PIC before the return",
       [](Rows& r) { r[kR].erase(r[kR].begin() + 2); },
       {{kR, {FaultCode::InvalidExchangeConfiguration, row_word(1)}}}},
      {"a control word inside the row",
       [](Rows& r) { r[kR][4] = qx::setzi_m(1, 1); },
       {{kR, {FaultCode::InvalidExchangeConfiguration, row_word(4)}}}},
      {"a sync word inside the row",
       [](Rows& r) { r[kA][1] = qx::kPlanEntryWord; },
       {{kA, {FaultCode::InvalidExchangeConfiguration, row_word(1)}}}},
      {"a continuation after a delay",
       [](Rows& r) { r[kA].insert(r[kA].begin() + 2, qx::send_off(0, 1, 0)); },
       {{kA, {FaultCode::InvalidExchangeConfiguration, row_word(2)}}}},
      {"a continuation naming data",
       [](Rows& r) { r[kA].insert(r[kA].begin() + 3, qx::send_off(0, 3, 1)); },
       {{kA, {FaultCode::InvalidExchangeConfiguration, row_word(3)}}}},
      {"a continuation with bit 20 set",
       [](Rows& r) { r[kA].insert(r[kA].begin() + 3, qx::send_off(0, 3, 0) | 0x100000); },
       {{kA, {FaultCode::InvalidExchangeConfiguration, row_word(3)}}}},
      // R's row from its PIC (ending at 114) up to its return word, without the deselect.
      {"the receiver's row ends as the last word has landed",
       [](Rows& r) {
         r[kR] = {r[kR][0], r[kR][1], r[kR][2], until(114, kLanded), qx::kReturnWord};
       },
       {},
       true},
      {"the receiver's row ends as the last word lands",
       [](Rows& r) {
         r[kR] = {r[kR][0], r[kR][1], r[kR][2], until(114, kLanded - 1), qx::kReturnWord};
       },
       {{kR, {FaultCode::ExchangeError, row_word(4)}}}},
      // The pad after the deselect cut to one cycle: the row ends two cycles after the last
      // word passed the multiplexer, long before it lands.
      {"a landing pad of one cycle",
       [](Rows& r) { r[kR][4] = qx::delay(0); },
       {{kR, {FaultCode::ExchangeError, row_word(5)}}}},
      // The PIC (starting at 113) binds in its last cycle: at the latest in the one in which the
      // first word lands, 112 + 52. The words after it move on with it.
      {"the PIC binds as the first word lands",
       [](Rows& r) { r[kR][2] = pic(kReceive, kSelect + kLatency - 113); },
       {},
       true},
      {"the PIC binds a cycle after the first word lands",
       [](Rows& r) { r[kR][2] = pic(kReceive, kSelect + kLatency - 112); },
       {{kR, {FaultCode::ExchangeError, row_word(2)}}}},
      {"a receive ending at the receive window's end",
       [](Rows& r) { r[kR][2] = pic(memory_map::kReceiveWindowEnd - 4 * kWords); },
       {},
       true,
       memory_map::kReceiveWindowEnd - 4 * kWords},
      // One word more than the row above.
      {"a receive past the receive window",
       [](Rows& r) { r[kR][2] = pic(memory_map::kReceiveWindowEnd - 4 * (kWords - 1)); },
       {{kR, {FaultCode::InvalidExchangeConfiguration, row_word(2)}}}},
      // R breaks two rules in one step, A's words cut off (its select at word 1) and B's
      // receive past the window (its PIC at word 4): the earlier word is the one reported.
      {"a cut-off receive, then a receive past the window",
       [&](Rows& r) {
         r[kB] = {qx::kPlanEntryWord, until(0, b_send),
                  send(kWords, qx::direction(kB, kR), kSource), qx::kReturnWord};
         r[kR] = {qx::kPlanEntryWord,
                  qx::delay_xpic(kSelect, 0, kA),
                  pic(kReceive),
                  qx::delay_xpic(120 - 114, 0, kB),
                  pic(memory_map::kReceiveWindowEnd - 4 * (kWords - 1)),
                  qx::delay(5),
                  qx::kReturnWord};
       },
       {{kR, {FaultCode::ExchangeError, row_word(1)}}}},
      {"a receive past the window in a row that ends too early",
       [](Rows& r) {
         r[kR][2] = pic(memory_map::kReceiveWindowEnd - 4 * (kWords - 1));
         r[kR][4] = qx::delay(5);
       },
       {{kR, {FaultCode::InvalidExchangeConfiguration, row_word(2)}}}},
      // R breaks a delivery rule at word 2 (its PIC past the window) and a format rule at word
      // 4 (a control word): the earlier word is the one reported, whichever kind of rule.
      {"a receive past the window, then a control word",
       [](Rows& r) {
         r[kR][2] = pic(memory_map::kReceiveWindowEnd - 4 * (kWords - 1));
         r[kR][4] = qx::setzi_m(1, 1);
       },
       {{kR, {FaultCode::InvalidExchangeConfiguration, row_word(2)}}}},
      // The same for a sender: its send routed away at word 2, a control word at word 3.
      {"a send routed away, then a control word",
       [&](Rows& r) {
         r[kA][2] = send(kWords, away, kSource);
         r[kA].insert(r[kA].begin() + 3, qx::setzi_m(1, 1));
       },
       {{kA, {FaultCode::ExchangeError, row_word(2)}}}},
      {"a send of data outside tile memory",
       [](Rows& r) { r[kA][2] = send(kWords, qx::direction(kA, kR), memory_map::kBase - 4); },
       {{kA, {FaultCode::InvalidMemoryAddress, row_word(2)}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rows rows = sound_rows();
    c.change(rows);
    ExchangeStep step;
    for (const auto& [physical, words] : rows) {
      if (words.empty()) {
        step.place_inactive_row(physical);
      } else {
        step.place_row(physical, words);
      }
      step.fill(physical, kSource, kWords);
    }
    const auto participants = step.participants();
    EXPECT_EQ(resolve_exchange_step(participants, k730()), c.faults);
    const auto received = step.bytes(kR, c.receive, kWords * 4);
    if (c.delivered) {
      EXPECT_EQ(received, step.bytes(kA, kSource, kWords * 4));
    } else {
      EXPECT_EQ(received, std::vector<std::uint8_t>(kWords * 4, 0));
    }
  }
}

// Receivers take their deliveries side by side, each its own in the order they land: R takes
// A's words and then B's into the same receive window words, which keep B's.
TEST(ExchangeResolution, TheLaterOfTwoReceivesIntoTheSameWordsStays) {
  constexpr std::uint32_t kSecond = 200;  // when R selects B, after A's words have landed
  const auto b_send =
      static_cast<std::uint32_t>(static_cast<std::int32_t>(kSecond) - qx::time_to_mux(kB, kR));
  Rows rows = sound_rows();
  rows[kB] = {qx::kPlanEntryWord, until(0, b_send), send(kWords, qx::direction(kB, kR), kSource),
              qx::kReturnWord};
  // A's deselect ends at 128; B's select word starts at 129, its PIC at kSecond + 1.
  rows[kR] = {qx::kPlanEntryWord,
              qx::delay_xpic(kSelect, 0, kA),
              pic(kReceive),
              qx::delay_xpic(kSelect + kWords - 114, 0, qx::kIdleSource),
              qx::delay_xpic(kSecond - 129, 0, kB),
              pic(kReceive),
              qx::delay_xpic(kSecond + kWords - (kSecond + 2), 0, qx::kIdleSource),
              until(kSecond + kWords, kSecond + kWords + kLatency),
              qx::kReturnWord};
  ExchangeStep step;
  for (const auto& [physical, words] : rows) {
    step.place_row(physical, words);
    step.fill(physical, kSource, kWords);
  }
  const auto participants = step.participants();
  EXPECT_EQ(resolve_exchange_step(participants, k730()), std::vector<ExchangeFault>{});
  EXPECT_EQ(step.bytes(kR, kReceive, kWords * 4), step.bytes(kB, kSource, kWords * 4));
}

// R takes A's words and then B's, selected at 140 while A's last words are still on their way to
// R's memory: B's PIC must bind after A's last word has landed (cycle 180) and no later than B's
// first word lands (140 + 52).
TEST(ExchangeResolution, TheNextReceiveBindsAfterThePreviousOneHasLanded) {
  constexpr std::uint32_t kSecond = 140;
  constexpr std::uint32_t kSecondLanded = kSecond + kWords + kLatency;
  constexpr std::uint32_t kSecondReceive = kReceive + 0x100;
  const auto b_send =
      static_cast<std::uint32_t>(static_cast<std::int32_t>(kSecond) - qx::time_to_mux(kB, kR));
  const struct {
    std::string name;
    std::uint32_t binds = 0;  // the cycle in which B's PIC binds
    bool refused = false;
  } cases[] = {
      {"as A's last word lands", kLanded - 1, true},
      {"once A's last word has landed", kLanded, false},
      {"as B's first word lands", kSecond + kLatency, false},
      {"after B's first word has landed", kSecond + kLatency + 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rows rows = sound_rows();
    rows[kB] = {qx::kPlanEntryWord, until(0, b_send), send(kWords, qx::direction(kB, kR), kSource),
                qx::kReturnWord};
    // B's PIC starts at 141 and ends before B's words stop passing, so one deselect of a cycle
    // follows it.
    rows[kR] = {qx::kPlanEntryWord,
                qx::delay_xpic(kSelect, 0, kA),
                pic(kReceive),
                qx::delay_xpic(kSecond - 114, 0, kB),
                pic(kSecondReceive, c.binds - 141),
                qx::delay_xpic(0, 0, qx::kIdleSource),
                until(c.binds + 2, kSecondLanded),
                qx::kReturnWord};
    ExchangeStep step;
    for (const auto& [physical, words] : rows) {
      step.place_row(physical, words);
      step.fill(physical, kSource, kWords);
    }
    std::vector<ExchangeFault> faults;
    if (c.refused) faults.push_back({kR, {FaultCode::ExchangeError, row_word(4)}});
    const auto participants = step.participants();
    EXPECT_EQ(resolve_exchange_step(participants, k730()), faults);
    EXPECT_EQ(step.bytes(kR, kReceive, kWords * 4), step.bytes(kA, kSource, kWords * 4));
    EXPECT_EQ(
        step.bytes(kR, kSecondReceive, kWords * 4),
        c.refused ? std::vector<std::uint8_t>(kWords * 4, 0) : step.bytes(kB, kSource, kWords * 4));
  }
}

// R passes what it receives from A on to C from its receive window: a send that starts before
// A's last word has landed (cycle 180) reads what the window held before the step.
TEST(ExchangeResolution, AReceiveIsForwardedOnlyOnceItHasLanded) {
  constexpr std::uint16_t kC = 4;
  for (const std::uint32_t forward : {kLanded - 1, kLanded}) {
    SCOPED_TRACE(forward);
    const auto c_select =
        static_cast<std::uint32_t>(static_cast<std::int32_t>(forward) + qx::time_to_mux(kR, kC));
    Rows rows = sound_rows();
    rows[kR] = {qx::kPlanEntryWord,  qx::delay_xpic(kSelect, 0, kA),
                pic(kReceive),       qx::delay_xpic(kSelect + kWords - 114, 0, qx::kIdleSource),
                until(129, forward), send(kWords, qx::direction(kR, kC), kReceive),
                qx::kReturnWord};
    rows[kC] = {qx::kPlanEntryWord,
                qx::delay_xpic(c_select, 0, kR),
                pic(kReceive),
                qx::delay_xpic(kWords - 2, 0, qx::kIdleSource),
                until(c_select + kWords + 1, c_select + kWords + kLatency),
                qx::kReturnWord};
    ExchangeStep step;
    for (const auto& [physical, words] : rows) step.place_row(physical, words);
    step.fill(kA, kSource, kWords);
    step.fill(kR, kReceive, kWords);
    const auto before = step.bytes(kR, kReceive, kWords * 4);
    const auto participants = step.participants();
    ASSERT_EQ(resolve_exchange_step(participants, k730()), std::vector<ExchangeFault>{});
    EXPECT_EQ(step.bytes(kC, kReceive, kWords * 4),
              forward < kLanded ? before : step.bytes(kA, kSource, kWords * 4));
  }
}

TEST(ExchangeResolution, ARowWithoutAnEndFaultsWhereItStops) {
  // The scan reads at most 65536 body words: B's row just fits, R's is one word longer, and A's
  // runs off the end of tile memory.
  constexpr std::uint32_t kLongestRow = 65536;
  ExchangeStep step;
  for (const auto& [tile, words] : {std::pair{kB, kLongestRow}, std::pair{kR, kLongestRow + 1}}) {
    for (std::uint32_t i = 1; i <= words; ++i) {
      ASSERT_TRUE(step.memory(tile).write32(row_word(i), qx::delay(0)));
    }
    ASSERT_TRUE(step.memory(tile).write32(row_word(words + 1), qx::kReturnWord));
  }
  const std::uint32_t last = memory_map::kEnd - 4;
  ASSERT_TRUE(step.memory(kA).write32(last, qx::delay(0)));
  const std::vector<ExchangeParticipant> participants = {{kA, last - 4, &step.memory(kA)},
                                                         {kR, kRowAddress, &step.memory(kR)},
                                                         {kB, kRowAddress, &step.memory(kB)}};
  EXPECT_EQ(resolve_exchange_step(participants, k730()),
            (std::vector<ExchangeFault>{
                {kA, {FaultCode::InvalidProgramCounter, memory_map::kEnd}},
                {kR, {FaultCode::InvalidExchangeConfiguration, row_word(kLongestRow + 1)}},
            }));
}

}  // namespace
