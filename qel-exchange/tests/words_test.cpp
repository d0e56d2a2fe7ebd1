/*
 * Pins the bit layout of every instruction word the exchange emits. Unchecked builders mask
 * out-of-range fields, checked encoders refuse them with a schedule error, and recognisers tell
 * delays, PIC and XPIC delays, sends and send continuations apart. Expected values are literal
 * words, so moving or resizing any field fails here.
 */
#include "qel_exchange/words.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qel_exchange {
namespace {

TEST(Words, UncheckedBuilders) {
  struct Case {
    const char* what;
    std::uint32_t word;
    std::uint32_t expected;
  };
  // Unchecked builders drop bits beyond a field instead of failing: delay(0x80000) yields count 0,
  // and delay_xpic(0x1000, 1, 0x2640) wraps its 12-bit count to 0 and keeps 0x2640. send_off
  // splits its count: 4083 places the low six bits at bits 21..26 and the upper six at bits
  // 14..19, giving 0x766fc001.
  const std::vector<Case> cases = {
      {"br_m 10 is the return word", br_m(10), kReturnWord},
      {"setzi_m", setzi_m(8, 1600), 0x19800640},
      {"put_special_from_m8", put_special_from_m8(160), 0x438080a0},
      {"sans 0", sans(0), kInactiveRowWord},
      {"sans 1", sans(1), 0x40c00001},
      {"delay", delay(139), 0x40a0008b},
      {"delay keeps 19 bits", delay(0x80000), 0x40a00000},
      {"delay_xpic", delay_xpic(112, 0, 0), 0x641c0000},
      {"delay_xpic masks", delay_xpic(0x1000, 1, 0x2640), 0x64002640},
      {"delay_pic", delay_pic(51, 0, 0), 0x61980000},
      {"delay_pic masks", delay_pic(0x80, 1, 0x7ffff), 0x6007ffff},
      {"send_off of 4148 words", send_off(4083, 1, 0), 0x766fc001},
      {"send_off of 65 words", send_off(0, 3, 0), 0x70000003},
      {"send_off base", send_off(0, 2, 0x7ff), 0x70003ffa},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.word, c.expected);
  }
}

