// The card's time: the cycles the tiles execute move the virtual clock, one run of the tiles
// moves it by at most a slice, and a tile in an endless loop lets its time pass without
// executing, while every loop that may still end, or that changes memory, runs word by word.
// Also what the card holds against a run: the first faulted tile, or the first violation.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "card_fixture.hpp"
#include "qel_standin/card/card.hpp"
#include "qel_standin/card/sim_card.hpp"

namespace {

using namespace card_test;
using qel_standin::card::kRunCycleSlice;
using qel_standin::card::RunState;
using qel_standin::card::SimCard;
using qel_standin::card::TileState;

constexpr std::uint32_t kLoop = kProgram + 4 * 3;  // after the completion set-up and one word
constexpr std::uint32_t kData = 0x70000;

// The clock's nanoseconds for `cycles` of the card's 1.5 GHz.
std::chrono::nanoseconds at_card_clock(std::uint64_t cycles) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(cycles * 2 / 3));
}

struct TimedCard {
  SimCard card;

  void load_program(std::uint16_t logical, const Words& program) {
    const std::uint16_t physical = qel_exchange::k730_logical_to_physical(logical);
    ASSERT_TRUE(card.tiles().load(physical, 0x4c010, bytes_of({setzi(0, kProgram), br(0)})));
    ASSERT_TRUE(card.tiles().load(physical, kProgram, bytes_of(program)));
  }
  TileState& tile(std::uint16_t logical) {
    return *card.tiles().tile(qel_exchange::k730_logical_to_physical(logical));
  }
  // Runs the tiles as the host's accesses would, until `done` or `calls` runs.
  template <typename Done>
  int run_until(Done done, int calls) {
    int made = 0;
    while (made < calls && !done()) {
      (void)card.run_tiles();
      ++made;
    }
    return made;
  }
};

TEST(CardTime, ACountdownRunsEveryIterationAndItsCyclesMoveTheClock) {
  // Three million cycles: several slices, and long past the point where the core starts to
  // watch for endless loops.
  constexpr std::uint32_t kCount = 1'000'000;
  TimedCard f;
  f.load_program(0, with_completion({
                        setzi(1, kCount),
                        add(1, 1, -1),          // kLoop
                        brz(1, kLoop + 4 * 3),  //
                        brz(15, kLoop),         //
                        svc(2),
                    }));
  f.card.tiles().start();
  const int calls = f.run_until([&] { return f.tile(0).completed; }, 100);
  const TileState& t = f.tile(0);
  ASSERT_TRUE(t.completed);
  EXPECT_EQ(t.m[1], 0u);
  EXPECT_FALSE(t.loop.endless.has_value());
  // Entry 2, set-up 3, three words per iteration but two in the last, the completion's 4.
  const std::uint64_t cycles = 2 + 3 + 3 * (kCount - 1) + 2 + 4;
  EXPECT_EQ(t.cycles, cycles);
  EXPECT_EQ(calls, static_cast<int>((cycles + kRunCycleSlice - 1) / kRunCycleSlice));
  EXPECT_EQ(f.card.clock().now(), at_card_clock(cycles));
}

