// The 32-bit tile instruction words that the system generates: fixed words, unchecked word
// builders whose callers keep operands in range, and checked `encode_*` encoders that reject
// operands the word cannot hold. Register operands are $m0..$m15 by number; branch and call
// targets are byte addresses, stored as word addresses.
#pragma once

#include <cstdint>

#include "qel_exchange/error.hpp"

namespace qel_exchange {

inline constexpr std::uint32_t kReturnWord = 0x43a00000;     // br $m10
inline constexpr std::uint32_t kPlanEntryWord = 0x41800003;  // starts every plan program
inline constexpr std::uint32_t kHostTargetSyncWord = 0x41800007;
inline constexpr std::uint32_t kHostRequestSyncWord = 0x4180000f;
inline constexpr std::uint32_t kHostTargetCloseWord = 0x41800000;
inline constexpr std::uint32_t kInactiveRowWord = 0x40c00000;  // sans 0

// The XPIC operand meaning "no sender": also what host programs leave in special register 160.
inline constexpr std::uint32_t kIdleSource = 1600;

// Recognisers of the timed word kinds.
[[nodiscard]] constexpr bool is_delay(std::uint32_t word) {
  return (word & 0xfff80000) == 0x40a00000;
}
[[nodiscard]] constexpr bool is_pic_delay(std::uint32_t word) {
  return (word & 0xfc000000) == 0x60000000;
}
[[nodiscard]] constexpr bool is_xpic_delay(std::uint32_t word) {
  return (word & 0xfc000000) == 0x64000000;
}
[[nodiscard]] constexpr bool is_send_continuation(std::uint32_t word) {
  return (word & 0xf8000000) == 0x70000000;
}
[[nodiscard]] constexpr bool is_send(std::uint32_t word) {
  return (word & 0xf8000000) == 0x78000000;
}

// Unchecked builders.
[[nodiscard]] constexpr std::uint32_t br_m(std::uint8_t reg) {
  return 0x43000000u | std::uint32_t{reg} << 20;
}
// The immediate is not masked: callers pass at most 0xfffff.
[[nodiscard]] constexpr std::uint32_t setzi_m(std::uint8_t reg, std::uint32_t immediate) {
  return 0x19000000u | std::uint32_t{reg} << 20 | immediate;
}
// put $special, $m8
[[nodiscard]] constexpr std::uint32_t put_special_from_m8(std::uint8_t special) {
  return 0x43808000u | special;
}
[[nodiscard]] constexpr std::uint32_t sans(std::uint8_t selector) { return 0x40c00000u | selector; }
// Occupies cycles + 1 cycles; only the low 19 bits of the count are kept.
[[nodiscard]] constexpr std::uint32_t delay(std::uint32_t cycles) {
  return 0x40a00000u | (cycles & 0x7ffff);
}
// Count a (7 bits), flag b, operand c (18 bits).
[[nodiscard]] constexpr std::uint32_t delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return 0x60000000u | ((a << 19) & 0x03f80000) | ((b << 18) & 0x40000) | (c & 0x3ffff);
}
// Count a (12 bits), flag b, source operand c (13 bits).
[[nodiscard]] constexpr std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t b,
                                                 std::uint32_t c) {
  return 0x64000000u | ((a << 14) & 0x03ffc000) | ((b << 13) & 0x2000) | (c & 0x1fff);
}
// A send continuation: its 12-bit words-minus-one is split over bits 21-26 (low six) and
// bits 14-19 (high six).
[[nodiscard]] constexpr std::uint32_t send_off(std::uint32_t count_minus_one,
                                               std::uint32_t direction, std::uint32_t base_word) {
  return 0x70000000u | ((count_minus_one << 21) & 0x07e00000) |
         (((count_minus_one >> 6) << 14) & 0xfc000) | ((base_word << 3) & 0x3ff8) | (direction & 7);
}

// Checked encoders; each fails with ExchangeError::Schedule and its own fixed text.
[[nodiscard]] ExchangeResult<std::uint32_t> encode_br_m(std::uint8_t reg);
[[nodiscard]] ExchangeResult<std::uint32_t> encode_setzi_m(std::uint8_t reg,
                                                           std::uint32_t immediate);
[[nodiscard]] ExchangeResult<std::uint32_t> encode_call_m_immediate(std::uint8_t return_register,
                                                                    std::uint32_t target_address);
[[nodiscard]] ExchangeResult<std::uint32_t> encode_brz_m_immediate(std::uint8_t reg,
                                                                   std::uint32_t target_address);
[[nodiscard]] ExchangeResult<std::uint32_t> encode_put_special_m(std::uint8_t special,
                                                                 std::uint8_t reg);
// The base register lands in bits 20-23 and the destination in bits 16-19.
[[nodiscard]] ExchangeResult<std::uint32_t> encode_ld32_m_immediate(std::uint8_t destination,
                                                                    std::uint8_t base,
                                                                    std::uint8_t delta,
                                                                    std::uint16_t word_offset);
[[nodiscard]] ExchangeResult<std::uint32_t> encode_st32_m_immediate(std::uint8_t source,
                                                                    std::uint8_t base,
                                                                    std::uint8_t delta,
                                                                    std::uint16_t word_offset);
// The source register lands in bits 20-23 and the destination in bits 16-19.
[[nodiscard]] ExchangeResult<std::uint32_t> encode_add_m_immediate(std::uint8_t destination,
                                                                   std::uint8_t source,
                                                                   std::int32_t immediate);
[[nodiscard]] ExchangeResult<std::uint32_t> encode_send(std::uint32_t count_minus_one,
                                                        std::uint32_t direction,
                                                        std::uint32_t base_word);

}  // namespace qel_exchange
