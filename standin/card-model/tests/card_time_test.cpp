// The card's time: the cycles the tiles execute move the virtual clock, one run of the tiles
// moves it by at most a slice, and a tile in an endless loop lets its time pass without
// executing, while every loop that may still end, or that changes memory, runs word by word.
// Also what the card holds against a run: the first faulted tile, else the first violation,
// else a tile that did not complete.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "card_fixture.hpp"
#include "qel_driver/card_interface.hpp"
#include "qel_runtime/tile_host_plans.hpp"
#include "qel_standin/card/card.hpp"
#include "qel_standin/card/sim_card.hpp"
#include "qel_standin/tile_interpreter.hpp"

namespace {

using namespace card_test;
using qel_standin::card::Fault;
using qel_standin::card::FaultCode;
using qel_standin::card::kRunCycleSlice;
using qel_standin::card::RunState;
using qel_standin::card::SimCard;
using qel_standin::card::TileState;
namespace ci = qel_driver::card_interface;

constexpr std::uint32_t kLoop = kProgram + 4 * 3;  // after the completion set-up and one word
constexpr std::uint32_t kData = 0x70000;
constexpr std::uint32_t kRepeat = 0x4d110;  // svc 4; br $m9
constexpr std::uint32_t kIdle = 0x4d120;    // the idle host phase program

// `phases` host phases in which the tile takes no part, as the runtime's repeat call runs them.
Words idle_phases(std::uint32_t phases) {
  return {setzi(2, phases), setzi(3, kIdle), call(9, kRepeat)};
}

// The clock's nanoseconds for `cycles` of the card's 1.5 GHz.
std::chrono::nanoseconds at_card_clock(std::uint64_t cycles) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(cycles * 2 / 3));
}

struct TimedCard {
  SimCard card;

