/*
 * Tests edits to a nine-word PlanProgram row. offset_plan inserts a delay word after the entry
 * word, and patch_sender_address and patch_receiver_address rewrite the address bits of the send
 * or receive word. normalize_sender_instruction clears a send's address and reports its index and
 * old word. finalize_point_receiver returns a copy with a tile written into the word that the row
 * names. The in-place edits leave the row unchanged when they fail.
 */
#include "qel_exchange/plan_patches.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qel_exchange/topology.hpp"

namespace qel_exchange {
namespace {

// An entry word, a delay, a send whose address field is zero and a return, padded with zeros so
// offset_plan has room to shift.
const PlanProgram kSenderRow = {0x41800003, 0x40a0008b, 0x79e00001, 0x43a00000, 0, 0, 0, 0, 0};

TEST(PlanPatches, OffsetPlan) {
  struct Case {
    const char* what;
    PlanProgram row;
    std::uint32_t cycles;
    PlanProgram expected;      // when it succeeds
    std::string failure_text;  // when it fails
  };
  const PlanProgram full = {0x41800003, 1, 2, 3, 4, 5, 6, 0x43a00000, 0};
  const PlanProgram return_last = {0x41800003, 1, 2, 3, 4, 5, 6, 7, 0x43a00000};
  const PlanProgram no_entry = {0x12345678, 1, 0x43a00000, 0, 0, 0, 0, 0, 0};
  const PlanProgram no_return = {0x41800003, 1, 2, 0, 0, 0, 0, 0, 0};
  // offset_plan moves every word after the entry down one place and writes 0x40a00000 | (cycles -
  // 1) at index 1. So 10 cycles gives 0x40a00009, and the largest, 0x80000, gives 0x40a7ffff. With
  // the return already at index 8 there is no slot to shift into. Zero cycles succeeds even on a
  // row without an entry word.
  const std::vector<Case> cases = {
      {"ten cycles",
       kSenderRow,
       10,
       {0x41800003, 0x40a00009, 0x40a0008b, 0x79e00001, 0x43a00000, 0, 0, 0, 0},
       ""},
      {"largest offset",
       kSenderRow,
       0x80000,
       {0x41800003, 0x40a7ffff, 0x40a0008b, 0x79e00001, 0x43a00000, 0, 0, 0, 0},
       ""},
      {"fills the last free word",
       full,
       1,
       {0x41800003, 0x40a00000, 1, 2, 3, 4, 5, 6, 0x43a00000},
       ""},
      {"zero cycles leaves any row alone", no_entry, 0, no_entry, ""},
      {"offset beyond one delay", kSenderRow, 0x80001, {}, "plan offset range"},
      {"no free word", return_last, 5, {}, "plan offset range"},
      {"no entry word", no_entry, 5, {}, "plan offset entry"},
      {"no return word", no_return, 5, {}, "plan offset return"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Works on a copy so the failure branch can compare against the untouched case row.
    PlanProgram row = c.row;
    const auto result = offset_plan(row, c.cycles);
    if (c.failure_text.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(row, c.expected);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), ExchangeError::schedule(c.failure_text));
      EXPECT_EQ(row, c.row);
    }
  }
}

TEST(PlanPatches, SenderAndReceiverAddresses) {
  struct Case {
    const char* what;
    bool receiver;
    PlanProgram row;
    std::uint32_t address;
    std::uint32_t index;     // of the patched word
    std::uint32_t expected;  // its new value; 0 when the patch fails
  };
  const PlanProgram continued = {0x41800003, 0x7fe00001, 0x766fc001, 0x43a00000, 0, 0, 0, 0, 0};
  const PlanProgram receiver = {0x41800003, 0x641c0000, 0x6403c640, 0x61180000, 0x40a00014,
                                0x43a00000, 0,          0,          0};
  // Bits 0-14 are all set here to show which ones a receive patch replaces. Bits 0-12, 14 and 16
  // take address >> 2, so 0x50100 gives 0x14040, while bits 13, 15 and 17 keep their values.
  // Receive addresses run from 0x50000 to 0x57ffc in whole words.
  const PlanProgram odd_bits = {
      0x41800003, 0x641c0000, 0x6403c640, 0x6118a000 | 0x7fff, 0x40a00014, 0x43a00000, 0, 0, 0};
  // The send word at index 2 receives (address >> 2) << 3. For example, 0x50040 >> 2 = 0x14010,
  // shifted gives 0xa0080, so the word becomes 0x79ea0081. 0xffffc is the highest address whose
  // word index fits 18 bits. A row without a send fails.
  const std::vector<Case> cases = {
      {"send", false, kSenderRow, 0x50040, 2, 0x79ea0081},
      {"highest send address", false, kSenderRow, 0xffffc, 2, 0x79fffff9},
      {"continuation untouched", false, continued, 0x50000, 1, 0x7fea0001},
      {"unaligned send", false, kSenderRow, 0x50042, 0, 0},
      {"send beyond 18 bits", false, kSenderRow, 0x100000, 0, 0},
      {"no send", false, receiver, 0x50000, 0, 0},
      {"receive", true, receiver, 0x50100, 3, 0x61194040},
      {"highest receive address", true, receiver, 0x57ffc, 3, 0x61195fff},
      {"receive keeps bits 13, 15 and 17", true, odd_bits, 0x50004, 3, 0x6118a000 | 0x14001},
      {"below the window", true, receiver, 0x4fffc, 0, 0},
      {"above the window", true, receiver, 0x58000, 0, 0},
      {"unaligned receive", true, receiver, 0x50002, 0, 0},
      {"no PIC delay", true, kSenderRow, 0x50000, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PlanProgram row = c.row;
    const auto result =
        c.receiver ? patch_receiver_address(row, c.address) : patch_sender_address(row, c.address);
    // Zero marks a failing case, since every successful patch here produces a nonzero word.
    if (c.expected != 0) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      PlanProgram expected = c.row;
      expected[c.index] = c.expected;
      EXPECT_EQ(row, expected);
    } else {
      ASSERT_FALSE(result.has_value());
      // The error names the rejected address, and the row must be left as it was.
      EXPECT_EQ(result.error(), ExchangeError::address(c.address));
      EXPECT_EQ(row, c.row);
    }
  }
}

TEST(PlanPatches, NormalizeSenderInstruction) {
  // The send at index 2 is returned with its index and written back as 0x79e00001, with its
  // address bits cleared. The word after it keeps every bit.
  PlanProgram row = {0x41800003, 0x40a0008b, 0x79ea0081, 0x766fc001, 0x43a00000, 0, 0, 0, 0};
  const auto noted = normalize_sender_instruction(row);
  ASSERT_TRUE(noted.has_value());
  EXPECT_EQ(noted->first, 2u);
  EXPECT_EQ(noted->second, 0x79ea0081u);
  EXPECT_EQ(row[2], 0x79e00001u);
  EXPECT_EQ(row[3], 0x766fc001u);

  // With no send word the call yields no value and changes nothing.
  PlanProgram without = {0x41800003, 0x641c0000, 0x43a00000, 0, 0, 0, 0, 0, 0};
  const PlanProgram before = without;
  EXPECT_FALSE(normalize_sender_instruction(without).has_value());
  EXPECT_EQ(without, before);
}

TEST(PlanPatches, FinalizePointReceiver) {
  const auto plan = Topology::k730().point_to_point(46, 0, 100);
  ASSERT_TRUE(plan.has_value());
  const auto program = finalize_point_receiver(plan->receiver, 1409);
  ASSERT_TRUE(program.has_value());
  const PlanProgram expected = {
      0x41800003, 0x641c0000 | 1409, 0x61980000, 0x640bc640, 0x40a00038, 0x43a00000, 0, 0, 0};
  EXPECT_EQ(*program, expected);

  // Setting word 0 to 7 and word 8 to 0x641c0000 makes index 7 of the result 0x641c0005, so word 0
  // selects the word that takes the tile.
  PlanProgram last_index = plan->receiver;
  last_index[0] = 7;
  last_index[8] = 0x641c0000;
  const auto patched_last = finalize_point_receiver(last_index, 5);
  ASSERT_TRUE(patched_last.has_value());
  EXPECT_EQ((*patched_last)[7], 0x641c0005u);

  PlanProgram bad_index = plan->receiver;
  // Index 8 is rejected, and so is tile 0x2000 below, both with the same message.
  bad_index[0] = 8;
  EXPECT_EQ(finalize_point_receiver(bad_index, 1409).error(),
            ExchangeError::schedule("point receiver patch index"));
  EXPECT_EQ(finalize_point_receiver(plan->receiver, 0x2000).error(),
            ExchangeError::schedule("point receiver patch index"));
}

}  // namespace
}  // namespace qel_exchange