TEST(CardTime, AnEndlessLoopLetsItsTimePassWithoutExecuting) {
  const struct {
    const char* name;
    Words loop;  // from kLoop, after `setzi(2, kData)`
    std::uint64_t period;
  } cases[] = {
      {"a branch to itself", {brz(15, kLoop)}, 1},
      // The barrier reads the synchronisation contexts of logical tile 0 from control 243.
      {"a sans and the worker barrier",
       {setzi(8, 0), put(243, 8), qel_exchange::sans(0), svc(1), brz(15, kLoop)},
       1 + 1 + 1 + 4 + 1},
      {"a counter that nothing reads", {add(1, 1, 1), add(3, 1, 7), brz(15, kLoop)}, 3},
      {"a store of the value memory holds",
       {ld32(3, 2, 15, 0), st32(3, 2, 15, 0), brz(15, kLoop)},
       3},
      // The start routine jumping back to itself: its puts hand over the same values again.
      {"a put of the value the control register holds",
       {setzi(8, 0x1234), put(241, 8), setzi(4, kLoop), br(4)},
       4},
      {"a call and return",
       {call(10, kLoop + 4 * 3), qel_exchange::delay(5), brz(15, kLoop), br(10)},
       1 + 1 + 6 + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TimedCard f;
    Words program = {setzi(2, kData)};
    program.insert(program.end(), c.loop.begin(), c.loop.end());
    f.load_program(0, with_completion(program));
    f.card.tiles().start();
    std::uint64_t words = 0;
    const int calls = f.run_until(
        [&] { return f.tile(0).loop.endless.has_value() || f.tile(0).fault.has_value(); }, 64);
    ASSERT_TRUE(f.tile(0).loop.endless.has_value()) << "after " << calls << " runs";
    EXPECT_EQ(f.tile(0).loop.endless->cycles, c.period);

    // From here on no word executes, and each run moves the tile's time by a slice.
    for (int run = 0; run < 3; ++run) {
      const std::uint64_t before = f.tile(0).cycles;
      const auto clock = f.card.clock().now();
      const auto report = f.card.run_tiles();
      words += report.words;
      const TileState& t = f.tile(0);
      EXPECT_EQ(t.run_state, RunState::Running);
      EXPECT_TRUE(t.runnable());
      EXPECT_EQ(t.pc, t.loop.endless->pc);
      EXPECT_GE(t.cycles - before, kRunCycleSlice);
      EXPECT_LT(t.cycles - before, kRunCycleSlice + 2 * c.period);
      EXPECT_EQ((t.cycles - before) % c.period, 0u);
      EXPECT_EQ(report.cycles, t.cycles - before);
      EXPECT_GE(f.card.clock().now() - clock, at_card_clock(report.cycles));
    }
    EXPECT_EQ(words, 0u);
    EXPECT_EQ(f.tile(0).m[2], kData);
  }
}

// Loops that the watch must not take for endless: each changes, in every iteration, something
// that decides where it goes, or memory. They run word by word: the state after the words they
// executed is exactly what executing them gives.
TEST(CardTime, LoopsThatChangeWhatTheyReadRunWordByWord) {
  constexpr std::uint32_t kEnd = 0xe8000;
  const struct {
    const char* name;
    Words loop;  // from kLoop, after `setzi(2, kData)`
    bool faults;
  } cases[] = {
      // m1 reaches the branch only through m3.
      {"a counter copied into the branch register",
       {add(1, 1, 4), add(3, 1, 0), brz(3, kProgram), brz(15, kLoop)},
       false},
      // m2 decides nothing but the address: it walks off the end of tile memory and faults.
      {"a load address that moves", {ld32(3, 2, 15, 0), add(2, 2, 4), brz(15, kLoop)}, true},
      {"a store of a changing value", {add(1, 1, 1), st32(1, 2, 15, 0), brz(15, kLoop)}, false},
      // The store's value is constant, its address moves: it faults past tile memory.
      {"a store address that moves", {st32(15, 2, 15, 0), add(2, 2, 4), brz(15, kLoop)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TimedCard f;
    Words program = {setzi(2, kData)};
    program.insert(program.end(), c.loop.begin(), c.loop.end());
    f.load_program(0, with_completion(program));
    f.card.tiles().start();
    (void)f.run_until([&] { return f.tile(0).fault.has_value(); }, 8);
    const TileState& t = f.tile(0);
    EXPECT_FALSE(t.loop.endless.has_value());
    if (c.faults) {
      ASSERT_TRUE(t.fault.has_value());
      EXPECT_EQ(t.m[2], kEnd);
    } else {
      EXPECT_TRUE(t.runnable());
      // Every word ran, one cycle each: the counter (the first word) counts the iterations
      // begun, the stored copy (the second) those that reached it.
      const std::uint64_t loop_cycles = t.cycles - (2 + 3);
      const std::uint64_t words = c.loop.size();
      const std::uint32_t step = words == 4 ? 4 : 1;
      EXPECT_EQ(t.m[1], step * ((loop_cycles + words - 1) / words));
      if (words == 3) {
        EXPECT_EQ(t.memory.read32(kData), (loop_cycles + 1) / 3);
      }
    }
  }
}

TEST(CardTime, ARefusalNamesTheFirstFaultedTileElseTheFirstViolation) {
  TimedCard f;
  f.load_program(0, with_completion({add(1, 1, 1), add(1, 1, 1), 0x12345678}));
  f.load_program(1, with_completion({0x87654321}));
  f.load_program(2, with_completion({svc(2)}));
  f.card.trace().violation("first rule");
  f.card.trace().violation("second rule");
  EXPECT_EQ(f.card.refusal(), "host protocol violation: first rule (2 in all)");
  f.card.tiles().start();
  // Tile 1 faults two cycles before tile 0.
  EXPECT_EQ(f.card.refusal(),
            fmt::format("tile {} faulted with TEXCPT_INVALID_INSTR at {:#x}, word 0x87654321 "
                        "(2 of 3 tiles faulted)",
                        qel_exchange::k730_logical_to_physical(1), kProgram + 8));

  TimedCard clean;
  clean.load_program(0, with_completion({svc(2)}));
  clean.card.tiles().start();
  EXPECT_EQ(clean.card.refusal(), "");
}

}  // namespace
