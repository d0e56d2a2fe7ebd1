// Small cards for the card model's tests: tiles by logical number, programs written with the
// system's own instruction encoders and entered through the entry code at 0x4c010.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "qel_exchange/topology.hpp"
#include "qel_exchange/words.hpp"
#include "qel_standin/card/card.hpp"
#include "qel_support/bytes.hpp"

namespace card_test {

using Words = std::vector<std::uint32_t>;

inline constexpr std::uint32_t kProgram = 0x60000;
inline constexpr std::uint32_t kCompletion = 0x4d000;

inline std::uint32_t svc(std::uint32_t n) { return 0xf0000000u | n; }
inline std::uint32_t setzi(std::uint8_t r, std::uint32_t v) {
  return qel_exchange::encode_setzi_m(r, v).value();
}
inline std::uint32_t call(std::uint8_t link, std::uint32_t target) {
  return qel_exchange::encode_call_m_immediate(link, target).value();
}
inline std::uint32_t br(std::uint8_t r) { return qel_exchange::encode_br_m(r).value(); }
inline std::uint32_t brz(std::uint8_t r, std::uint32_t target) {
  return qel_exchange::encode_brz_m_immediate(r, target).value();
}
inline std::uint32_t put(std::uint8_t special, std::uint8_t r) {
  return qel_exchange::encode_put_special_m(special, r).value();
}
inline std::uint32_t ld32(std::uint8_t d, std::uint8_t b, std::uint8_t x, std::uint16_t offset) {
  return qel_exchange::encode_ld32_m_immediate(d, b, x, offset).value();
}
inline std::uint32_t st32(std::uint8_t s, std::uint8_t b, std::uint8_t x, std::uint16_t offset) {
  return qel_exchange::encode_st32_m_immediate(s, b, x, offset).value();
}
inline std::uint32_t add(std::uint8_t d, std::uint8_t s, std::int32_t immediate) {
  return qel_exchange::encode_add_m_immediate(d, s, immediate).value();
}

inline std::vector<std::uint8_t> bytes_of(const Words& words) {
  std::vector<std::uint8_t> bytes;
  for (const std::uint32_t w : words) {
    for (int s = 0; s < 32; s += 8) bytes.push_back(static_cast<std::uint8_t>(w >> s));
  }
  return bytes;
}

// The start-up the stand-in runtime does before the program: the completion address into its
// control register, then the program.
inline Words with_completion(const Words& body) {
  Words out = {setzi(8, kCompletion), put(240, 8)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The words a control program writes before its first active exchange row: the exchange
// configuration registers cleared from m15, which reads zero.
inline const Words kExchangeSetup = {put(167, 15), put(164, 15)};

// The start-up of a tile that runs kernels and worker barriers: every value the stand-in
// runtime hands over, as packaging patches it for the logical tile, then the exchange set-up
// and the program.
inline Words with_start(std::uint16_t logical, const Words& body) {
  const std::uint32_t physical = qel_exchange::k730_logical_to_physical(logical);
  Words out = {setzi(8, kCompletion),  put(240, 8), setzi(8, kCompletion + 224),   put(241, 8),
               setzi(8, 8u * logical), put(243, 8), setzi(8, 8u * (physical + 1)), put(244, 8)};
  out.insert(out.end(), kExchangeSetup.begin(), kExchangeSetup.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// `size` bytes from a word-aligned address that nothing wrote.
inline std::vector<std::uint8_t> unwritten_bytes(std::size_t size) {
  const auto word = qel_support::le_bytes(qel_standin::card::kUnwrittenMemoryWord);
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = word[i % 4];
  return out;
}

class CardFixture {
 public:
  // The physical number of a logical tile.
  [[nodiscard]] std::uint16_t physical(std::uint16_t logical) const {
    return qel_exchange::k730_logical_to_physical(logical);
  }

  void load_words(std::uint16_t logical, std::uint32_t address, const Words& words) {
    ASSERT_TRUE(card.load(physical(logical), address, bytes_of(words)));
  }
  // Entry code jumping to `program`, and the program at kProgram.
  void load_program(std::uint16_t logical, const Words& program) {
    load_words(logical, 0x4c010, {setzi(0, kProgram), br(0)});
    load_words(logical, kProgram, program);
  }

  qel_standin::card::TileState& tile(std::uint16_t logical) {
    return *card.tile(physical(logical));
  }

  qel_standin::card::Card card;
};

}  // namespace card_test
