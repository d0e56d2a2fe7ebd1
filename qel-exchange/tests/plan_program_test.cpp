/*
 * Checks the cycle arithmetic of tile plan programs. instruction_advance reads how many cycles a
 * word takes, set_instruction_advance rewrites the count of a timed word, and plan_event_cycles
 * sums the advances over a program. PlanProgramBuilder starts from the entry word and appends
 * scheduled rows so that each event stays at the cycle its row planned, by shortening the row's
 * leading delay. finish then pads up to a horizon with one delay and appends the return word. A
 * refused append must leave the builder's words and cycle count untouched.
 */
#include "qel_exchange/plan_program.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qel_exchange {
namespace {

using Words = std::vector<std::uint32_t>;

TEST(PlanProgram, InstructionAdvance) {
  struct Case {
    std::uint32_t word;
    std::uint32_t advance;
  };
  // A timed word advances its count field plus one. delay(139) is 0x40a0008b and takes 140 cycles,
  // and a send whose count field holds 15 takes 16. The PIC word with a receive address holds
  // count 35 and takes 36. Entry, return, sans, setzi and zero words take none.
  const Case cases[] = {
      {0x40a0008b, 140},      // delay
      {0x40a7ffff, 0x80000},  // largest delay
      {0x79e00001, 16},       // send of 16 words
      {0x766fc001, 4084},     // continuation, both count fields
      {0x70000003, 1},        // continuation of one word
      {0x641c0000, 113},      // XPIC delay
      {0x61980000, 52},       // PIC delay
      {0x61194040, 36},       // PIC delay with a receive address
      {0x41800003, 0},       {0x43a00000, 0}, {0x40c00000, 0}, {0x19800640, 0}, {0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.word);
    EXPECT_EQ(instruction_advance(c.word), c.advance);
  }
}

TEST(PlanProgram, SetInstructionAdvance) {
  struct Case {
    const char* what;
    std::uint32_t word;
    std::uint32_t advance;
    std::uint32_t expected;    // when it succeeds
    std::string failure_text;  // when it fails
  };
  // The count is stored as advance minus one and the other bits are kept. Advance 45 gives count
  // 44, and PIC advance 1 clears the count of 0x61194040|0x40000, leaving 0x60054040. Limits are
  // 0x80000 cycles for a delay, 128 for PIC and 4096 for XPIC.
  const std::vector<Case> cases = {
      {"delay", 0x40a0008b, 45, 0x40a0002c, ""},
      {"largest delay", 0x40a00000, 0x80000, 0x40a7ffff, ""},
      {"delay too long", 0x40a00000, 0x80001, 0, "delay advance overflow"},
      {"PIC keeps flag and operand", 0x61194040 | 0x40000, 1, 0x60054040, ""},
      {"largest PIC", 0x61980000, 128, 0x63f80000, ""},
      {"PIC too long", 0x61980000, 129, 0, "PIC delay advance overflow"},
      {"XPIC keeps flag and operand", 0x641c2581, 3, 0x64008000 | 0x2581, ""},
      {"largest XPIC", 0x641c0000, 4096, 0x67ffc000, ""},
      {"XPIC too long", 0x641c0000, 4097, 0, "XPIC delay advance overflow"},
      {"send", 0x79e00001, 5, 0, "first scheduled event is not a delay"},
      {"entry word", 0x41800003, 5, 0, "first scheduled event is not a delay"},
      {"zero advance", 0x40a0008b, 0, 0, "zero event advance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::uint32_t word = c.word;
    const auto result = set_instruction_advance(word, c.advance);
    if (c.failure_text.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(word, c.expected);
      EXPECT_EQ(instruction_advance(word), c.advance);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), ExchangeError::schedule(c.failure_text));
      // A refused rewrite leaves the word exactly as it was passed in.
      EXPECT_EQ(word, c.word);
    }
  }
}

TEST(PlanProgram, PlanEventCyclesReportsOverflow) {
  // Entry 0 + delay 140 + send 16 + return 0 = 156 cycles.
  EXPECT_EQ(plan_event_cycles(Words{0x41800003, 0x40a0008b, 0x79e00001, 0x43a00000}), 156u);
  // 8191 largest delays of 0x80000 cycles each sum to 0xfff80000, the last total below 2^32. One
  // more delay wraps the 32-bit sum and is reported as an error.
  Words longest(8191, delay(0x7ffff));
  EXPECT_EQ(plan_event_cycles(longest), 0xfff80000u);
  longest.push_back(delay(0x7ffff));
  EXPECT_EQ(plan_event_cycles(longest).error(),
            ExchangeError::schedule("plan event horizon overflow"));
}

// Entry, delay(139), a 16-word send, return, then zeros. The events end at cycle 156, and the
// builder keeps only the first three words.
const Words kFirstRow = {0x41800003, 0x40a0008b, 0x79e00001, 0x43a00000, 0, 0, 0, 0, 0};

TEST(PlanProgram, BuilderKeepsEachRowAtItsPlannedCycles) {
  PlanProgramBuilder builder;
  EXPECT_EQ(builder.words, Words{kPlanEntryWord});
  ASSERT_TRUE(builder.append_scheduled_row(kFirstRow).has_value());
  EXPECT_EQ(builder.event_cycles, 156u);

  // delay(200) puts this send at cycle 201. The program so far ends at 156, so the delay is
  // rewritten to advance 45 cycles as delay(44), and the send ends at 217.
  const Words second = {0x41800003, delay(200), 0x79e00001, 0x43a00000, 0, 0, 0, 0, 0};
  ASSERT_TRUE(builder.append_scheduled_row(second).has_value());
  EXPECT_EQ(builder.event_cycles, 217u);
  EXPECT_EQ(builder.words, (Words{0x41800003, 0x40a0008b, 0x79e00001, delay(44), 0x79e00001}));

  // The 3 cycles after 217 become delay(2), followed by the return word.
  const auto program = std::move(builder).finish(220);
  ASSERT_TRUE(program.has_value());
  EXPECT_EQ(*program, (Words{0x41800003, 0x40a0008b, 0x79e00001, delay(44), 0x79e00001, delay(2),
                             0x43a00000}));
  EXPECT_EQ(plan_event_cycles(*program), 220u);
}

