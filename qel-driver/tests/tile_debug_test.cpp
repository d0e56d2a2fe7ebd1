// The tile debug interface on the card model: stopping and resuming contexts, the status,
// program counter and memory reads, the waits and the argument refusals.
#include "qel_driver/tile_exception.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "qel_driver/card_interface.hpp"
#include "qel_driver/device.hpp"
#include "qel_driver/tile_debug.hpp"
#include "qel_standin/card/tile_state.hpp"
#include "sim_fixture.hpp"

namespace qel_driver {
namespace {

namespace ci = card_interface;
using namespace std::chrono_literals;
using qel_driver::testing::SimDevice;
using qel_standin::card::RunState;
using qel_standin::card::TileState;

// Tile number used by every test here. Its debug block starts at 0x30000 + 0x123 * 0x40 = 0x348c0,
// the base that the literal offsets in the sequence test are built on.
constexpr std::uint16_t kTile = 0x123;

// Turns a register number of kTile into the absolute offset that trace actions and stuck-register
// faults use. The literals below fit register 0 at 0x348c0, 1 at 0x348c4, 6 at 0x348d8 and 8 at
// 0x348e0, four bytes apart.
std::uint32_t debug_register(std::uint32_t r) { return ci::tile_debug_offset(kTile, r); }

// A card with one tile whose memory holds a few known words. `state` is the supervisor's.
struct DebugCard {
  // Declared before `debug` because members are built in declaration order and `debug` is built on
  // `sim.device`.
  SimDevice sim;
  TileDebug debug{sim.device};
  // Points into the card model's tile store. It is set in the constructor and is null only until
  // then.
  TileState* tile = nullptr;

  // The bytes are stored low byte first, so the later reads expect 0x12345678 at 0x4c000 and
  // 0xdeadbeef at 0xe7ffc. These are the lowest and highest word addresses the driver accepts:
  // 0x4bffc and 0xe8000 are refused.
  explicit DebugCard(RunState state) {
    const std::vector<std::uint8_t> words = {0x78, 0x56, 0x34, 0x12};
    EXPECT_TRUE(sim.card->tiles().load(kTile, 0x4c000, words));
    const std::vector<std::uint8_t> last = {0xef, 0xbe, 0xad, 0xde};
    EXPECT_TRUE(sim.card->tiles().load(kTile, 0xe7ffc, last));
    tile = sim.card->tiles().tile(kTile);
    // For a trapped tile the tests read back 0x4c0f8, the address given to raise below, not this
    // value.
    tile->pc = 0x4c100;
    tile->run_state = state;
    if (state == RunState::Running) {
      // Blocked on the host: running, but nothing for the card to do.
      tile->wait = qel_standin::card::Wait::HostAck;
    }
    if (state == RunState::Trapped)
      tile->raise(qel_standin::card::FaultCode::ExchangeError, 0x4c0f8);
    // Only the driver's accesses made after construction count in the trace comparisons.
    sim.trace().clear_actions();
  }

