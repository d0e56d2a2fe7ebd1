/*
 * Checks decode_tile_word against the qel_exchange encoders by encoding values at each field's
 * smallest and largest settings and reading them back through the matching instruction type. A
 * second test feeds a list of words and expects each to decode to nothing. The decoded helper
 * turns a wrong or missing result into a test failure plus a default value, so later field checks
 * report mismatches instead of throwing.
 */
#include "qel_standin/tile_words.hpp"

#include <gtest/gtest.h>

#include "qel_exchange/words.hpp"

namespace {

using namespace qel_standin;
namespace qx = qel_exchange;

template <class T>
T decoded(std::uint32_t word) {
  const auto instruction = decode_tile_word(word);
  EXPECT_TRUE(instruction.has_value()) << std::hex << word;
  EXPECT_TRUE(instruction && std::holds_alternative<T>(*instruction)) << std::hex << word;
  // std::get is reached only when the alternative matches; otherwise a default-constructed T keeps
  // the caller's checks running.
  return instruction && std::holds_alternative<T>(*instruction) ? std::get<T>(*instruction) : T{};
}

TEST(DecodeTileWord, InvertsTheEncodersAtTheirFieldLimits) {
  // 0, 7 and 15 cover both ends and the middle of the 4-bit register field.
  for (const std::uint8_t r : std::initializer_list<std::uint8_t>{0, 7, 15}) {
    SCOPED_TRACE(int{r});
    for (const std::uint32_t imm : {0u, 1u, 0x4c100u, 0xfffffu}) {
      const auto s = decoded<Setzi>(*qx::encode_setzi_m(r, imm));
      EXPECT_EQ(s.reg, r);
      EXPECT_EQ(s.immediate, imm);
    }
    // 0x1ffffc is the largest byte address a 19-bit word address can express.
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
    // Both ends of the signed 16-bit range check that the immediate is sign-extended on the way
    // back.
    for (const std::int32_t imm : {-32768, -16, -1, 0, 8, 32767}) {
      const auto a = decoded<AddImmediate>(*qx::encode_add_m_immediate(r, 11, imm));
      EXPECT_EQ(a.destination, r);
      EXPECT_EQ(a.source, 11);
      EXPECT_EQ(a.immediate, imm);
    }
  }
  for (const std::uint32_t word : {qx::kPlanEntryWord, qx::kHostTargetCloseWord,
                                   qx::kHostRequestSyncWord, 0x41800001u}) {
    // Only the selector is compared; it is the low byte of the word.
    EXPECT_EQ(decoded<Sync>(word).selector, word & 0xff);
  }
}

TEST(DecodeTileWord, RefusesWordsThatControlProgramsDoNotContain) {
  // The br, put and sync words here differ from accepted ones only in bits the decoder's masks
  // test, and the call and brz words carry bit 19.
  const std::uint32_t words[] = {
      0x00000000,  // zero
      0x40c00000,  // sans: plan programs only
      0x40a00005,  // delay
      0x78000003,  // send
      0xf0000001,  // the card model's service word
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
