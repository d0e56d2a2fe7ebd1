// An exchange step run by the card itself: control programs sync, call their rows from the plan
// area and complete; the row entry's release moves the data, the rows' timed words only count
// their cycles, and an exchange fault stops the tiles at fault while the others go on.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "card_fixture.hpp"
#include "exchange_step_fixture.hpp"
#include "qel_exchange/plan_patches.hpp"
#include "qel_exchange/plan_program.hpp"
#include "qel_exchange/topology.hpp"

namespace {

using namespace card_test;
using qel_standin::card::Fault;
using qel_standin::card::FaultCode;
using qel_standin::card::RunState;
using qel_standin::card::testing::kInactiveRow;
using qel_standin::card::testing::kRowAddress;
namespace qx = qel_exchange;
namespace memory_map = qel_support::tile_memory;

// Logical tile numbers. The fixture maps each one to its physical tile. The idle tile runs the
// same control program over the inactive row, so it takes part in the step's syncs but moves no
// data.
constexpr std::uint16_t kSender = 0;  // logical tiles
constexpr std::uint16_t kReceiver = 1;
constexpr std::uint16_t kIdle = 2;
constexpr std::uint32_t kWords = 16;
constexpr std::uint32_t kSource = memory_map::kDefaultDataBase;
constexpr std::uint32_t kReceive = memory_map::kReceiveWindowBase + 0x100;

struct Rows {
  std::vector<std::uint32_t> sender;
  std::vector<std::uint32_t> receiver;
  // The larger of the two builders' event cycle counts. Both rows are finished to it.
  std::uint32_t horizon = 0;
};

// The planned point-to-point rows, padded to one horizon as the lowering finishes them.
Rows planned_rows() {
  const auto topology = qx::Topology::k730();
  auto plan = topology.point_to_point(kSender, kReceiver, kWords).value();
  EXPECT_TRUE(qx::patch_sender_address(plan.sender, kSource).has_value());
  // The receiver's row is finalized against the sender's physical tile, and only then is its
  // receive address patched.
  auto receive = qx::finalize_point_receiver(plan.receiver, *topology.physical(kSender)).value();
  EXPECT_TRUE(qx::patch_receiver_address(receive, kReceive).has_value());
  qx::PlanProgramBuilder sender;
  qx::PlanProgramBuilder receiver;
  EXPECT_TRUE(sender.append_scheduled_row(plan.sender).has_value());
  EXPECT_TRUE(receiver.append_scheduled_row(receive).has_value());
  Rows rows;
  // The shorter row is padded out to the longer, so both rows end on the same cycle; e.g. rows of
  // 40 and 52 event cycles would both finish at 52.
  rows.horizon = std::max(sender.event_cycles, receiver.event_cycles);
  rows.sender = std::move(sender).finish(rows.horizon).value();
  rows.receiver = std::move(receiver).finish(rows.horizon).value();
  return rows;
}

// The exchange set-up, the step's control sync, then the row, then completion.
const Words kControlProgram = with_completion(
    {kExchangeSetup[0], kExchangeSetup[1], qx::kPlanEntryWord, call(10, kRowAddress), svc(2)});

// Gives the index of the first word the predicate accepts, or row.size() when no word does.
std::uint32_t index_of(const std::vector<std::uint32_t>& row, bool (*is_kind)(std::uint32_t)) {
  return static_cast<std::uint32_t>(std::ranges::find_if(row, is_kind) - row.begin());
}

TEST(CardExchange, TheRowEntryReleaseMovesTheDataAndActiveTilesLeaveAtTheHorizon) {
  const Rows rows = planned_rows();
  CardFixture f;
  f.load_words(kSender, kRowAddress, rows.sender);
  f.load_words(kReceiver, kRowAddress, rows.receiver);
  f.load_words(kIdle, kRowAddress, kInactiveRow);
  Words data;
  // Each word differs from the others, so a missing or misplaced word shows up in the byte
  // comparison.
  for (std::uint32_t i = 0; i < kWords; ++i) data.push_back(0xc0de0000u + i);
  f.load_words(kSender, kSource, data);
  for (const std::uint16_t tile : {kSender, kReceiver, kIdle})
    f.load_program(tile, kControlProgram);
  f.card.start();

  const auto report = f.card.run();
  EXPECT_EQ(report.releases, 2u);
  EXPECT_FALSE(report.deadlock);
  for (const std::uint16_t tile : {kSender, kReceiver, kIdle}) {
    SCOPED_TRACE(tile);
    EXPECT_TRUE(f.tile(tile).completed);
    EXPECT_FALSE(f.tile(tile).fault.has_value());
  }
  // The buffer holds the 16 words sent, 64 bytes. bytes_of lays them out low byte first, the same
  // order the comparison expects.
  std::vector<std::uint8_t> received(kWords * 4);
  ASSERT_TRUE(f.tile(kReceiver).memory.read(kReceive, received));
  EXPECT_EQ(received, bytes_of(data));
  // Both rows were entered at one release; the inactive row takes no cycles of its own.
  EXPECT_EQ(f.tile(kSender).cycles, f.tile(kReceiver).cycles);
  EXPECT_EQ(f.tile(kSender).cycles, f.tile(kIdle).cycles + rows.horizon);
}

TEST(CardExchange, AnExchangeFaultStopsTheTilesAtFaultAndTheOthersGoOn) {
  const Rows sound = planned_rows();
  // These positions are taken once from the sound rows, so each case's expected fault pc names the
  // word the case changes or the send it disturbs.
  const std::uint32_t send = index_of(sound.sender, qx::is_send);
  const std::uint32_t select = index_of(sound.receiver, qx::is_xpic_delay);
  // Rows are loaded at kRowAddress, so word index i sits at kRowAddress + 4·i; e.g. index 3 gives
  // kRowAddress + 12.
  const auto word = [](std::uint32_t index) { return kRowAddress + 4 * index; };

  // Each case pairs a change to a copy of the rows with the fault the sender and the receiver are
  // each expected to stop on. nullopt means that tile must complete instead.
  const struct {
    std::string name;
    std::function<void(Rows&)> change;
    std::optional<Fault> sender;
    std::optional<Fault> receiver;
  } cases[] = {
      {"the receiver selects one cycle late", [&](Rows& r) { r.receiver[select] += 1u << 14; },
       Fault{FaultCode::ExchangeError, word(send)}, Fault{FaultCode::ExchangeError, word(select)}},
      {"the send goes the wrong way", [&](Rows& r) { r.sender[send] ^= 3; },
       Fault{FaultCode::ExchangeError, word(send)}, std::nullopt},
      {"the receive address is unpatched",
       [&](Rows& r) { r.receiver[index_of(r.receiver, qx::is_pic_delay)] &= ~0x3ffffu; },
       std::nullopt,
       Fault{FaultCode::InvalidExchangeConfiguration,
             word(index_of(sound.receiver, qx::is_pic_delay))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a fresh copy of the sound rows and a fresh card, so one case's change
    // or fault cannot carry over into the next.
    Rows rows = sound;
    c.change(rows);
    CardFixture f;
    f.load_words(kSender, kRowAddress, rows.sender);
    f.load_words(kReceiver, kRowAddress, rows.receiver);
    f.load_words(kIdle, kRowAddress, kInactiveRow);
    for (const std::uint16_t tile : {kSender, kReceiver, kIdle}) {
      f.load_program(tile, kControlProgram);
    }
    f.card.start();
    (void)f.card.run();

    for (const auto& [tile, expected] :
         {std::pair{kSender, c.sender}, std::pair{kReceiver, c.receiver}}) {
      SCOPED_TRACE(tile);
      const auto& t = f.tile(tile);
      EXPECT_EQ(t.fault, expected);
      // A faulted tile must be trapped, with its status word derived from the fault code and its
      // pc on the word named in the expected fault.
      if (expected) {
        EXPECT_EQ(t.run_state, RunState::Trapped);
        EXPECT_EQ(t.status, qel_standin::card::fault_status_word(expected->code));
        EXPECT_EQ(t.pc, expected->pc);
      } else {
        EXPECT_TRUE(t.completed);
      }
    }
    // The idle tile completes in every case.
    EXPECT_TRUE(f.tile(kIdle).completed);
    std::vector<std::uint8_t> received(kWords * 4);
    ASSERT_TRUE(f.tile(kReceiver).memory.read(kReceive, received));
    // In every case the receive area still holds the unwritten-memory pattern across all 16 words.
    EXPECT_EQ(received, unwritten_bytes(kWords * 4));
  }
}

}  // namespace