TEST(PlanProgram, BuilderRejectsRowsItCannotPlace) {
  struct Case {
    const char* what;
    Words row;
    std::string failure_text;
  };
  // An overlap is reported when the rewritten leading delay would be zero or less, as with
  // delay(155), whose delay ends at 156. The 16-word send also overlaps. The 4084-cycle
  // continuation passes that check and fails only when it is rewritten, so the overlap check comes
  // first.
  const std::vector<Case> cases = {
      {"starts before the program so far ends",
       {0x41800003, delay(155), 0x79e00001, 0x43a00000},
       "overlapping tile exchange roles"},
      {"no entry word", {0x41800001, delay(400), 0x43a00000}, "exchange row entry"},
      {"empty row", {}, "exchange row entry"},
      {"no return word", {0x41800003, delay(400), 0, 0}, "exchange row return"},
      {"nothing timed", {0x41800003, 0x40c00000, 0x43a00000}, "exchange row has no timed event"},
      {"short send first", {0x41800003, 0x79e00001, 0x43a00000}, "overlapping tile exchange roles"},
      {"long send first",
       {0x41800003, 0x766fc001, 0x43a00000},
       "first scheduled event is not a delay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PlanProgramBuilder builder;
    ASSERT_TRUE(builder.append_scheduled_row(kFirstRow).has_value());
    // Snapshot taken before the refused append, so the comparison below shows that nothing
    // changed.
    const PlanProgramBuilder before = builder;
    const auto result = builder.append_scheduled_row(c.row);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ExchangeError::schedule(c.failure_text));
    EXPECT_EQ(builder.words, before.words);
    EXPECT_EQ(builder.event_cycles, before.event_cycles);
  }

  // A row whose cycles overflow the count is refused whole.
  std::vector<std::uint32_t> endless(8193, delay(0x7ffff));
  // 8192 largest delays between entry and return sum to 2^32 and are refused. Erasing one leaves
  // 8191, which fit at 0xfff80000.
  endless.front() = kPlanEntryWord;
  endless.push_back(kReturnWord);
  PlanProgramBuilder overflowing;
  EXPECT_EQ(overflowing.append_scheduled_row(endless).error(),
            ExchangeError::schedule("plan event horizon overflow"));
  EXPECT_EQ(overflowing.words, Words{kPlanEntryWord});
  EXPECT_EQ(overflowing.event_cycles, 0u);
  endless.erase(endless.begin() + 1);
  ASSERT_TRUE(overflowing.append_scheduled_row(endless).has_value());
  EXPECT_EQ(overflowing.event_cycles, 0xfff80000u);

  // The first row of a tile is taken as planned, whatever its first timed word.
  PlanProgramBuilder fresh;
  ASSERT_TRUE(fresh.append_scheduled_row(Words{0x41800003, 0x79e00001, 0x43a00000}).has_value());
  EXPECT_EQ(fresh.event_cycles, 16u);
  // One cycle after the program so far ends is the earliest start.
  ASSERT_TRUE(fresh.append_scheduled_row(Words{0x41800003, delay(16), 0x43a00000}).has_value());
  // delay(16) ends at cycle 17, one cycle after 16, so it becomes delay(0), the one-cycle delay.
  EXPECT_EQ(fresh.words.back(), delay(0));
}

TEST(PlanProgram, FinishPadsToTheHorizon) {
  struct Case {
    const char* what;
    std::uint32_t horizon;
    Words tail;                // the words after the body, when it succeeds
    std::string failure_text;  // when it fails
  };
  // The padding is the horizon minus 156, held in a single delay of count padding minus one. No
  // delay is added when the padding is zero, and 0x80000 is the most one delay holds.
  const std::vector<Case> cases = {
      {"exact", 156, {0x43a00000}, ""},
      {"one more cycle", 157, {delay(0), 0x43a00000}, ""},
      {"largest padding", 156 + 0x80000, {delay(0x7ffff), 0x43a00000}, ""},
      {"earlier than the events", 155, {}, "plan horizon precedes tile events"},
      // A delay count would wrap here and the tile would end early: refuse instead.
      {"padding beyond one delay", 157 + 0x80000, {}, "plan horizon padding overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PlanProgramBuilder builder;
    ASSERT_TRUE(builder.append_scheduled_row(kFirstRow).has_value());
    const auto program = std::move(builder).finish(c.horizon);
    if (c.failure_text.empty()) {
      ASSERT_TRUE(program.has_value()) << program.error().message();
      Words expected = {0x41800003, 0x40a0008b, 0x79e00001};
      expected.insert(expected.end(), c.tail.begin(), c.tail.end());
      EXPECT_EQ(*program, expected);
      EXPECT_EQ(plan_event_cycles(*program), c.horizon);
    } else {
      ASSERT_FALSE(program.has_value());
      EXPECT_EQ(program.error(), ExchangeError::schedule(c.failure_text));
    }
  }

  // With no rows, padding starts at cycle 0, so all 300 cycles become delay(299).
  const auto idle = PlanProgramBuilder{}.finish(300);
  ASSERT_TRUE(idle.has_value());
  EXPECT_EQ(*idle, (Words{0x41800003, delay(299), 0x43a00000}));
}

}  // namespace
}  // namespace qel_exchange
