// Checked encoders of the generated tile instruction words.
#include "qel_exchange/words.hpp"

namespace qel_exchange {
namespace {

constexpr std::uint8_t kMaxRegister = 15;
constexpr std::uint32_t kTargetLimit = 0x200000;  // call and brz hold 19 bits of word address

[[nodiscard]] bool valid_target(std::uint32_t target_address) {
  return target_address % 4 == 0 && target_address < kTargetLimit;
}

}  // namespace

ExchangeResult<std::uint32_t> encode_br_m(std::uint8_t reg) {
  if (reg > kMaxRegister) return std::unexpected(ExchangeError::schedule("branch register"));
  return br_m(reg);
}

ExchangeResult<std::uint32_t> encode_setzi_m(std::uint8_t reg, std::uint32_t immediate) {
  if (reg > kMaxRegister || immediate > 0xfffff) {
    return std::unexpected(ExchangeError::schedule("setzi operand"));
  }
  return setzi_m(reg, immediate);
}

ExchangeResult<std::uint32_t> encode_call_m_immediate(std::uint8_t return_register,
                                                      std::uint32_t target_address) {
  if (return_register > kMaxRegister || !valid_target(target_address)) {
    return std::unexpected(ExchangeError::schedule("call operand"));
  }
  return 0x18000000u | std::uint32_t{return_register} << 20 | target_address >> 2;
}

ExchangeResult<std::uint32_t> encode_brz_m_immediate(std::uint8_t reg,
                                                     std::uint32_t target_address) {
  if (reg > kMaxRegister || !valid_target(target_address)) {
    return std::unexpected(ExchangeError::schedule("brz operand"));
  }
  return 0x13000000u | std::uint32_t{reg} << 20 | target_address >> 2;
}

ExchangeResult<std::uint32_t> encode_put_special_m(std::uint8_t special, std::uint8_t reg) {
  if (reg > kMaxRegister) return std::unexpected(ExchangeError::schedule("put source register"));
  return 0x43008000u | std::uint32_t{reg} << 20 | special;
}

namespace {

[[nodiscard]] ExchangeResult<std::uint32_t> encode_memory_word(std::uint32_t opcode,
                                                               std::uint8_t data, std::uint8_t base,
                                                               std::uint8_t delta,
                                                               std::uint16_t word_offset,
                                                               std::string_view text) {
  if (data > kMaxRegister || base > kMaxRegister || delta > kMaxRegister || word_offset > 4095) {
    return std::unexpected(ExchangeError::schedule(text));
  }
  return opcode | std::uint32_t{base} << 20 | std::uint32_t{data} << 16 |
         std::uint32_t{delta} << 12 | word_offset;
}

}  // namespace

ExchangeResult<std::uint32_t> encode_ld32_m_immediate(std::uint8_t destination, std::uint8_t base,
                                                      std::uint8_t delta,
                                                      std::uint16_t word_offset) {
  return encode_memory_word(0x01000000, destination, base, delta, word_offset, "ld32 operand");
}

ExchangeResult<std::uint32_t> encode_st32_m_immediate(std::uint8_t source, std::uint8_t base,
                                                      std::uint8_t delta,
                                                      std::uint16_t word_offset) {
  return encode_memory_word(0x4f000000, source, base, delta, word_offset, "st32 operand");
}

ExchangeResult<std::uint32_t> encode_add_m_immediate(std::uint8_t destination, std::uint8_t source,
                                                     std::int32_t immediate) {
  // The immediate is checked before the registers: callers rely on which text they get.
  if (immediate < -32768 || immediate > 32767) {
    return std::unexpected(ExchangeError::schedule("add immediate operand"));
  }
  if (destination > kMaxRegister || source > kMaxRegister) {
    return std::unexpected(ExchangeError::schedule("add register operand"));
  }
  return 0x22000000u | std::uint32_t{source} << 20 | std::uint32_t{destination} << 16 |
         (static_cast<std::uint32_t>(immediate) & 0xffff);
}

ExchangeResult<std::uint32_t> encode_send(std::uint32_t count_minus_one, std::uint32_t direction,
                                          std::uint32_t base_word) {
  if (count_minus_one > 63 || direction > 7 || base_word > 0x3ffff) {
    return std::unexpected(ExchangeError::schedule("send instruction operand"));
  }
  return 0x78000000u | ((count_minus_one << 21) & 0x07e00000) | ((base_word << 3) & 0x1ffff8) |
         direction;
}

}  // namespace qel_exchange
