#include <gtest/gtest.h>

#include "card_fixture.hpp"
#include "qel_driver/card_interface.hpp"
#include "qel_standin/card/card.hpp"
#include "qel_standin/card/sim_card.hpp"

namespace {

using namespace card_test;
using qel_standin::card::FaultCode;
using qel_standin::card::RunState;
using qel_standin::card::Wait;

TEST(CardCore, ControlWordsRunFromTheEntryCodeToTheCompletionTrap) {
  CardFixture f;
  constexpr std::uint32_t kBody = kProgram + 8;  // after the completion set-up
  const Words program = with_completion({
      setzi(1, 0x70000),          // base
      setzi(2, 0x12345),          //
      add(2, 2, -0x345),          // 0x12000
      st32(2, 1, 15, 3),          // [0x7000c] = 0x12000
      setzi(3, 4),                //
      ld32(4, 1, 3, 2),           // m4 = [0x70000 + 4 + 8] = 0x12000
      setzi(5, 0),                //
      brz(5, kBody + 4 * 12),     // taken: skips the faulting word
      0x12345678,                 //
      0x12345678,                 //
      0x12345678,                 //
      0x12345678,                 //
      call(10, kBody + 4 * 15),     // word 12
      st32(6, 1, 15, 1),            // after return: [0x70004] = m6
      svc(2),                       // word 14
      setzi(6, 77),                 // word 15: subroutine
      add(12, 15, -4),              // 0xfffffffc
      setzi(13, 0x70008),           //
      ld32(14, 12, 13, 2),          // the address wraps modulo 2^32 to 0x7000c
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
      {"load outside tile memory", {setzi(1, 0xe8000), ld32(2, 1, 15, 0)},
       FaultCode::InvalidMemoryAddress, kProgram + 4},
      {"unaligned store", {setzi(1, 0x70002), st32(2, 1, 15, 0)}, FaultCode::InvalidMemoryAddress,
       kProgram + 4},
      {"address wrapping to the top word", {add(1, 15, -8), ld32(3, 1, 15, 1)},
       FaultCode::InvalidMemoryAddress, kProgram + 4},
      {"put into the debug view", {put(0x70, 1)}, FaultCode::InvalidOperand, kProgram},
      {"put into context status", {put(0, 1)}, FaultCode::InvalidOperand, kProgram},
      {"branch below tile memory", {setzi(1, 0x40000), br(1)}, FaultCode::InvalidProgramCounter,
       0x40000},
      {"unaligned branch", {setzi(1, 0x60002), br(1)}, FaultCode::InvalidProgramCounter, 0x60002},
      {"resume address with no service frame", {setzi(1, 0xfffff), add(1, 1, -3), br(1)},
       FaultCode::InvalidProgramCounter, 0xffffc},
      {"send outside a row", {0x78000000}, FaultCode::InvalidExchangeConfiguration, kProgram},
      {"PIC outside a row", {0x60000000}, FaultCode::InvalidExchangeConfiguration, kProgram},
      {"sync with selector 2", {0x41800002}, FaultCode::InvalidExchangeConfiguration, kProgram},
      {"template patch of half 2", {setzi(7, 2), svc(7)}, FaultCode::InvalidOperand,
       kProgram + 4},
      {"sample slot outside memory", {setzi(2, 0x10), svc(5)}, FaultCode::InvalidMemoryAddress,
       kProgram + 4},
      {"kernel with bad rows", {setzi(0, 64), setzi(1, 0), svc(0x20)}, FaultCode::InvalidOperand,
       kProgram + 8},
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

TEST(CardCore, StartingAgainKeepsOnlyTheMemory) {
  CardFixture f;
  f.load_program(0, with_completion({0x41800003, setzi(1, 0x70000), ld32(2, 1, 15, 0),
                                     add(2, 2, 1), st32(2, 1, 15, 0), svc(2)}));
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
  constexpr std::uint32_t kNext = 0x70100;  // the worker word that carries the next slot
  f.load_program(0, with_completion({
                        setzi(8, kNext), put(245, 8), put(246, 8),  // cycles 2..4
                        setzi(2, kSlots), svc(5),                    // sample at cycle 6
                        setzi(3, 1), svc(6),                         // sample at cycle 11
                        svc(6),                                      // sample at cycle 15
                        svc(2)}));
  f.card.start();
  (void)f.card.run();
  const auto& t = f.tile(0);
  EXPECT_EQ(t.memory.read32(kSlots), 8u);  // entry 2, start 2, four words before svc 5
  EXPECT_EQ(t.memory.read32(kSlots + 4), 13u);
  EXPECT_EQ(t.memory.read32(kSlots + 8), 17u);
  EXPECT_EQ(t.memory.read32(kNext), kSlots + 12);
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
    f.load_program(0, with_completion({setzi(11, kFrame), setzi(3, kGroup), setzi(7, half),
                                       svc(7), svc(2)}));
    f.card.start();
    (void)f.card.run();
    const auto& t = f.tile(0);
    ASSERT_TRUE(t.completed);
    EXPECT_EQ(t.memory.read32(record + 4 * 3), 3u);  // wraps modulo 2^32
    EXPECT_EQ(t.memory.read32(record + 4 * 35), 0x5c000u);
    EXPECT_EQ(t.memory.read32(record + 4 * 36), 0xffffffffu);
    const std::uint32_t other = half == 0 ? kSecondary : kPrimary;
    EXPECT_EQ(t.memory.read32(other + 4 * 3), 0u);
    // entry 2, start 2, three setzi, the patch (10 + 2 per slot), completion 4.
    EXPECT_EQ(t.cycles, 7u + 16u + 4u);
  }
}

TEST(CardCore, SyncReleasesWaitForEveryTileAndAlignTheirCycles) {
  CardFixture f;
  // Tile 0 arrives late; tile 2 completes without syncing and takes no part.
  f.load_program(0, with_completion({setzi(1, 1), setzi(1, 2), setzi(1, 3), 0x41800003,
                                     svc(2)}));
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
  // Tile 0 reaches its control sync at cycle 7; tile 1 waits 5 cycles outside any row first
  // and arrives at 9.
  f.load_program(0, with_completion({setzi(1, 1), setzi(1, 2), setzi(1, 3), 0x41800003,
                                     call(10, kRow), svc(2)}));
  f.load_program(1, with_completion({0x40a00004, 0x41800003, call(10, kRow), svc(2)}));
  f.card.start();
  const auto report = f.card.run();
  EXPECT_EQ(report.releases, 2u);
  for (const std::uint16_t logical : {std::uint16_t{0}, std::uint16_t{1}}) {
    SCOPED_TRACE(logical);
    const auto& t = f.tile(logical);
    ASSERT_TRUE(t.completed);
    EXPECT_FALSE(t.in_row);
    // 9 at the release, the call 1, the row 10 + its return 1, the completion 4.
    EXPECT_EQ(t.cycles, 9u + 1u + 11u + 4u);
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