  // Stores of the run-break (1) and resume (6) registers, in order.
  [[nodiscard]] std::vector<std::string> stop_and_resume_stores() const {
    std::vector<std::string> stores;
    // Keeps the stores with their values, so a case can check both the order and what was written.
    for (const auto& action : sim.card->trace().actions()) {
      if (action.kind == qel_standin::card::HostAction::Kind::Store &&
          (action.code == debug_register(1) || action.code == debug_register(6))) {
        stores.push_back(action.describe());
      }
    }
    return stores;
  }
};

// Stopping may only touch a context that is Running, and it must leave the run-break mask as it
// found it. A context whose bit was already set stays stopped and gets no resume.
TEST(TileDebug, StopsOnlyWhatRunsAndLetsItRunAgain) {
  const std::string run_break = fmt::format("store 0x{:x} ", debug_register(1));
  const std::string resume = fmt::format("store 0x{:x} ", debug_register(6));
  struct Case {
    const char* name;
    RunState state;
    std::uint32_t saved_mask;
    std::uint32_t context;
    bool inactive_is_quiescent;
    std::vector<std::string> stores;
    RunState after;
  };
  // In "running, bit clear", the saved mask 0x40 gains context 0's bit (0x41) for the stop. The
  // mask goes back to 0x40, then resume gets 0x1. With 0x1 already saved, the same bit is written
  // and restored and no resume follows. Trapped, Stopped and a quiescent inactive worker cause no
  // stores.
  const Case cases[] = {
      {"trapped supervisor", RunState::Trapped, 0, 0, false, {}, RunState::Trapped},
      {"stopped supervisor", RunState::Stopped, 0, 0, false, {}, RunState::Stopped},
      {"inactive worker, quiescent", RunState::Running, 0, 3, true, {}, RunState::Running},
      {"running, bit clear",
       RunState::Running,
       0x40,
       0,
       false,
       {run_break + "0x41", run_break + "0x40", resume + "0x1"},
       RunState::Running},
      {"running, bit already set",
       RunState::Running,
       0x1,
       0,
       false,
       {run_break + "0x1", run_break + "0x1"},
       RunState::Stopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The card starts Inactive so that writing the saved mask stops nothing. The case's state is
    // set only afterwards.
    DebugCard card(RunState::Inactive);
    // The saved mask is in place before the tile runs, as a break asked for earlier.
    ASSERT_TRUE(card.debug.write_tile_debug(kTile, 1, c.saved_mask).has_value());
    card.tile->run_state = c.state;
    card.tile->wait = qel_standin::card::Wait::HostAck;
    // Drops the mask write from the trace, so `stores` shows only what with_tile_context did.
    card.sim.trace().clear_actions();
    RunState during = RunState::Inactive;
    auto value = card.debug.with_tile_context(kTile, c.context, c.inactive_is_quiescent, [&] {
      // Only the supervisor's state is recorded. For the worker case `during` stays Inactive, and
      // the check below holds trivially.
      if (c.context == 0) during = card.tile->run_state;
      return card.debug.read_tile_word_in_context(kTile, c.context, 0x4c000);
    });
    ASSERT_TRUE(value.has_value()) << value.error().message();
    EXPECT_EQ(*value, 0x12345678u);
    EXPECT_EQ(card.stop_and_resume_stores(), c.stores);
    // The operation must never run while the supervisor is still Running.
    EXPECT_NE(during, RunState::Running);
    EXPECT_EQ(card.tile->run_state, c.after);
    EXPECT_TRUE(card.sim.trace().violations().empty()) << card.sim.trace().violations().front();
  }
}

// The register offsets and instruction words as literals: the card model shares the driver's
// constants, so only these catch a wrong one. Tile 0x123's block starts at 0x30000 + 0x123 * 0x40.
TEST(TileDebug, SequencesUseTheFixedRegistersAndWords) {
  // An instruction: command 6, context select, the word; then the status.
  const auto execute = [](std::uint32_t context, std::uint32_t word) {
    // Each instruction takes four accesses: 6 to the command register, the context to 0x348d0, the
    // word to 0x348cc, then status polls at 0x348e0, collapsed to one below.
    return std::vector<std::string>{"store 0x348e4 0x6",
                                    fmt::format("store 0x348d0 0x{:x}", context),
                                    fmt::format("store 0x348cc 0x{:x}", word), "load 0x348e0"};
  };
  // Concatenates the parts in the given order, which is the order the trace must show.
  const auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  // Run-break mask, then the context states.
  const std::vector<std::string> saved = {"load 0x348c4", "load 0x348c0"};
  // The memory-word cases first store the address into 0x348dc. The same register then carries the
  // result back out.
  const std::vector<std::string> data = {"load 0x348dc"};
  struct Case {
    const char* name;
    RunState state;
    std::function<DriverResult<std::uint32_t>(TileDebug&)> call;
    std::vector<std::string> accesses;  // loads without their values, one status poll each
  };
  // The worker-5 case differs from "memory word" only in the context passed to each instruction.
  // No stop is needed because the supervisor is trapped.
  const Case cases[] = {
      {"status word", RunState::Trapped,
       [](TileDebug& d) { return d.read_tile_context_status(kTile, 0); },
       join({saved, execute(0, 0x41000001), execute(0, 0x43008070), data})},
      {"program counter", RunState::Trapped,
       [](TileDebug& d) { return d.read_tile_program_counter(kTile, 0); },
       join({saved, execute(0, 0x41000000), execute(0, 0x43008070), data})},
      {"memory word", RunState::Trapped,
       [](TileDebug& d) { return d.read_tile_word(kTile, 0x4c000); },
       join({saved,
             {"store 0x348dc 0x4c000"},
             execute(0, 0x41010070),
             execute(0, 0x01f01000),
             execute(0, 0x43008070),
             data})},
      {"memory word through worker 5", RunState::Trapped,
       [](TileDebug& d) { return d.read_tile_word_from_inactive_context(kTile, 5, 0x4c000); },
       join({saved,
             {"store 0x348dc 0x4c000"},
             execute(5, 0x41010070),
             execute(5, 0x01f01000),
             execute(5, 0x43008070),
             data})},
      // Stopped through the run-break mask, let run again through the resume register.
      {"memory word of a running supervisor", RunState::Running,
       [](TileDebug& d) { return d.read_tile_word(kTile, 0x4c000); },
       join({saved,
             {"store 0x348c4 0x1", "load 0x348c0", "store 0x348dc 0x4c000"},
             execute(0, 0x41010070),
             execute(0, 0x01f01000),
             execute(0, 0x43008070),
             data,
             {"store 0x348c4 0x0", "store 0x348d8 0x1"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DebugCard card(c.state);
    auto value = c.call(card.debug);
    ASSERT_TRUE(value.has_value()) << value.error().message();
    std::vector<std::string> accesses;
    for (const auto& action : card.sim.trace().actions()) {
      // A load's value depends on the card, so only its offset is kept. Stores keep their written
      // value through describe().
      accesses.push_back(action.kind == qel_standin::card::HostAction::Kind::Load
                             ? fmt::format("load 0x{:x}", action.code)
                             : action.describe());
      // How often the status is polled until the word is done is the card's business.
      if (accesses.size() >= 2 && accesses.back() == "load 0x348e0" &&
          accesses[accesses.size() - 2] == "load 0x348e0") {
        accesses.pop_back();
      }
    }
    EXPECT_EQ(accesses, c.accesses);
  }
}

TEST(TileDebug, ReadsStatusProgramCounterAndMemory) {
  DebugCard card(RunState::Trapped);
  TileDebug& debug = card.debug;
  const auto status = debug.read_tile_context_status(kTile, 0);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  // The status word carries the exception that raise set. from_status extracts it as in the
  // TileException test below.
  EXPECT_EQ(TileException::from_status(*status).architecture_name(), "TEXCPT_EXERR");
  EXPECT_EQ(debug.read_tile_program_counter(kTile, 0).value(), 0x4c0f8u);
  EXPECT_EQ(debug.read_tile_word(kTile, 0x4c000).value(), 0x12345678u);
  EXPECT_EQ(debug.read_tile_word(kTile, 0xe7ffc).value(), 0xdeadbeefu);
  // 0x80000 lies inside the accepted range but was never loaded, so it reads as the card model's
  // fill word.
  EXPECT_EQ(debug.read_tile_word(kTile, 0x80000).value(), qel_standin::card::kUnwrittenMemoryWord)
      << "never written";
  // Workers are inactive: their status reads through the quiescent path only when asked.
  EXPECT_EQ(debug.read_tile_word_from_inactive_context(kTile, 6, 0x4c000).value(), 0x12345678u);
  // A tile that was never loaded reads as zeros and inactive.
  EXPECT_EQ(debug.tile_context_state(7, 0).value(), 0u);
  // Tile 7 was never loaded, yet the read succeeds and yields zero instead of an error.
  EXPECT_EQ(debug.read_tile_word_from_inactive_context(7, 1, 0x4c000).value(), 0u);
  EXPECT_TRUE(card.sim.trace().violations().empty()) << card.sim.trace().violations().front();
}

TEST(TileDebug, RefusesArgumentsBeforeAnyRegisterAccess) {
  DebugCard card(RunState::Trapped);
  TileDebug& debug = card.debug;
  // Never called: each case must be refused before its operation could run.
  const TileDebug::Operation nothing = [] { return DriverResult<std::uint32_t>(0); };
  struct Case {
    const char* name;
    std::function<DriverResult<std::uint32_t>()> call;
    const char* message;
  };
  // The ranges differ per call. Status refuses context 7, while tile_context_state accepts 15 in a
  // later test and refuses only 16. Addresses must be word-aligned and within 0x4c000 to 0xe7ffc.
  const Case cases[] = {
      {"one past tile memory", [&] { return debug.read_tile_word(kTile, 0xe8000); },
       "invalid device data: invalid tile memory address 0xe8000"},
      {"below tile memory", [&] { return debug.read_tile_word(kTile, 0x4bffc); },
       "invalid device data: invalid tile memory address 0x4bffc"},
      {"unaligned", [&] { return debug.read_tile_word(kTile, 0x4c002); },
       "invalid device data: invalid tile memory address 0x4c002"},
      {"status of context 7", [&] { return debug.read_tile_context_status(kTile, 7); },
       "invalid device data: tile context out of range"},
      {"worker status of the supervisor", [&] { return debug.read_tile_worker_status(kTile, 0); },
       "invalid device data: worker status requires a worker context"},
      {"inactive read through the supervisor",
       [&] { return debug.read_tile_word_from_inactive_context(kTile, 0, 0x4c000); },
       "invalid device data: inactive SRAM diagnostic requires a worker context"},
      // The state register has two bits for 16 contexts: 16 would shift past its 32 bits.
      {"state of context 16", [&] { return debug.tile_context_state(kTile, 16); },
       "invalid device data: tile context out of range"},
      {"context 16", [&] { return debug.with_tile_context(kTile, 16, false, nothing); },
       "invalid device data: tile context out of range"},
      {"context 32", [&] { return debug.with_tile_context(kTile, 32, true, nothing); },
       "invalid device data: tile context out of range"},
      {"program counter of context 40", [&] { return debug.read_tile_program_counter(kTile, 40); },
       "invalid device data: tile context out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    card.sim.trace().clear_actions();
    auto result = c.call();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
    // A refusal must come before any load or store, not from the card's answer.
    EXPECT_TRUE(card.sim.trace().actions().empty());
  }
}

TEST(TileDebug, InstructionAndStopFailures) {
  struct Case {
    const char* name;
    RunState state;
    std::uint32_t stuck_status;  // 0: the card answers
    std::function<DriverResult<std::uint32_t>(TileDebug&)> call;
    const char* message;
    bool resumed;  // the context ends running again
    std::uint32_t run_break_after = 0;
  };
  // The first two cases pin the status register (register 8). 0x8 keeps it busy until the
  // deadline, and 0x5 answers at once with error bits. The other cases let the card answer and
  // check that its status reaches the message as given.
  const Case cases[] = {
      {"busy for more than 100 ms", RunState::Trapped, 0x8,
       [](TileDebug& d) { return d.read_tile_word(kTile, 0x4c000); },
       "device timeout: TDI instruction", false},
      {"error bits", RunState::Running, 0x5,
       [](TileDebug& d) { return d.read_tile_word(kTile, 0x4c000); },
       "invalid device data: TDI instruction failed with status 0x5", true},
      {"an unknown word", RunState::Trapped, 0,
       [](TileDebug& d) -> DriverResult<std::uint32_t> {
         // Adapts the instruction result to the uint32 shape of `call`. On success the value is
         // dropped and 0 is returned.
         auto r = d.execute_tile_instruction(kTile, 0, 0x40c00000);
         if (!r) return std::unexpected(r.error());
         return 0;
       },
       "invalid device data: TDI instruction failed with status 0x1", false},
      // The card checks what the host's own checks do not reach.
      {"an unaligned word read without the address check", RunState::Trapped, 0,
       [](TileDebug& d) { return d.read_tile_word_in_context(kTile, 0, 0x4c002); },
       "invalid device data: TDI instruction failed with status 0x3", false},
      {"a context the tile does not have", RunState::Trapped, 0,
       [](TileDebug& d) { return d.read_tile_word_in_context(kTile, 7, 0x4c000); },
       "invalid device data: TDI instruction failed with status 0x4", false},
      {"a word in a running context", RunState::Running, 0,
       [](TileDebug& d) { return d.read_tile_word_in_context(kTile, 0, 0x4c000); },
       "invalid device data: TDI instruction failed with status 0x2", true},
      {"an inactive worker does not stop", RunState::Running, 0,
       [](TileDebug& d) { return d.read_tile_word_from_context(kTile, 2, 0x4c000, false); },
       "device timeout: stopping tile context", true,
       // The stop that did not complete keeps its bit: nothing lets the context run on.
       std::uint32_t{1} << 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DebugCard card(c.state);
    if (c.stuck_status != 0) {
      card.sim.card->faults().stuck_registers = {{debug_register(8), c.stuck_status}};
    }
    auto result = c.call(card.debug);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
    // For every case except the worker that would not stop, the run-break register is 0
    // afterwards. A failed instruction leaves no stop bit set, and a Running context that was
    // stopped is resumed even on failure.
    EXPECT_EQ(card.debug.read_tile_debug(kTile, 1).value(), c.run_break_after);
    if (c.resumed) {
      EXPECT_EQ(card.tile->run_state, RunState::Running);
    }
  }
}

TEST(TileDebug, ContextStatesAreTwoBitsPerContextFromBitZero) {
  // The register as a literal: the card model encodes it with the same field description, so
  // only a fixed value checks that description itself.
  DebugCard card(RunState::Trapped);
  // Register 0 pinned to this value gives two bits per context from bit 0. Bits 0-1 are 01 (1),
  // bits 2-3 are 10 (2), bits 4-5 are 11 (3), bits 6-7 and 8-11 are 0, and bits 12-13 are 11 (3).
  card.sim.card->faults().stuck_registers = {{debug_register(0), 0xc0003039}};
  const std::uint32_t expected[] = {1, 2, 3, 0, 0, 0, 3};
  for (std::uint32_t context = 0; context < 7; ++context) {
    SCOPED_TRACE(context);
    EXPECT_EQ(card.debug.tile_context_state(kTile, context).value(), expected[context]);
  }
  // Bits 30-31 of 0xc0003039 are 11, so context 15 reads 3. This is the highest context the state
  // register holds.
  EXPECT_EQ(card.debug.tile_context_state(kTile, 15).value(), 3u);
}

TEST(TileDebug, WaitsSpinWithoutSleepingForOneHundredMilliseconds) {
  // Each register read takes a microsecond of the card model's clock and nothing else passes
  // time: about 100,000 reads of the awaited register before the deadline, where a sleeping poll
  // would leave a few hundred.
  struct Case {
    const char* name;
    RunState state;
    std::uint32_t stuck_status;
    std::uint32_t polled_register;
    std::function<DriverResult<std::uint32_t>(TileDebug&)> call;
  };
  // The second case waits on register 0, the context-state register, for a stop that never shows.
  const Case cases[] = {
      {"an instruction that stays busy", RunState::Trapped, 0x8, 8,
       [](TileDebug& d) { return d.read_tile_word(kTile, 0x4c000); }},
      {"a context that does not stop", RunState::Running, 0, 0,
       [](TileDebug& d) { return d.read_tile_word_from_context(kTile, 2, 0x4c000, false); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DebugCard card(c.state);
    if (c.stuck_status != 0) {
      card.sim.card->faults().stuck_registers = {{debug_register(8), c.stuck_status}};
    }
    // now() reads the card model's clock, which moves only through register reads, so the timing
    // below is exact and not wall time.
    const auto started = card.sim.device.now();
    ASSERT_FALSE(c.call(card.debug).has_value());
    const auto waited = card.sim.device.now() - started;
    EXPECT_GE(waited, 100ms);
    // 20 µs over the deadline allows about twenty reads past it at one microsecond each.
    EXPECT_LT(waited, 100ms + 20us);
    std::size_t polls = 0;
    for (const auto& action : card.sim.card->trace().actions()) {
      if (action.kind == qel_standin::card::HostAction::Kind::Load &&
          action.code == debug_register(c.polled_register)) {
        ++polls;
      }
    }
    // 100 ms at 1 µs per read gives 100,000 polls. One more covers the read that crosses the
    // deadline, and the lower bound leaves room for the other reads before the wait.
    EXPECT_GT(polls, 99'000u);
    EXPECT_LE(polls, 100'001u);
  }
}

// Only bits 4 to 7 pick the code. For example, 0x35 gives 3, 0x1f0 gives 0xf (bit 8 is ignored)
// and 0x0f gives 0 (the low bits are ignored).
TEST(TileException, TakesBitsFourToSeven) {
  struct Case {
    std::uint32_t status;
    TileException::Code code;
    const char* name;
  };
  const Case cases[] = {
      {0x35, TileException::Code::PatchedBreak1, "TEXCPT_PBRK1"},
      {0x1f0, TileException::Code::InstructionBreak, "TEXCPT_IBRK"},
      {0x0f, TileException::Code::None, "TEXCPT_NONE"},
      {0x40, TileException::Code::BreakOnSync, "TEXCPT_BOS"},
      {0x80, TileException::Code::InvalidMemoryAddress, "TEXCPT_INVALID_ADDR"},
      {0xc0, TileException::Code::InvalidInstruction, "TEXCPT_INVALID_INSTR"},
      {0x60, TileException::Code::MemoryConflict, "TEXCPT_CONFLICT"},
      {0xe0, TileException::Code::MemoryError, "TEXCPT_MEMERR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const TileException exception = TileException::from_status(c.status);
    EXPECT_EQ(exception.code(), c.code);
    // Streaming an exception writes its architecture name, the same text architecture_name() gives
    // in the read test above.
    std::ostringstream shown;
    shown << exception;
    EXPECT_EQ(shown.str(), c.name);
  }
}

}  // namespace
}  // namespace qel_driver
