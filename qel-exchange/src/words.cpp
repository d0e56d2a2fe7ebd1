// Checked encoders of the generated tile instruction words, built from the word formats.
#include "qel_exchange/words.hpp"

namespace qel_exchange {
namespace {

// call and brz hold the word address of a 4-byte aligned target.
[[nodiscard]] constexpr bool valid_target(std::uint32_t target_address) {
  // Call and brz targets are both checked against call's target field. Target 0x40 encodes as word
  // 0x10, while 6 is rejected as unaligned.
  return target_address % 4 == 0 && format::kCall.target_word.fits(target_address / 4);
}

}  // namespace

ExchangeResult<std::uint32_t> encode_br_m(std::uint8_t reg) {
  // The register is range-checked before the unchecked br_m builder is used.
  if (!format::kBr.reg.fits(reg))
    return std::unexpected(ExchangeError::schedule("branch register"));
  return br_m(reg);
}

ExchangeResult<std::uint32_t> encode_setzi_m(std::uint8_t reg, std::uint32_t immediate) {
  // Both operands are checked before the unchecked setzi_m builder is used.
  if (!format::kSetzi.reg.fits(reg) || !format::kSetzi.immediate.fits(immediate)) {
    return std::unexpected(ExchangeError::schedule("setzi operand"));
  }
  return setzi_m(reg, immediate);
}

ExchangeResult<std::uint32_t> encode_call_m_immediate(std::uint8_t return_register,
                                                      std::uint32_t target_address) {
  constexpr auto& f = format::kCall;
  if (!f.link.fits(return_register) || !valid_target(target_address)) {
    return std::unexpected(ExchangeError::schedule("call operand"));
  }
  // The kind bits are ORed with each field put into place, and the target is stored as a word
  // address.
  return f.kind.bits | f.link.put(return_register) | f.target_word.put(target_address / 4);
}

ExchangeResult<std::uint32_t> encode_brz_m_immediate(std::uint8_t reg,
                                                     std::uint32_t target_address) {
  constexpr auto& f = format::kBrz;
  if (!f.reg.fits(reg) || !valid_target(target_address)) {
    return std::unexpected(ExchangeError::schedule("brz operand"));
  }
  return f.kind.bits | f.reg.put(reg) | f.target_word.put(target_address / 4);
}

ExchangeResult<std::uint32_t> encode_put_special_m(std::uint8_t special, std::uint8_t reg) {
  constexpr auto& f = format::kPut;
  if (!f.reg.fits(reg)) return std::unexpected(ExchangeError::schedule("put source register"));
  // Only the source register is range-checked before the fields are combined.
  return f.kind.bits | f.reg.put(reg) | f.special.put(special);
}

namespace {

// Shared by ld32 and st32: data holds the destination for a load and the source for a store, and
// the offset counts words.
[[nodiscard]] ExchangeResult<std::uint32_t> encode_memory_word(const format::MemoryFormat& f,
                                                               std::uint8_t data, std::uint8_t base,
                                                               std::uint8_t delta,
                                                               std::uint16_t word_offset,
                                                               std::string_view text) {
  // Any field out of range returns the caller's text as the error.
  if (!f.data.fits(data) || !f.base.fits(base) || !f.delta.fits(delta) ||
      !f.offset.fits(word_offset)) {
    return std::unexpected(ExchangeError::schedule(text));
  }
  return f.kind.bits | f.base.put(base) | f.data.put(data) | f.delta.put(delta) |
         f.offset.put(word_offset);
}

}  // namespace

ExchangeResult<std::uint32_t> encode_ld32_m_immediate(std::uint8_t destination, std::uint8_t base,
                                                      std::uint8_t delta,
                                                      std::uint16_t word_offset) {
  return encode_memory_word(format::kLd32, destination, base, delta, word_offset, "ld32 operand");
}

ExchangeResult<std::uint32_t> encode_st32_m_immediate(std::uint8_t source, std::uint8_t base,
                                                      std::uint8_t delta,
                                                      std::uint16_t word_offset) {
  return encode_memory_word(format::kSt32, source, base, delta, word_offset, "st32 operand");
}

ExchangeResult<std::uint32_t> encode_add_m_immediate(std::uint8_t destination, std::uint8_t source,
                                                     std::int32_t immediate) {
  constexpr auto& f = format::kAdd;
  // The immediate is checked before the registers: callers rely on which text they get.
  if (immediate < -32768 || immediate > 32767) {
    // The accepted range is that of a signed 16-bit value.
    return std::unexpected(ExchangeError::schedule("add immediate operand"));
  }
  if (!f.destination.fits(destination) || !f.source.fits(source)) {
    return std::unexpected(ExchangeError::schedule("add register operand"));
  }
  // The conversion to uint32 wraps modulo 2^32, so -4 is passed to put as 0xfffffffc.
  return f.kind.bits | f.source.put(source) | f.destination.put(destination) |
         f.immediate.put(static_cast<std::uint32_t>(immediate));
}

ExchangeResult<std::uint32_t> encode_send(std::uint32_t count_minus_one, std::uint32_t direction,
                                          std::uint32_t base_word) {
  constexpr auto& f = format::kSend;
  // All three fields are checked before encoding; a 64-word send passes count_minus_one = 63.
  if (!f.count_minus_one.fits(count_minus_one) || !f.direction.fits(direction) ||
      !f.base_word.fits(base_word)) {
    return std::unexpected(ExchangeError::schedule("send instruction operand"));
  }
  return f.kind.bits | f.count_minus_one.put(count_minus_one) | f.base_word.put(base_word) |
         f.direction.put(direction);
}

}  // namespace qel_exchange
