#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <optional>
#include <utility>

#include "card_fixture.hpp"
#include "qel_driver/card_interface.hpp"
#include "qel_standin/card/card.hpp"
#include "qel_standin/card/sim_card.hpp"
#include "qel_standin/tile_interpreter.hpp"
#include "qel_support/bytes.hpp"

namespace {

using namespace card_test;
using qel_standin::card::FaultCode;
using qel_standin::card::RunState;
using qel_standin::card::Wait;

TEST(CardCore, ControlWordsRunFromTheEntryCodeToTheCompletionTrap) {
  CardFixture f;
  constexpr std::uint32_t kBody = kProgram + 8;  // after the completion set-up
  const Words program = with_completion({
      setzi(1, 0x70000),         // base
      setzi(2, 0x12345),         //
      add(2, 2, -0x345),         // 0x12000
      st32(2, 1, 15, 3),         // [0x7000c] = 0x12000
      setzi(3, 4),               //
      ld32(4, 1, 3, 2),          // m4 = [0x70000 + 4 + 8] = 0x12000
      setzi(5, 0),               //
      brz(5, kBody + 4 * 12),    // taken: skips the faulting word
      0x12345678,                //
      0x12345678,                //
      0x12345678,                //
      0x12345678,                //
      call(10, kBody + 4 * 15),  // word 12
      st32(6, 1, 15, 1),         // after return: [0x70004] = m6
      svc(2),                    // word 14
      setzi(6, 77),              // word 15: subroutine
      add(12, 15, -4),           // 0xfffffffc
      setzi(13, 0x70008),        //
      ld32(14, 12, 13, 2),       // the address wraps modulo 2^32 to 0x7000c
      br(10),
  });
  f.load_program(0, program);
  f.card.start();
  const auto report = f.card.run();

  const auto& t = f.tile(0);
  EXPECT_EQ(t.run_state, RunState::Trapped);
  EXPECT_EQ(t.status, 0u);
  EXPECT_FALSE(t.fault.has_value());
  EXPECT_EQ(t.m[4], 0x12000u);
  EXPECT_EQ(t.m[14], 0x12000u);
  EXPECT_EQ(t.memory.read32(0x70004), 77u);
  EXPECT_EQ(t.memory.read32(kCompletion), 1u);
  EXPECT_EQ(t.memory.read32(kCompletion + 4), 0x80000000u);
  EXPECT_EQ(t.pc, kBody + 4 * 14);
  // Entry code 2, start 2, 8 words to the branch, call, subroutine 5, store: 19 words of one
  // cycle each, then the completion service's 4.
  EXPECT_EQ(report.words, 20u);
  EXPECT_EQ(t.cycles, 19u + 4u);
}

// The core and the tile interpreter give the control words one meaning, each through its own
// execution context: a program of every such word but sync leaves the same registers, control
// registers and memory on both.
TEST(CardCore, ControlWordsLeaveTheStateTheTileInterpreterLeaves) {
  constexpr std::uint32_t kBody = kProgram + 8;  // after the completion set-up
  constexpr std::uint32_t kEnd = kBody + 4 * 13;
  const auto program = [&](std::uint32_t end_word) {
    return with_completion({
        setzi(1, 0x70000),         //
        setzi(2, 0x12345),         //
        add(2, 2, -0x345),         // 0x12000
        st32(2, 1, 15, 3),         // [0x7000c]
        setzi(3, 4),               //
        ld32(4, 1, 3, 2),          // m4 = [0x7000c]
        put(166, 4),               //
        setzi(5, 0),               //
        brz(5, kBody + 4 * 10),    // taken
        setzi(6, 0xbad),           // skipped
        call(10, kBody + 4 * 14),  // word 10
        st32(6, 1, 15, 1),         // after the return: [0x70004] = 77
        add(9, 5, 1),              //
        end_word,                  // word 13: completion
        setzi(6, 77),              // word 14: subroutine
        add(7, 6, 32767),          //
        add(8, 7, -32768),         // wraps below zero
        br(10),
    });
  };

  CardFixture f;
  f.load_program(0, program(svc(2)));
  f.card.start();
  const auto report = f.card.run();
  const auto& card_tile = f.tile(0);
  ASSERT_FALSE(card_tile.fault.has_value());
  ASSERT_EQ(card_tile.pc, kEnd);

  qel_standin::TileMemory memory;
  ASSERT_TRUE(memory.write(kProgram, bytes_of(program(0))));
  qel_standin::TileHooks hooks;
  hooks.routine = [](std::uint32_t, const qel_standin::Routine&, qel_standin::TileRegisters&,
                     qel_standin::TileMemory&) { return qel_standin::RoutineAction::Stop; };
  qel_standin::TileInterpreter interpreter(memory, {{kEnd, {"complete", 0}}}, std::move(hooks));
  interpreter.registers().m[0] = kProgram;  // as the card's entry code leaves it
  const auto summary = interpreter.run(kProgram);
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  EXPECT_EQ(report.words, 2u + summary->words + 1u) << "the entry code and the completion word";

  const auto& registers = interpreter.registers();
  for (std::uint8_t r = 0; r < 16; ++r) {
    EXPECT_EQ(card_tile.m[r], registers.m[r]) << "m" << int{r};
  }
  EXPECT_EQ(card_tile.m[8], 0xffff8000u + 77u + 32767u);
  for (const std::uint8_t special : std::initializer_list<std::uint8_t>{166, 240}) {
    EXPECT_EQ(card_tile.control[special], registers.control[special]) << int{special};
  }
  // Memory nothing wrote reads differently on purpose: only the card poisons it.
  EXPECT_EQ(card_tile.memory.read32(0x70004), 77u);
  EXPECT_EQ(memory.read32(0x70004), 77u);
  EXPECT_EQ(card_tile.memory.read32(0x7000c), 0x12000u);
  EXPECT_EQ(memory.read32(0x7000c), 0x12000u);
}

TEST(CardCore, EachFaultStopsTheTileWithItsCodeAtTheFailingWord) {
  const struct {
    const char* name;
    Words program;
    FaultCode code;
    std::uint32_t pc;
  } cases[] = {
      {"unknown word", {setzi(1, 1), 0x12345678}, FaultCode::InvalidInstruction, kProgram + 4},
      {"call target with bit 19", {0x18a80000}, FaultCode::InvalidInstruction, kProgram},
      {"unknown service", {svc(0x99)}, FaultCode::InvalidInstruction, kProgram},
      {"load outside tile memory",
       {setzi(1, 0xe8000), ld32(2, 1, 15, 0)},
       FaultCode::InvalidMemoryAddress,
       kProgram + 4},
      {"unaligned store",
       {setzi(1, 0x70002), st32(2, 1, 15, 0)},
       FaultCode::InvalidMemoryAddress,
       kProgram + 4},
      {"address wrapping to the top word",
       {add(1, 15, -8), ld32(3, 1, 15, 1)},
       FaultCode::InvalidMemoryAddress,
       kProgram + 4},
      {"put into the debug view", {put(0x70, 1)}, FaultCode::InvalidOperand, kProgram},
      {"put into context status", {put(0, 1)}, FaultCode::InvalidOperand, kProgram},
      {"branch below tile memory",
       {setzi(1, 0x40000), br(1)},
       FaultCode::InvalidProgramCounter,
       0x40000},
      {"unaligned branch", {setzi(1, 0x60002), br(1)}, FaultCode::InvalidProgramCounter, 0x60002},
      {"resume address with no service frame",
       {setzi(1, 0xfffff), add(1, 1, -3), br(1)},
       FaultCode::InvalidProgramCounter,
       0xffffc},
      {"send outside a row", {0x78000000}, FaultCode::InvalidExchangeConfiguration, kProgram},
      {"PIC outside a row", {0x60000000}, FaultCode::InvalidExchangeConfiguration, kProgram},
      {"sync with selector 2", {0x41800002}, FaultCode::InvalidExchangeConfiguration, kProgram},
      {"template patch of half 2", {setzi(7, 2), svc(7)}, FaultCode::InvalidOperand, kProgram + 4},
      {"sample slot outside memory",
       {setzi(8, kCompletion), put(240, 8), setzi(8, kCompletion + 224), put(245, 8),
        setzi(2, 0x10), svc(5)},
       FaultCode::InvalidMemoryAddress,
       kProgram + 20},
      {"kernel with bad rows",
       {setzi(0, 64), setzi(1, 0), svc(0x20)},
       FaultCode::InvalidOperand,
       kProgram + 8},
      // Memory nothing wrote holds the poison: no address, no instruction.
      {"load through a never written word",
       {setzi(1, 0x70000), ld32(2, 1, 15, 0), ld32(3, 2, 15, 0)},
       FaultCode::InvalidMemoryAddress,
       kProgram + 8},
      {"jump into never written memory",
       {setzi(1, 0x70000), br(1)},
       FaultCode::InvalidInstruction,
       0x70000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CardFixture f;
    f.load_program(0, c.program);
    f.card.start();
    (void)f.card.run();
    const auto& t = f.tile(0);
    EXPECT_EQ(t.run_state, RunState::Trapped);
    EXPECT_EQ(t.status, qel_standin::card::fault_status_word(c.code));
    ASSERT_TRUE(t.fault.has_value());
    EXPECT_EQ(t.fault->code, c.code);
    EXPECT_EQ(t.fault->pc, c.pc);
    EXPECT_EQ(t.pc, c.pc);
  }
}

// The GEMM entries by service number: 0x20 and 0x21 start the accumulator from zero, 0x22 and
// 0x23 add to what it holds. Zero operands leave exactly that difference.
TEST(CardCore, GemmServicesInitialiseOrAccumulateByTheirNumber) {
  constexpr std::uint32_t kAcc = 0x80000;
  constexpr std::uint32_t kLeft = 0xa0000;
  constexpr std::uint32_t kRight = 0xc0000;
  constexpr std::uint32_t kOne = 0x3f800000;  // 1.0f
  for (const auto& [service, result] : {std::pair{0x20u, 0u}, std::pair{0x21u, 0u},
                                        std::pair{0x22u, kOne}, std::pair{0x23u, kOne}}) {
    SCOPED_TRACE(service);
    CardFixture f;
    f.load_words(0, kAcc, Words(64, kOne));
    f.load_words(0, kLeft, Words(8, 0));
    f.load_words(0, kRight, Words(8 * 64, 0));
    f.load_program(0, with_start(0, {setzi(0, 8), setzi(1, 1), setzi(2, kAcc), setzi(3, kLeft),
                                     setzi(4, kRight), svc(service), svc(2)}));
    f.card.start();
    (void)f.card.run();
    const auto& t = f.tile(0);
    ASSERT_TRUE(t.completed);
    for (std::uint32_t i = 0; i < 64; ++i) ASSERT_EQ(t.memory.read32(kAcc + 4 * i), result) << i;
  }
}

TEST(CardCore, StartingAgainKeepsOnlyTheMemory) {
  CardFixture f;
  f.load_words(0, 0x70000, {0});
  f.load_program(0, with_completion({0x41800003, setzi(1, 0x70000), ld32(2, 1, 15, 0), add(2, 2, 1),
                                     st32(2, 1, 15, 0), svc(2)}));
  for (const std::uint32_t run : {1u, 2u}) {
    SCOPED_TRACE(run);
    f.card.start();
    (void)f.card.run();
    const auto& t = f.tile(0);
    ASSERT_TRUE(t.completed);
    EXPECT_EQ(t.exchange_syncs, 1u);
    EXPECT_EQ(t.cycles, 12u);
    EXPECT_EQ(t.memory.read32(0x70000), run);
  }
}

TEST(CardCore, MemoryNothingWroteReadsAsAPoisonThatIsANaN) {
  CardFixture f;
  // One word stored at 0x70000: the rest of its page and the page after it were never written.
  f.load_words(0, 0x70000, {5});
  f.load_program(0, with_completion({setzi(1, 0x70000), ld32(2, 1, 15, 0), ld32(3, 1, 15, 1),
                                     ld32(4, 1, 15, 1024), svc(2)}));
  f.card.start();
  (void)f.card.run();
  const auto& t = f.tile(0);
  ASSERT_TRUE(t.completed);
  EXPECT_EQ(t.m[2], 5u);
  EXPECT_EQ(t.m[3], qel_standin::card::kUnwrittenMemoryWord);
  EXPECT_EQ(t.m[4], qel_standin::card::kUnwrittenMemoryWord);
  EXPECT_TRUE(std::isnan(std::bit_cast<float>(t.m[3])));
  // Byte reads keep the word's byte order, also across a page that holds no storage.
  std::array<std::uint8_t, 6> bytes{};
  ASSERT_TRUE(t.memory.read(0x70ffe, bytes));
  const auto p = qel_support::le_bytes(qel_standin::card::kUnwrittenMemoryWord);
  EXPECT_EQ(bytes, (std::array<std::uint8_t, 6>{p[2], p[3], p[0], p[1], p[2], p[3]}));
  // Storage only for what was written: entry code, completion words, program and data.
  EXPECT_EQ(t.memory.resident_pages(), 4u);
}

// The values the start routine hands over in control registers 241, 243 and 244, as packaging
// patches them, are read by the services that use them: a wrong or missing one stops the tile
// at that service.
TEST(CardCore, StartValuesAreReadByTheServicesThatUseThem) {
  constexpr std::uint16_t kLogical = 5;
  constexpr std::uint32_t kData = 0x70000;
  static const std::uint32_t physical = qel_exchange::k730_logical_to_physical(kLogical);
  struct Values {
    std::uint32_t worker_base = kCompletion + 224;
    std::optional<std::uint32_t> sync_contexts = 8 * kLogical;
    std::uint32_t seeds = 8 * (physical + 1);
  };
  constexpr std::uint32_t kBarrier = kProgram + 4 * 8;
  constexpr std::uint32_t kCopy = kProgram + 4 * 14;
  const struct {
    const char* name;
    Values values;
    std::optional<std::uint32_t> fault_pc;  // InvalidOperand there
  } cases[] = {
      {"as packaging patches them", {}, std::nullopt},
      {"sync contexts of the next tile", {.sync_contexts = 8 * (kLogical + 1)}, kBarrier},
      {"sync contexts never handed over", {.sync_contexts = std::nullopt}, kBarrier - 8},
      {"worker area one word further", {.worker_base = kCompletion + 228}, kCopy},
      {"worker area at the completion word", {.worker_base = kCompletion}, kCopy},
      {"seeds of the previous tile", {.seeds = 8 * physical}, kCopy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Words program = {setzi(8, kCompletion),          put(240, 8),
                     setzi(8, c.values.worker_base), put(241, 8),
                     setzi(8, c.values.seeds),       put(244, 8)};
    if (c.values.sync_contexts) {
      program.insert(program.end(), {setzi(8, *c.values.sync_contexts), put(243, 8)});
    }
    // The barrier, then one 64-bit unit copied from kData to kData + 8.
    program.insert(program.end(), {svc(1), setzi(2, kData + 8), setzi(3, kData), setzi(5, 1),
                                   setzi(6, 0), setzi(7, 1), svc(0x24), svc(2)});
    CardFixture f;
    f.load_words(kLogical, kData, {0x11, 0x22});
    f.load_program(kLogical, program);
    f.card.start();
    (void)f.card.run();
    const auto& t = f.tile(kLogical);
    if (!c.fault_pc) {
      ASSERT_TRUE(t.completed);
      EXPECT_EQ(t.memory.read32(kData + 8), 0x11u);
      continue;
    }
    ASSERT_TRUE(t.fault.has_value());
    EXPECT_EQ(*t.fault, (qel_standin::card::Fault{FaultCode::InvalidOperand, *c.fault_pc}));
  }
}

// Control registers 164 and 167 configure the exchange: the control program clears both before
// its first active row, and a row entered under any other value stops its tile at the row's
// entry word. A tile that only takes the inactive row needs neither.
TEST(CardCore, ActiveRowsRunOnlyUnderTheExchangeConfigurationTheProgramSets) {
  constexpr std::uint32_t kRow = 0x58000;
  constexpr std::uint32_t kInactive = 0x58100;
  const struct {
    const char* name;
    Words setup;
    bool faults;
  } cases[] = {
      {"both cleared", {put(167, 15), put(164, 15)}, false},
      {"never set", {}, true},
      {"164 left at 1", {setzi(1, 1), put(167, 15), put(164, 1)}, true},
      {"167 left at 1", {setzi(1, 1), put(167, 1), put(164, 15)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CardFixture f;
    f.load_words(0, kRow,
                 {qel_exchange::kPlanEntryWord, qel_exchange::delay(3), qel_exchange::kReturnWord});
    Words active = c.setup;
    active.insert(active.end(), {0x41800003, call(10, kRow), svc(2)});
    f.load_program(0, with_completion(active));
    f.load_words(1, kInactive,
                 {qel_exchange::kInactiveRowWord, 0x41800001, qel_exchange::kReturnWord});
    f.load_program(1, with_completion({0x41800003, call(10, kInactive), svc(2)}));
    f.card.start();
    (void)f.card.run();
    EXPECT_TRUE(f.tile(1).completed);
    if (c.faults) {
      ASSERT_TRUE(f.tile(0).fault.has_value());
      EXPECT_EQ(*f.tile(0).fault,
                (qel_standin::card::Fault{FaultCode::InvalidExchangeConfiguration, kRow}));
    } else {
      EXPECT_TRUE(f.tile(0).completed);
    }
  }
}

TEST(CardCore, ALoopingTileStaysRunningWithinTheWordBudget) {
  CardFixture f;
  f.load_program(0, {setzi(1, 0), brz(1, kProgram + 4)});
  f.load_program(1, with_completion({svc(2)}));
  f.card.start();
  const auto first = f.card.run(1000);
  EXPECT_EQ(first.words, 1000u);
  EXPECT_EQ(f.tile(0).run_state, RunState::Running);
  EXPECT_TRUE(f.tile(0).runnable());
  EXPECT_TRUE(f.tile(1).completed);
  const auto second = f.card.run(10);
  EXPECT_EQ(second.words, 10u);
  EXPECT_EQ(f.tile(0).run_state, RunState::Running);
}

TEST(CardCore, SamplesStoreTheCounterAsItStoodAtTheServiceWord) {
  CardFixture f;
  constexpr std::uint32_t kSlots = 0x70000;
  constexpr std::uint32_t kNext = kCompletion + 224;  // the worker word that carries the next slot
  f.load_program(0, with_completion({setzi(8, kNext), put(245, 8), put(246, 8),  // cycles 2..4
                                     setzi(2, kSlots), svc(5),  // sample at cycle 6
                                     setzi(3, 1), svc(6),       // sample at cycle 11
                                     svc(6),                    // sample at cycle 15
                                     svc(2)}));
  f.card.start();
  (void)f.card.run();
  const auto& t = f.tile(0);
  EXPECT_EQ(t.memory.read32(kSlots), 8u);  // entry 2, start 2, four words before svc 5
  EXPECT_EQ(t.memory.read32(kSlots + 4), 13u);
  EXPECT_EQ(t.memory.read32(kSlots + 8), 17u);
  EXPECT_EQ(t.memory.read32(kNext), kSlots + 12);
}

// The sample routines keep the next slot in the worker area, 224 bytes after the completion
// word: a base anywhere else is refused at the first sample that reads it, even when both move
// together and the samples would still come out one after the other.
TEST(CardCore, SampleRoutinesKeepTheNextSlotInTheWorkerArea) {
  constexpr std::uint32_t kArea = kCompletion + 224;
  constexpr std::uint32_t kSample = kProgram + 4 * 7;  // svc 5
  const struct {
    const char* name;
    std::uint32_t sample_base;  // control register 245
    std::uint32_t next_base;    // control register 246
    std::optional<std::uint32_t> fault_at;
  } cases[] = {
      {"both at the worker area", kArea, kArea, std::nullopt},
      {"the first sample's base a word on", kArea + 4, kArea, kSample},
      {"the next sample's base a word on", kArea, kArea + 4, kSample + 4},
      {"both a word on", kArea + 4, kArea + 4, kSample},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CardFixture f;
    f.load_program(0, with_completion({setzi(8, c.sample_base), put(245, 8), setzi(8, c.next_base),
                                       put(246, 8), setzi(2, 0x70000), svc(5), svc(6), svc(2)}));
    f.card.start();
    (void)f.card.run();
    const auto& t = f.tile(0);
    if (!c.fault_at) {
      EXPECT_TRUE(t.completed);
      continue;
    }
    ASSERT_TRUE(t.fault.has_value());
    EXPECT_EQ(*t.fault, (qel_standin::card::Fault{FaultCode::InvalidOperand, *c.fault_at}));
  }
}

TEST(CardCore, TemplatePatchAppliesNarrowDeltasAndWideWordsToTheChosenHalf) {
  // The group of slots 3 (+5), 35 (= 0x5c000) and 36 (-1) of a 64-slot primary half.
  constexpr std::uint32_t kGroup = 0x70000;
  constexpr std::uint32_t kPrimary = 0x71000;
  constexpr std::uint32_t kSecondary = 0x72000;
  constexpr std::uint32_t kFrame = 0x73000;
  const Words group = {0x20000, 0x8, 0x18, 0x5, 0xffff0005, 0x5c000};
  for (const std::uint32_t half : {0u, 1u}) {
    SCOPED_TRACE(half == 0 ? "primary" : "secondary");
    CardFixture f;
    f.load_words(0, kGroup, group);
    f.load_words(0, kFrame, {kPrimary, kSecondary});
    const std::uint32_t record = half == 0 ? kPrimary : kSecondary;
    f.load_words(0, record + 4 * 3, {0xfffffffe});
    f.load_words(0, record + 4 * 35, {7, 0});
    f.load_program(
        0, with_completion({setzi(11, kFrame), setzi(3, kGroup), setzi(7, half), svc(7), svc(2)}));
    f.card.start();
    (void)f.card.run();
    const auto& t = f.tile(0);
    ASSERT_TRUE(t.completed);
    EXPECT_EQ(t.memory.read32(record + 4 * 3), 3u);  // wraps modulo 2^32
    EXPECT_EQ(t.memory.read32(record + 4 * 35), 0x5c000u);
    EXPECT_EQ(t.memory.read32(record + 4 * 36), 0xffffffffu);
    const std::uint32_t other = half == 0 ? kSecondary : kPrimary;
    EXPECT_EQ(t.memory.read32(other + 4 * 3), qel_standin::card::kUnwrittenMemoryWord);
    // entry 2, start 2, three setzi, the patch (10 + 2 per slot), completion 4.
    EXPECT_EQ(t.cycles, 7u + 16u + 4u);
  }
}

TEST(CardCore, SyncReleasesWaitForEveryTileAndAlignTheirCycles) {
  CardFixture f;
  // Tile 0 arrives late; tile 2 completes without syncing and takes no part.
  f.load_program(0, with_completion({setzi(1, 1), setzi(1, 2), setzi(1, 3), 0x41800003, svc(2)}));
  f.load_program(1, with_completion({0x41800003, svc(2)}));
  f.load_program(2, with_completion({svc(2)}));
  f.card.start();
  const auto report = f.card.run();
  EXPECT_EQ(report.releases, 1u);
  EXPECT_FALSE(report.deadlock);
  for (const std::uint16_t logical : {std::uint16_t{0}, std::uint16_t{1}}) {
    SCOPED_TRACE(logical);
    const auto& t = f.tile(logical);
    EXPECT_TRUE(t.completed);
    EXPECT_EQ(t.exchange_syncs, 1u);
    // Tile 0 reaches the sync at cycle 7; both go on from there.
    EXPECT_EQ(t.cycles, 7u + 4u);
  }
}

TEST(CardCore, TimedWordsAdvanceTheCounterAndEveryTileLeavesItsRowAtTheHorizon) {
  CardFixture f;
  constexpr std::uint32_t kRow = 0x58000;
  constexpr std::uint32_t kDelay10 = 0x40a00009;  // advances count + 1 cycles
  for (const std::uint16_t logical : {std::uint16_t{0}, std::uint16_t{1}}) {
    f.load_words(logical, kRow, {0x41800003, kDelay10, qel_exchange::kReturnWord});
  }
  // After the exchange set-up, tile 0 reaches its control sync at cycle 9; tile 1 waits 5
  // cycles outside any row first and arrives at 11.
  f.load_program(0, with_completion({kExchangeSetup[0], kExchangeSetup[1], setzi(1, 1), setzi(1, 2),
                                     setzi(1, 3), 0x41800003, call(10, kRow), svc(2)}));
  f.load_program(1, with_completion({kExchangeSetup[0], kExchangeSetup[1], 0x40a00004, 0x41800003,
                                     call(10, kRow), svc(2)}));
  f.card.start();
  const auto report = f.card.run();
  EXPECT_EQ(report.releases, 2u);
  for (const std::uint16_t logical : {std::uint16_t{0}, std::uint16_t{1}}) {
    SCOPED_TRACE(logical);
    const auto& t = f.tile(logical);
    ASSERT_TRUE(t.completed);
    EXPECT_FALSE(t.in_row);
    // 11 at the release, the call 1, the row 10 + its return 1, the completion 4.
    EXPECT_EQ(t.cycles, 11u + 1u + 11u + 4u);
  }
}

TEST(CardCore, AFaultedTileHoldsTheOthersAtTheirSync) {
  CardFixture f;
  f.load_program(0, {0x12345678});
  f.load_program(1, with_completion({0x41800003, svc(2)}));
  f.card.start();
  const auto report = f.card.run();
  EXPECT_FALSE(report.deadlock);
  EXPECT_EQ(f.tile(0).fault->code, FaultCode::InvalidInstruction);
  EXPECT_EQ(f.tile(1).run_state, RunState::Running);
  EXPECT_EQ(f.tile(1).wait, Wait::ExchangeSync);
  EXPECT_FALSE(f.tile(1).fault.has_value());
}

TEST(CardCore, TilesAtAnExchangeSyncWhileAnotherWaitsForTheHostAreDeadlocked) {
  CardFixture f;
  f.load_program(0, with_completion({0x41800003, svc(2)}));
  f.load_program(1, with_completion({setzi(1, 1), svc(2)}));
  f.card.start();
  // Tile 1 stands where a host acknowledgement wait would leave it.
  auto& waiting = f.tile(1);
  waiting.pc = kProgram + 8;
  waiting.wait = Wait::HostAck;
  const auto report = f.card.run();
  EXPECT_TRUE(report.deadlock);
  for (const std::uint16_t logical : {std::uint16_t{0}, std::uint16_t{1}}) {
    SCOPED_TRACE(logical);
    const auto& t = f.tile(logical);
    ASSERT_TRUE(t.fault.has_value());
    EXPECT_EQ(t.fault->code, FaultCode::BreakOnSync);
    EXPECT_EQ(t.fault->pc, kProgram + 8);
  }
}

}  // namespace

namespace {

TEST(CardCore, TilesRunInsideTheHostsAccessOfASyncRegister) {
  qel_standin::card::SimCard sim;
  const std::uint16_t tile = qel_exchange::k730_logical_to_physical(0);
  ASSERT_TRUE(sim.tiles().load(tile, 0x4c010, bytes_of({setzi(0, kProgram), br(0)})));
  ASSERT_TRUE(sim.tiles().load(tile, kProgram, bytes_of(with_completion({svc(2)}))));
  sim.tiles().start();
  EXPECT_FALSE(sim.tiles().tile(tile)->completed) << "the card runs only when the host asks";
  (void)sim.registers().host_load(qel_driver::card_interface::kGs2);
  EXPECT_TRUE(sim.tiles().tile(tile)->completed);
}

}  // namespace
