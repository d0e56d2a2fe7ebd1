// The 32-bit tile instruction words that the system generates: fixed words, unchecked word
// builders whose callers keep operands in range, and checked `encode_*` encoders that reject
// operands the word cannot hold. Register operands are $m0..$m15 by number; branch and call
// targets are byte addresses, stored as word addresses.
#pragma once

#include <cstdint>

#include "qel_exchange/error.hpp"
#include "qel_exchange/word_format.hpp"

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
  return format::kDelay.kind.matches(word);
}
[[nodiscard]] constexpr bool is_pic_delay(std::uint32_t word) {
  return format::kPicDelay.kind.matches(word);
}
[[nodiscard]] constexpr bool is_xpic_delay(std::uint32_t word) {
  return format::kXpicDelay.kind.matches(word);
}
[[nodiscard]] constexpr bool is_send_continuation(std::uint32_t word) {
  return format::kSendContinuation.kind.matches(word);
}
[[nodiscard]] constexpr bool is_send(std::uint32_t word) {
  return format::kSend.kind.matches(word);
}

// Unchecked builders.
[[nodiscard]] constexpr std::uint32_t br_m(std::uint8_t reg) {
  return format::kBr.kind.bits | format::kBr.reg.put_unmasked(reg);
}
// The immediate is not masked: callers keep it within the 20-bit field.
[[nodiscard]] constexpr std::uint32_t setzi_m(std::uint8_t reg, std::uint32_t immediate) {
  return format::kSetzi.kind.bits | format::kSetzi.reg.put_unmasked(reg) |
         format::kSetzi.immediate.put_unmasked(immediate);
}
// put $special, $m8
[[nodiscard]] constexpr std::uint32_t put_special_from_m8(std::uint8_t special) {
  return format::kPut.kind.bits | format::kPut.reg.put(8) | format::kPut.special.put(special);
}
[[nodiscard]] constexpr std::uint32_t sans(std::uint8_t selector) {
  return format::kSans.kind.bits | format::kSans.selector.put(selector);
}
// Occupies cycles + 1 cycles; only the low 19 bits of the count are kept.
[[nodiscard]] constexpr std::uint32_t delay(std::uint32_t cycles) {
  return format::kDelay.kind.bits | format::kDelay.count.put(cycles);
}
// Count a (7 bits), flag b, operand c (18 bits).
[[nodiscard]] constexpr std::uint32_t delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  constexpr auto& f = format::kPicDelay;
  return f.kind.bits | f.count.put(a) | f.flag.put(b) | f.operand.put(c);
}
// Count a (12 bits), flag b, source operand c (13 bits).
[[nodiscard]] constexpr std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t b,
                                                 std::uint32_t c) {
  constexpr auto& f = format::kXpicDelay;
  return f.kind.bits | f.count.put(a) | f.flag.put(b) | f.source.put(c);
}
// A send continuation: its 12-bit words-minus-one is split over bits 21-26 (low six) and
// bits 14-19 (high six).
[[nodiscard]] constexpr std::uint32_t send_off(std::uint32_t count_minus_one,
                                               std::uint32_t direction, std::uint32_t base_word) {
  constexpr auto& f = format::kSendContinuation;
  return f.kind.bits | f.count_low.put(count_minus_one) |
         f.count_high.put(count_minus_one >> f.count_low.width) | f.base_word.put(base_word) |
         f.direction.put(direction);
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