// Every field of every format at its largest value, the others at zero, against the literal
// word: a field moved, narrowed or widened in the format description shows here.
TEST(Words, EveryFieldAtItsLimitInItsGoldenPlace) {
  // Builders that return plain words fill this result field too, as successes.
  struct Case {
    const char* what;
    ExchangeResult<std::uint32_t> word;
    std::uint32_t expected;
  };
  // Examples: setzi's register sits at bits 20..23 with a 20-bit immediate below it. Call and brz
  // take byte targets and store them divided by four, so 0x1ffffc becomes 0x7ffff. The add
  // immediate -1 is stored as 0xffff.
  const std::vector<Case> cases = {
      {"setzi register", encode_setzi_m(15, 0), 0x19f00000},
      {"setzi immediate", encode_setzi_m(0, 0xfffff), 0x190fffff},
      {"call return register", encode_call_m_immediate(15, 0), 0x18f00000},
      {"call target", encode_call_m_immediate(0, 0x1ffffc), 0x1807ffff},
      {"brz register", encode_brz_m_immediate(15, 0), 0x13f00000},
      {"brz target", encode_brz_m_immediate(0, 0x1ffffc), 0x1307ffff},
      {"br register", encode_br_m(15), 0x43f00000},
      {"put register", encode_put_special_m(0, 15), 0x43f08000},
      {"put special", encode_put_special_m(255, 0), 0x430080ff},
      {"ld32 destination", encode_ld32_m_immediate(15, 0, 0, 0), 0x010f0000},
      {"ld32 base", encode_ld32_m_immediate(0, 15, 0, 0), 0x01f00000},
      {"ld32 delta", encode_ld32_m_immediate(0, 0, 15, 0), 0x0100f000},
      {"ld32 offset", encode_ld32_m_immediate(0, 0, 0, 4095), 0x01000fff},
      {"st32 source", encode_st32_m_immediate(15, 0, 0, 0), 0x4f0f0000},
      {"st32 base", encode_st32_m_immediate(0, 15, 0, 0), 0x4ff00000},
      {"st32 delta", encode_st32_m_immediate(0, 0, 15, 0), 0x4f00f000},
      {"st32 offset", encode_st32_m_immediate(0, 0, 0, 4095), 0x4f000fff},
      {"add destination", encode_add_m_immediate(15, 0, 0), 0x220f0000},
      {"add source", encode_add_m_immediate(0, 15, 0), 0x22f00000},
      {"add immediate", encode_add_m_immediate(0, 0, -1), 0x2200ffff},
      {"sans selector", sans(255), 0x40c000ff},
      {"delay count", delay(0x7ffff), 0x40a7ffff},
      {"PIC count", delay_pic(0x7f, 0, 0), 0x63f80000},
      {"PIC flag", delay_pic(0, 1, 0), 0x60040000},
      {"PIC operand", delay_pic(0, 0, 0x3ffff), 0x6003ffff},
      {"XPIC count", delay_xpic(0xfff, 0, 0), 0x67ffc000},
      {"XPIC flag", delay_xpic(0, 1, 0), 0x64002000},
      {"XPIC source", delay_xpic(0, 0, 0x1fff), 0x64001fff},
      {"send count", encode_send(63, 0, 0), 0x7fe00000},
      {"send base word", encode_send(0, 0, 0x3ffff), 0x781ffff8},
      {"send direction", encode_send(0, 7, 0), 0x78000007},
      {"send_off low count", send_off(0x3f, 0, 0), 0x77e00000},
      {"send_off high count", send_off(0xfc0, 0, 0), 0x700fc000},
      {"send_off base word", send_off(0, 0, 0x7ff), 0x70003ff8},
      {"send_off direction", send_off(0, 7, 0), 0x70000007},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.word.has_value()) << c.word.error().message();
    EXPECT_EQ(*c.word, c.expected);
  }
}

TEST(Words, KindRecognisers) {
  // 0x40a80000 sets bit 19, just above the 19-bit delay count, so it is not a delay. A send and a
  // send continuation both begin with 0x7, yet each is recognised only as its own kind.
  EXPECT_TRUE(is_delay(0x40a7ffff));
  EXPECT_FALSE(is_delay(0x40a80000));
  EXPECT_TRUE(is_pic_delay(0x61980000));
  EXPECT_FALSE(is_pic_delay(0x641c0000));
  EXPECT_TRUE(is_xpic_delay(0x641c0000));
  EXPECT_TRUE(is_send_continuation(0x766fc001));
  EXPECT_FALSE(is_send(0x766fc001));
  EXPECT_TRUE(is_send(0x7ffffffb));
  EXPECT_FALSE(is_send_continuation(0x7ffffffb));
}

