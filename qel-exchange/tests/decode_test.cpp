/*
 * Tests decode_tile_word in three ways: against the encoders at the limits of each field, against
 * the exchange and service word builders, and against literal words written out by hand. It then
 * checks that words outside every format yield no instruction. The decoded helper records a failed
 * or mistyped decode and returns a default instruction, so one bad word does not stop the
 * remaining field checks.
 */
#include "qel_exchange/decode.hpp"

#include <gtest/gtest.h>

#include "qel_exchange/words.hpp"

namespace {

using namespace qel_exchange::instruction;
using qel_exchange::decode_tile_word;
namespace qx = qel_exchange;

// Returns T{} after a failed expectation so the caller's EXPECT_EQs still run and report every
// field.
template <class T>
T decoded(std::uint32_t word) {
  const auto instruction = decode_tile_word(word);
  EXPECT_TRUE(instruction.has_value()) << std::hex << word;
  EXPECT_TRUE(instruction && std::holds_alternative<T>(*instruction)) << std::hex << word;
  return instruction && std::holds_alternative<T>(*instruction) ? std::get<T>(*instruction) : T{};
}

TEST(DecodeTileWord, InvertsTheEncodersAtTheirFieldLimits) {
  // Register numbers 0, 7 and 15 cover the low end, a middle value and the highest register used
  // in the literal cases.
  for (const std::uint8_t r : std::initializer_list<std::uint8_t>{0, 7, 15}) {
    SCOPED_TRACE(int{r});
    for (const std::uint32_t imm : {0u, 1u, 0x4c100u, 0xfffffu}) {
      const auto s = decoded<Setzi>(*qx::encode_setzi_m(r, imm));
      EXPECT_EQ(s.reg, r);
      EXPECT_EQ(s.immediate, imm);
    }
    // Targets are multiples of 4: the literal 0x1807ffff below reads back as target 0x1ffffc,
    // which is 0x7ffff times 4.
    for (const std::uint32_t target : {0u, 4u, 0x4c000u, 0x1ffffcu}) {
      const auto c = decoded<Call>(*qx::encode_call_m_immediate(r, target));
      EXPECT_EQ(c.link, r);
      EXPECT_EQ(c.target, target);
      const auto z = decoded<BranchIfZero>(*qx::encode_brz_m_immediate(r, target));
      EXPECT_EQ(z.reg, r);
      EXPECT_EQ(z.target, target);
    }
    EXPECT_EQ(decoded<Branch>(*qx::encode_br_m(r)).reg, r);
    for (const std::uint8_t special : std::initializer_list<std::uint8_t>{0, 164, 166, 167, 255}) {
      const auto p = decoded<PutSpecial>(*qx::encode_put_special_m(special, r));
      EXPECT_EQ(p.special, special);
      EXPECT_EQ(p.reg, r);
    }
    const auto l = decoded<Load32>(*qx::encode_ld32_m_immediate(r, 11, 15, 4095));
    EXPECT_EQ(l.destination, r);
    EXPECT_EQ(l.base, 11);
    EXPECT_EQ(l.delta, 15);
    EXPECT_EQ(l.offset, 4095);
    const auto s = decoded<Store32>(*qx::encode_st32_m_immediate(r, 3, 4, 1));
    EXPECT_EQ(s.source, r);
    EXPECT_EQ(s.base, 3);
    EXPECT_EQ(s.delta, 4);
    EXPECT_EQ(s.offset, 1);
    // Signed immediates at both ends of the range and around zero. The literal 0x2200ffff below
    // reads back as -1, so the field is sign-extended.
    for (const std::int32_t imm : {-32768, -16, -1, 0, 8, 32767}) {
      const auto a = decoded<AddImmediate>(*qx::encode_add_m_immediate(r, 11, imm));
      EXPECT_EQ(a.destination, r);
      EXPECT_EQ(a.source, 11);
      EXPECT_EQ(a.immediate, imm);
    }
  }
  // Each sync word reads back its low byte as the selector, and that includes the plan entry word.
  for (const std::uint32_t word :
       {qx::kPlanEntryWord, qx::kHostTargetCloseWord, qx::kHostRequestSyncWord, 0x41800001u}) {
    EXPECT_EQ(decoded<Sync>(word).selector, word & 0xff);
  }
}

TEST(DecodeTileWord, ReadsEveryFieldOfTheExchangeAndServiceWords) {
  EXPECT_EQ(decoded<Sans>(qx::kInactiveRowWord).selector, 0);
  EXPECT_EQ(decoded<Sans>(qx::sans(255)).selector, 255);
  EXPECT_EQ(decoded<Service>(0xf0000001).number, 1u);
  EXPECT_EQ(decoded<Service>(0xf0ffffff).number, 0xffffffu);
  // Delay counts go up to 0x7ffff. The refusal test shows that bit 19 (0x40a80000) lies outside
  // the count.
  EXPECT_EQ(decoded<Delay>(qx::delay(0)).count, 0u);
  EXPECT_EQ(decoded<Delay>(qx::delay(0x7ffff)).count, 0x7ffffu);

  // Each field at its limit beside neighbours at zero shows that no field bleeds into another.
  for (const bool flag : {false, true}) {
    SCOPED_TRACE(flag);
    const auto pic = decoded<PicDelay>(qx::delay_pic(0x7f, flag ? 1 : 0, 0));
    EXPECT_EQ(pic.count, 0x7fu);
    EXPECT_EQ(pic.flag, flag);
    EXPECT_EQ(pic.operand, 0u);
    const auto xpic = decoded<XpicDelay>(qx::delay_xpic(0, flag ? 1 : 0, 0x1fff));
    EXPECT_EQ(xpic.count, 0u);
    EXPECT_EQ(xpic.flag, flag);
    EXPECT_EQ(xpic.source, 0x1fff);
  }
  // The operand at its limit, 0x3ffff, with the count at zero.
  const auto pic = decoded<PicDelay>(qx::delay_pic(0, 0, 0x3ffff));
  EXPECT_EQ(pic.count, 0u);
  EXPECT_EQ(pic.operand, 0x3ffffu);
  const auto xpic = decoded<XpicDelay>(qx::delay_xpic(0xfff, 0, qx::kIdleSource));
  EXPECT_EQ(xpic.count, 0xfffu);
  EXPECT_EQ(xpic.source, qx::kIdleSource);

  // The largest count and base with direction 0, then the reverse, so neither count nor base can
  // spill into direction.
  const auto send = decoded<Send>(*qx::encode_send(63, 0, 0x3ffff));
  EXPECT_EQ(send.count_minus_one, 63u);
  EXPECT_EQ(send.base_word, 0x3ffffu);
  EXPECT_EQ(send.direction, 0);
  // Direction 7 decodes here, even though the timing checker accepts only 1 to 3.
  const auto narrow_send = decoded<Send>(*qx::encode_send(0, 7, 0));
  EXPECT_EQ(narrow_send.count_minus_one, 0u);
  EXPECT_EQ(narrow_send.base_word, 0u);
  EXPECT_EQ(narrow_send.direction, 7);

  // Counts on both sides of 63/64 and up to 4095 show that the continuation's count field reaches
  // well past the send's 63.
  for (const std::uint32_t count_minus_one : {0u, 63u, 64u, 4083u, 4095u}) {
    SCOPED_TRACE(count_minus_one);
    const auto c = decoded<SendContinuation>(qx::send_off(count_minus_one, 3, 0));
    EXPECT_EQ(c.count_minus_one, count_minus_one);
    EXPECT_EQ(c.base_word, 0u);
    EXPECT_EQ(c.direction, 3);
    EXPECT_FALSE(c.reserved);
  }
  // A nonzero base decodes here, although the timing checker rejects it in a continuation.
  const auto based = decoded<SendContinuation>(qx::send_off(0, 0, 0x7ff));
  EXPECT_EQ(based.base_word, 0x7ffu);
  EXPECT_EQ(based.count_minus_one, 0u);
  // 0x100000 sets only the reserved bit, leaving count and base at zero.
  const auto reserved = decoded<SendContinuation>(qx::send_off(0, 1, 0) | 0x100000);
  EXPECT_TRUE(reserved.reserved);
  EXPECT_EQ(reserved.count_minus_one, 0u);
  EXPECT_EQ(reserved.base_word, 0u);
}

// Literal words, every field at its largest value once, read back: the decoder checked against
// the words themselves rather than against the encoders it shares its formats with.
TEST(DecodeTileWord, ReadsEveryFieldOfLiteralWords) {
  // Designated initializers leave every other field zero, so each case pins one field at its
  // largest value.
  struct Case {
    std::uint32_t word;
    qx::TileInstruction expected;
  };
  const Case cases[] = {
      {0x19f00000, Setzi{.reg = 15}},
      {0x190fffff, Setzi{.immediate = 0xfffff}},
      {0x18f00000, Call{.link = 15}},
      {0x1807ffff, Call{.target = 0x1ffffc}},
      {0x13f00000, BranchIfZero{.reg = 15}},
      {0x1307ffff, BranchIfZero{.target = 0x1ffffc}},
      {0x43f00000, Branch{.reg = 15}},
      {0x43f08000, PutSpecial{.reg = 15}},
      {0x430080ff, PutSpecial{.special = 255}},
      {0x010f0000, Load32{.destination = 15}},
      {0x01f00000, Load32{.base = 15}},
      {0x0100f000, Load32{.delta = 15}},
      {0x01000fff, Load32{.offset = 4095}},
      {0x4f0f0000, Store32{.source = 15}},
      {0x4ff00000, Store32{.base = 15}},
      {0x4f00f000, Store32{.delta = 15}},
      {0x4f000fff, Store32{.offset = 4095}},
      {0x220f0000, AddImmediate{.destination = 15}},
      {0x22f00000, AddImmediate{.source = 15}},
      {0x2200ffff, AddImmediate{.immediate = -1}},
      {0x22007fff, AddImmediate{.immediate = 32767}},
      {0x418000ff, Sync{.selector = 255}},
      {0x40c000ff, Sans{.selector = 255}},
      {0xf0ffffff, Service{.number = 0xffffff}},
      {0x40a7ffff, Delay{.count = 0x7ffff}},
      {0x63f80000, PicDelay{.count = 0x7f}},
      {0x60040000, PicDelay{.flag = true}},
      {0x6003ffff, PicDelay{.operand = 0x3ffff}},
      {0x67ffc000, XpicDelay{.count = 0xfff}},
      {0x64002000, XpicDelay{.flag = true}},
      {0x64001fff, XpicDelay{.source = 0x1fff}},
      {0x7fe00000, Send{.count_minus_one = 63}},
      {0x781ffff8, Send{.base_word = 0x3ffff}},
      {0x78000007, Send{.direction = 7}},
      {0x77e00000, SendContinuation{.count_minus_one = 0x3f}},
      {0x700fc000, SendContinuation{.count_minus_one = 0xfc0}},
      {0x70100000, SendContinuation{.reserved = true}},
      {0x70003ff8, SendContinuation{.base_word = 0x7ff}},
      {0x70000007, SendContinuation{.direction = 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.word);
    const auto decoded_word = decode_tile_word(c.word);
    ASSERT_TRUE(decoded_word.has_value());
    // Comparing the variant index first reports a wrong format separately from wrong field values.
    EXPECT_EQ(decoded_word->index(), c.expected.index());
    EXPECT_TRUE(*decoded_word == c.expected);
  }
}

TEST(DecodeTileWord, RefusesWordsOutsideTheFormats) {
  // Zero, and words lying next to real formats but off by a bit or a field value, must all fail to
  // decode.
  const std::uint32_t words[] = {
      0x00000000,  // zero
      0x40c00100,  // neither sans nor delay
      0x40a80000,  // bit 19 is not part of a delay count
      0xf1000000,  // beside the service word
      0x18080000,  // call with bit 19 set
      0x13080000,  // brz with bit 19 set
      0x43a00001,  // br with stray low bits
      0x43a04000,  // neither br nor put
      0x41000003,  // not the synchronisation family
      0x41810003,
  };
  for (const std::uint32_t word : words) {
    EXPECT_FALSE(decode_tile_word(word).has_value()) << std::hex << word;
  }
}

}  // namespace