  void load_program(std::uint16_t logical, const Words& program) {
    load_physical(qel_exchange::k730_logical_to_physical(logical), program);
  }
  // The program, and the repeat routine and idle program that idle_phases() call.
  void load_physical(std::uint16_t physical, const Words& program) {
    ASSERT_TRUE(card.tiles().load(physical, 0x4c010, bytes_of({setzi(0, kProgram), br(0)})));
    ASSERT_TRUE(card.tiles().load(physical, kProgram, bytes_of(program)));
    ASSERT_TRUE(card.tiles().load(physical, kRepeat, bytes_of({svc(4), br(9)})));
    ASSERT_TRUE(card.tiles().load(physical, kIdle,
                                  bytes_of(Words(qel_runtime::kIdleHostPhaseProgram.begin(),
                                                 qel_runtime::kIdleHostPhaseProgram.end()))));
  }
  // The host's acknowledgement, which runs the tiles as the host's store would.
  void acknowledge() { card.registers().host_store(ci::kGs2, 1); }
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

// The state that executing `words` words of `program` from kProgram gives, on the tile
// interpreter, which knows nothing of loops: the card must stand exactly there after as many
// words, each a control word of one cycle.
struct Executed {
  std::array<std::uint32_t, 16> m{};
  std::uint32_t pc = 0;
  std::vector<std::uint32_t> data;  // kData on, as many words as asked
};

Executed execute_words(const Words& program, const Words& data, std::uint64_t words,
                       std::size_t data_words) {
  qel_standin::TileMemory memory;
  EXPECT_TRUE(memory.write(kProgram, bytes_of(program)));
  EXPECT_TRUE(memory.write(kData, bytes_of(data)));
  qel_standin::TileInterpreter interpreter(memory, {}, {});
  interpreter.registers().m[0] = kProgram;  // as the card's entry code leaves it
  const auto run = interpreter.run(kProgram, words);
  Executed executed;
  if (run.has_value() || run.error().kind != qel_standin::TileFault::Kind::WordLimit) {
    ADD_FAILURE() << "the program stops on the interpreter";
    return executed;
  }
  executed.m = interpreter.registers().m;
  executed.pc = run.error().address;
  for (std::size_t i = 0; i < data_words; ++i) {
    executed.data.push_back(memory.read32(kData + 4 * static_cast<std::uint32_t>(i)).value());
  }
  return executed;
}

// Words before a loop that leave the watch on when the loop begins: 80000 words, none of whose
// iterations completes unchanged (each stores a new value to kData + 4), then `entry`, a word
// that changes memory or a control register, so that the loop's first word is the head of the
// first iteration watched. The loop starts at the returned address.
std::uint32_t watched_loop_prelude(Words& program, std::uint32_t entry) {
  const auto at = [&program] { return kProgram + 4 * static_cast<std::uint32_t>(program.size()); };
  program.push_back(setzi(5, 20000));
  const std::uint32_t loop = at();
  program.insert(program.end(),
                 {add(5, 5, -1), brz(5, loop + 4 * 4), st32(5, 2, 15, 1), brz(15, loop), entry});
  return at();
}

// Loops that the watch must not take for endless: each changes, in every iteration, something
// that decides where it goes, or memory, or a control register that it reads. They run word by
// word, and those that do not fault stand where executing as many words stands.
TEST(CardTime, LoopsThatChangeWhatTheyReadRunWordByWord) {
  const struct {
    const char* name;
    // Set-up words after `setzi(2, kData)`; with `entry`, the prelude and that word follow.
    Words setup;
    std::optional<std::uint32_t> entry;
    std::function<Words(std::uint32_t loop)> loop;
    std::optional<FaultCode> fault = std::nullopt;  // at the loop's first word
  } cases[] = {
      // m1 reaches the branch only through m3.
      {"a counter copied into the branch register",
       {},
       std::nullopt,
       [](std::uint32_t loop) {
         return Words{add(1, 1, 4), add(3, 1, 0), brz(3, kProgram), brz(15, loop)};
       }},
      // m2 decides nothing but the address: it walks off the end of tile memory and faults.
      {"a load address that moves",
       {},
       std::nullopt,
       [](std::uint32_t loop) {
         return Words{ld32(3, 2, 15, 0), add(2, 2, 4), brz(15, loop)};
       },
       FaultCode::InvalidMemoryAddress},
      {"a store of a changing value",
       {},
       std::nullopt,
       [](std::uint32_t loop) {
         return Words{add(1, 1, 1), st32(1, 2, 15, 0), brz(15, loop)};
       }},
      // The store's value is constant, its address moves: it faults past tile memory.
      {"a store address that moves",
       {},
       std::nullopt,
       [](std::uint32_t loop) {
         return Words{st32(15, 2, 15, 0), add(2, 2, 4), brz(15, loop)};
       },
       FaultCode::InvalidMemoryAddress},
      // The loaded value decides nothing: only the store that follows shows it changes.
      {"a counter kept in memory",
       {},
       std::nullopt,
       [](std::uint32_t loop) {
         return Words{ld32(3, 2, 15, 0), add(3, 3, 1), st32(3, 2, 15, 0), brz(15, loop)};
       }},
      // In the watched iteration the word already holds m1, but m1 moves on after the store.
      {"a store of the value held, from a register that changes",
       {setzi(1, 5)},
       st32(1, 2, 15, 0),
       [](std::uint32_t loop) {
         return Words{st32(1, 2, 15, 0), add(1, 1, 1), brz(15, loop)};
       }},
      // The barrier reads control register 243; in the watched iteration the put hands it the
      // value it holds, the next one a new value, and the barrier after that refuses it.
      {"a put of the value held, from a register that changes",
       {setzi(9, 0)},
       put(243, 9),
       [](std::uint32_t loop) {
         return Words{svc(1), put(243, 9), add(9, 9, 8), brz(15, loop)};
       },
       FaultCode::InvalidOperand},
      {"a put of a new value into a control register the loop reads",
       {put(243, 15), setzi(9, 8)},
       st32(9, 2, 15, 0),
       [](std::uint32_t loop) {
         return Words{svc(1), put(243, 9), brz(15, loop)};
       },
       FaultCode::InvalidOperand},
  };
  const Words data = {0, 0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Words program = with_completion({setzi(2, kData)});
    program.insert(program.end(), c.setup.begin(), c.setup.end());
    const std::uint32_t loop = c.entry ? watched_loop_prelude(program, *c.entry)
                                       : kProgram + 4 * static_cast<std::uint32_t>(program.size());
    const Words body = c.loop(loop);
    program.insert(program.end(), body.begin(), body.end());
    TimedCard f;
    f.load_program(0, program);
    ASSERT_TRUE(f.card.tiles().load(f.tile(0).physical, kData, bytes_of(data)));
    f.card.tiles().start();
    (void)f.run_until([&] { return f.tile(0).fault.has_value(); }, 8);
    const TileState& t = f.tile(0);
    EXPECT_FALSE(t.loop.endless.has_value());
    if (c.fault) {
      ASSERT_TRUE(t.fault.has_value());
      EXPECT_EQ(*t.fault, (Fault{*c.fault, loop}));
      continue;
    }
    ASSERT_TRUE(t.runnable());
    // Every cycle that passed was a word executed: two of the entry code, then the program's.
    const Executed executed = execute_words(program, data, t.cycles - 2, 2);
    EXPECT_EQ(t.m, executed.m);
    EXPECT_EQ(t.pc, executed.pc);
    for (std::uint32_t i = 0; i < executed.data.size(); ++i) {
      EXPECT_EQ(t.memory.read32(kData + 4 * i), executed.data[i]) << "data word " << i;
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

// What the card holds against a run in which every check of the host could pass: a started
// tile that has not reached its completion trap when the host lets go. The host made one idle
// phase; the first tile (physical 0) completes after it, as the completion tile would, unless
// it waits for the second (physical 1), which does not complete.
TEST(CardTime, ARefusalNamesATileThatDidNotComplete) {
  constexpr std::uint32_t kTail = kProgram + 4 * 5;  // after the completion set-up and phases
  const auto after_phases = [](std::uint32_t phases, const Words& tail) {
    Words program = idle_phases(phases);
    program.insert(program.end(), tail.begin(), tail.end());
    return with_completion(program);
  };
  const Words completes = after_phases(1, {svc(2)});
  const Words spins = after_phases(1, {brz(15, kTail), svc(2)});
  const struct {
    const char* name;
    Words first;
    Words second;
    bool run_break;
    const char* doing;
    std::optional<std::uint32_t> pc;  // absent: somewhere in the tail
    int unfinished;
  } cases[] = {
      {"an endless loop after its last host phase", completes, spins, false, "in an endless loop",
       kTail, 1},
      {"a repeat of one phase more than the host made", completes, after_phases(2, {svc(2)}), false,
       "waiting for a host acknowledgement", kRepeat, 1},
      // A counter in memory: never endless, it runs at every access of the host.
      {"a loop that runs on after its last host phase", completes,
       after_phases(1, {setzi(2, kData), ld32(3, 2, 15, 0), add(3, 3, 1), st32(3, 2, 15, 0),
                        brz(15, kTail + 4)}),
       false, "running", std::nullopt, 1},
      {"a run-break after its last host phase", completes, spins, true, "stopped by a run-break",
       kTail, 1},
      {"a tile that waits, behind one that loops", after_phases(1, {0x41800003, svc(2)}), spins,
       false, "in an endless loop", kTail, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TimedCard f;
    f.load_physical(0, c.first);
    f.load_physical(1, c.second);
    ASSERT_TRUE(f.card.tiles().load(1, kData, bytes_of({0})));
    f.card.tiles().start();
    (void)f.card.run_tiles();
    for (int ack = 0; ack <= 2; ++ack) f.acknowledge();  // start-up, then the phase's two
    if (c.run_break) {
      f.card.registers().host_store(
          ci::tile_debug_offset(1, ci::tile_debug::kRunBreak),
          ci::tile_debug::context_bit(ci::tile_debug::kSupervisor).mask());
    }
    const std::string refusal = f.card.refusal();
    EXPECT_EQ(f.card.tiles().tile(0)->completed, c.unfinished == 1);
    const TileState& named = *f.card.tiles().tile(1);
    if (!c.pc) {
      EXPECT_GE(named.pc, kTail);
      EXPECT_LT(named.pc, kTail + 4 * 5);
    }
    EXPECT_EQ(refusal, fmt::format("tile 1 did not complete: {} at {:#x} ({} of 2 tiles "
                                   "unfinished)",
                                   c.doing, c.pc.value_or(named.pc), c.unfinished));
    // A broken host rule comes first.
    f.card.trace().violation("a rule");
    EXPECT_EQ(f.card.refusal(), "host protocol violation: a rule (1 in all)");
  }
}

// A tile that jumps to its completion trap while another still has host phases or exchange steps
// to go: the card releases those without it, as it takes part in nothing once completed, but its
// counts fall short of the other's. Tile 1 is the early one; tile 0 goes all the way.
TEST(CardTime, ARefusalNamesATileThatCompletedEarly) {
  constexpr std::uint32_t kInactiveRow = 0x4d140;
  const Words step = {0x41800003, call(10, kInactiveRow)};
  const auto concatenated = [](Words a, const Words& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const auto then_complete = [](Words body) {
    body.push_back(svc(2));
    return with_completion(body);
  };
  const struct {
    const char* name;
    Words first;
    Words second;
    int acknowledgements;  // the start-up's, then two for each host phase
    const char* refusal;
  } cases[] = {
      {"before a host phase", then_complete(idle_phases(1)), then_complete({}), 3,
       "tile 1 completed after 0 of 1 host phases (1 of 2 tiles completed early)"},
      {"before an exchange step", then_complete(step), then_complete({}), 1,
       "tile 1 completed after 0 of 2 exchange syncs (1 of 2 tiles completed early)"},
      // Short of both, it is named by its host phases: they are what the host sees.
      {"before a step and a host phase", then_complete(concatenated(step, idle_phases(1))),
       then_complete({}), 3,
       "tile 1 completed after 0 of 1 host phases (1 of 2 tiles completed early)"},
      {"as far as the other", then_complete(step), then_complete(step), 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TimedCard f;
    f.load_physical(0, c.first);
    f.load_physical(1, c.second);
    for (const std::uint16_t physical : {std::uint16_t{0}, std::uint16_t{1}}) {
      ASSERT_TRUE(f.card.tiles().load(physical, kInactiveRow,
                                      bytes_of({0x40c00000, 0x41800001, 0x43a00000})));
    }
    f.card.tiles().start();
    (void)f.card.run_tiles();
    for (int ack = 0; ack < c.acknowledgements; ++ack) f.acknowledge();
    const std::string refusal = f.card.refusal();
    ASSERT_TRUE(f.card.tiles().tile(0)->completed);
    ASSERT_TRUE(f.card.tiles().tile(1)->completed);
    EXPECT_EQ(refusal, c.refusal);
  }
}

// Runs `body` on a thread of its own: one that does not return within a minute fails the test
// and ends the program, which would otherwise never finish.
void returns_within_a_minute(const std::function<void()>& body) {
  std::packaged_task<void()> task(body);
  auto done = task.get_future();
  std::thread(std::move(task)).detach();
  if (done.wait_for(std::chrono::minutes(1)) == std::future_status::ready) return;
  ADD_FAILURE() << "did not return";
  std::fflush(nullptr);
  std::_Exit(EXIT_FAILURE);
}

// With no end to the slice, a tile in an endless loop has no time to pass to: the run returns
// once such tiles are all that run, and says so, with the other tiles as they stand.
TEST(CardTime, ARunWithoutAnEndToItsSliceReturnsWhenOnlyEndlessLoopsRun) {
  CardFixture f;
  f.load_program(0, with_completion({brz(15, kProgram + 8)}));
  f.load_program(1, with_completion({0x41800003, svc(2)}));  // waits for tile 0 at a sync
  f.card.start();
  returns_within_a_minute([&] {
    const auto report = f.card.run(qel_standin::card::kRunWordBudget, UINT64_MAX);
    EXPECT_TRUE(report.endless);
    EXPECT_FALSE(report.deadlock);
    const auto again = f.card.run(qel_standin::card::kRunWordBudget, UINT64_MAX);
    EXPECT_TRUE(again.endless);
    EXPECT_EQ(again.words, 0u);
    EXPECT_EQ(again.cycles, 0u);
  });
  ASSERT_TRUE(f.tile(0).loop.endless.has_value());
  EXPECT_TRUE(f.tile(0).runnable());
  EXPECT_EQ(f.tile(0).pc, kProgram + 8);
  EXPECT_EQ(f.tile(1).wait, qel_standin::card::Wait::ExchangeSync);
  EXPECT_FALSE(f.tile(1).fault.has_value());

  // With a slice, the same loop lets the slice's time pass and the run says it loops.
  const std::uint64_t before = f.tile(0).cycles;
  const auto sliced = f.card.run();
  EXPECT_TRUE(sliced.endless);
  EXPECT_GE(f.tile(0).cycles - before, kRunCycleSlice);
}

// A recognised loop is endless only for the memory it reads: a write from outside the tile
// (the loader's) lets it run again, and it sees the new word.
TEST(CardTime, AnOutsideWriteEndsAnEndlessLoop) {
  CardFixture f;
  constexpr std::uint32_t kWait = kProgram + 4 * 3;
  f.load_words(0, kData, {0});
  f.load_program(0, with_completion({setzi(2, kData), ld32(3, 2, 15, 0), brz(3, kWait), svc(2)}));
  f.card.start();
  for (int run = 0; run < 8 && !f.tile(0).loop.endless; ++run) (void)f.card.run();
  ASSERT_TRUE(f.tile(0).loop.endless.has_value());
  f.load_words(0, kData, {1});
  (void)f.card.run();
  EXPECT_TRUE(f.tile(0).completed);
  EXPECT_EQ(f.tile(0).m[3], 1u);
}

// Each tile of a run gets an equal share of the word budget; when one reaches the slice's end
// within its share and the others do not, the others go on with what is left of the budget
// until they reach it too. With the card's own budget and slice that is the case once more
// than 64 tiles run words of one cycle.
TEST(CardTime, TilesShortOfTheSliceGoOnWhenAnotherReachesIt) {
  constexpr std::uint64_t kBudget = 3000;
  constexpr std::uint64_t kSlice = 1200;
  CardFixture f;
  // Tile 0 reaches the slice's end in a few words; tiles 1 and 2 count in memory, one cycle a
  // word, and need about 1200 words where their share is 1000.
  f.load_program(0, with_completion({qel_exchange::delay(99), brz(15, kProgram + 8)}));
  const Words counter = with_completion({setzi(2, kData), ld32(3, 2, 15, 0), add(3, 3, 1),
                                         st32(3, 2, 15, 0), brz(15, kProgram + 12)});
  for (const std::uint16_t logical : {std::uint16_t{1}, std::uint16_t{2}}) {
    f.load_words(logical, kData, {0, 0});
    f.load_program(logical, counter);
  }
  f.card.start();
  const auto report = f.card.run(kBudget, kSlice);
  EXPECT_LT(report.words, kBudget);
  for (const std::uint16_t logical : {std::uint16_t{1}, std::uint16_t{2}}) {
    SCOPED_TRACE(logical);
    const TileState& t = f.tile(logical);
    EXPECT_GE(t.cycles, kSlice);
    EXPECT_LT(t.cycles, kSlice + 4);
    const Executed executed = execute_words(counter, {0, 0}, t.cycles - 2, 1);
    EXPECT_EQ(t.memory.read32(kData), executed.data.at(0));
    EXPECT_EQ(t.pc, executed.pc);
  }
  EXPECT_EQ(report.cycles, std::max({f.tile(0).cycles, f.tile(1).cycles, f.tile(2).cycles}));
}

}  // namespace