TEST(Words, CheckedEncoders) {
  struct Case {
    const char* what;
    ExchangeResult<std::uint32_t> result;
    std::uint32_t word;        // when it succeeds
    std::string failure_text;  // when it fails
  };
  // Each failing case pushes one operand past its limit, such as register 16, a call target of
  // 0x50002 that is not word-aligned, or count field 64. In "add immediate first" both the
  // destination and the immediate are out of range, and the immediate is reported.
  const std::vector<Case> cases = {
      {"br 10", encode_br_m(10), 0x43a00000, ""},
      {"br 0", encode_br_m(0), 0x43000000, ""},
      {"br 16", encode_br_m(16), 0, "branch register"},
      {"setzi", encode_setzi_m(8, 1600), 0x19800640, ""},
      {"setzi largest", encode_setzi_m(15, 0xfffff), 0x19ffffff, ""},
      {"setzi immediate", encode_setzi_m(8, 0x100000), 0, "setzi operand"},
      {"setzi register", encode_setzi_m(16, 0), 0, "setzi operand"},
      {"call", encode_call_m_immediate(10, 0x1ffffc), 0x18a7ffff, ""},
      {"call target too high", encode_call_m_immediate(10, 0x200000), 0, "call operand"},
      {"call target unaligned", encode_call_m_immediate(10, 0x50002), 0, "call operand"},
      {"call register", encode_call_m_immediate(16, 0x50000), 0, "call operand"},
      {"brz", encode_brz_m_immediate(3, 0x50010), 0x13314004, ""},
      {"brz target", encode_brz_m_immediate(3, 0x200000), 0, "brz operand"},
      {"brz unaligned", encode_brz_m_immediate(3, 0x1), 0, "brz operand"},
      {"brz register", encode_brz_m_immediate(16, 0), 0, "brz operand"},
      {"put", encode_put_special_m(160, 8), 0x438080a0, ""},
      {"put any special", encode_put_special_m(255, 0), 0x430080ff, ""},
      {"put register", encode_put_special_m(160, 16), 0, "put source register"},
      {"ld32", encode_ld32_m_immediate(1, 2, 3, 4), 0x01213004, ""},
      {"ld32 largest offset", encode_ld32_m_immediate(15, 15, 15, 4095), 0x01ffffff, ""},
      {"ld32 offset", encode_ld32_m_immediate(1, 2, 3, 4096), 0, "ld32 operand"},
      {"ld32 destination", encode_ld32_m_immediate(16, 2, 3, 0), 0, "ld32 operand"},
      {"ld32 base", encode_ld32_m_immediate(1, 16, 3, 0), 0, "ld32 operand"},
      {"ld32 delta", encode_ld32_m_immediate(1, 2, 16, 0), 0, "ld32 operand"},
      {"st32", encode_st32_m_immediate(1, 2, 3, 4), 0x4f213004, ""},
      {"st32 offset", encode_st32_m_immediate(1, 2, 3, 4096), 0, "st32 operand"},
      {"st32 source", encode_st32_m_immediate(16, 2, 3, 0), 0, "st32 operand"},
      {"add -1", encode_add_m_immediate(1, 2, -1), 0x2221ffff, ""},
      {"add lowest", encode_add_m_immediate(1, 2, -32768), 0x22218000, ""},
      {"add highest", encode_add_m_immediate(1, 2, 32767), 0x22217fff, ""},
      {"add immediate first", encode_add_m_immediate(16, 2, 32768), 0, "add immediate operand"},
      {"add immediate low", encode_add_m_immediate(1, 2, -32769), 0, "add immediate operand"},
      {"add destination", encode_add_m_immediate(16, 2, 0), 0, "add register operand"},
      {"add source", encode_add_m_immediate(1, 16, 0), 0, "add register operand"},
      {"send largest", encode_send(63, 3, 0x3ffff), 0x7ffffffb, ""},
      {"send of 16 words", encode_send(15, 1, 0), 0x79e00001, ""},
      {"send direction", encode_send(0, 8, 0), 0, "send instruction operand"},
      {"send count", encode_send(64, 1, 0), 0, "send instruction operand"},
      {"send base", encode_send(0, 1, 0x40000), 0, "send instruction operand"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.failure_text.empty()) {
      ASSERT_TRUE(c.result.has_value()) << c.result.error().message();
      EXPECT_EQ(*c.result, c.word);
    } else {
      ASSERT_FALSE(c.result.has_value());
      EXPECT_EQ(c.result.error(), ExchangeError::schedule(c.failure_text));
      // Every refusal's message is the same fixed prefix followed by the failure text.
      EXPECT_EQ(c.result.error().message(),
                "exchange schedule is not encodable: " + c.failure_text);
    }
  }
}

}  // namespace
}  // namespace qel_exchange
