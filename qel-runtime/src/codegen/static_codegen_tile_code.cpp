// The control program's code buffer, runtime symbol lookup and generated-code addresses.
#include "qel_runtime/static_codegen_tile_code.hpp"

#include <fmt/format.h>

#include "qel_exchange/words.hpp"
#include "qel_support/bytes.hpp"
#include "qel_support/checked.hpp"

namespace qel_runtime::static_codegen {

// Looks the name up in the runtime's symbol map. A missing name becomes an error that names it.
Result<std::uint32_t> symbol(const RuntimeSymbols& symbols, std::string_view name) {
  const auto found = symbols.find(name);
  if (found == symbols.end()) {
    return fail(fmt::format("static runtime has no {} symbol", name));
  }
  return found->second;
}

// Turns a word index in the generated code into a byte address, checking each step. Base 0x1000
// and word 5 give 0x1014.
Result<std::uint32_t> generated_address(std::uint32_t generated_base, std::uint64_t word) {
  const auto index = qel_support::narrow<std::uint32_t>(word);
  if (!index) return fail(index.error());
  const auto offset = qel_support::checked_mul<std::uint32_t>(*index, 4);
  if (!offset) return fail("generated code offset overflow");
  const auto address = qel_support::checked_add(generated_base, *offset);
  if (!address) return fail("generated code address overflow");
  return *address;
}

namespace {

// Appends the encoder's word, or hands back its error with the buffer untouched.
Result<void> append(std::vector<std::uint32_t>& words,
                    const qel_exchange::ExchangeResult<std::uint32_t>& word) {
  if (!word) return fail(word.error());
  words.push_back(*word);
  return {};
}

}  // namespace

// Each encoder method appends exactly one word, and appends nothing when encoding fails.
Result<void> TileCode::setzi(std::uint8_t reg, std::uint32_t immediate) {
  return append(words_, qel_exchange::encode_setzi_m(reg, immediate));
}

Result<void> TileCode::ld32(std::uint8_t destination, std::uint8_t base, std::uint8_t delta,
                            std::uint16_t offset) {
  return append(words_, qel_exchange::encode_ld32_m_immediate(destination, base, delta, offset));
}

Result<void> TileCode::st32(std::uint8_t source, std::uint8_t base, std::uint8_t delta,
                            std::uint16_t offset) {
  return append(words_, qel_exchange::encode_st32_m_immediate(source, base, delta, offset));
}

Result<void> TileCode::add_immediate(std::uint8_t destination, std::uint8_t source,
                                     std::int32_t immediate) {
  return append(words_, qel_exchange::encode_add_m_immediate(destination, source, immediate));
}

Result<void> TileCode::put_special(std::uint8_t special, std::uint8_t reg) {
  return append(words_, qel_exchange::encode_put_special_m(special, reg));
}

// The encoder takes the return register first and the target second, the reverse of this method's
// parameter order.
Result<void> TileCode::call(std::uint32_t target, std::uint8_t return_register) {
  return append(words_, qel_exchange::encode_call_m_immediate(return_register, target));
}

// A brz with target 0 serves as a placeholder that is later overwritten in place once the real
// target is known.
Result<void> TileCode::brz(std::uint8_t reg, std::uint32_t target) {
  return append(words_, qel_exchange::encode_brz_m_immediate(reg, target));
}

// Branches to the address held in a register. Generated code returns through a link register this
// way, and also enters a kernel loaded from a record.
Result<void> TileCode::branch(std::uint8_t reg) {
  return append(words_, qel_exchange::encode_br_m(reg));
}

// Loads the target into reg::kCounter and branches through it, so every jump overwrites that
// register.
Result<void> TileCode::jump(std::uint32_t target) {
  // Encode both words before appending either, so a failure leaves the buffer as it was.
  const auto load = qel_exchange::encode_setzi_m(reg::kCounter, target);
  if (!load) return fail(load.error());
  const auto branch_word = qel_exchange::encode_br_m(reg::kCounter);
  if (!branch_word) return fail(branch_word.error());
  words_.push_back(*load);
  words_.push_back(*branch_word);
  return {};
}

// Each word becomes four bytes, least significant first, in emission order.
std::vector<std::uint8_t> TileCode::bytes() const { return qel_support::le_bytes_of_words(words_); }

}  // namespace qel_runtime::static_codegen
