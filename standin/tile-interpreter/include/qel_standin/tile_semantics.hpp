// The meaning of the control program words (setzi, call, brz, br, put, ld32, st32, add
// immediate, sync), written once. The tile interpreter and the card model's core each supply an
// execution context, and `execute` applies one decoded word to it: what a word does to
// registers, memory and the program counter cannot differ between the two, while what a model
// adds around it (cycle costs, its fault codes, what a sync waits for) stays with the model.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>

#include "qel_exchange/decode.hpp"

namespace qel_standin {

// What `execute` asks of a tile model for the word at `here()`. `Flow` is the model's own
// outcome of one word: carry on, or stop with its fault or wait.
template <class C>
concept ExecutionContext = requires(C& c, std::uint8_t r, std::uint32_t v) {
  typename C::Flow;
  { c.here() } -> std::same_as<std::uint32_t>;
  { c.reg(r) } -> std::same_as<std::uint32_t&>;     // $m0 .. $m15
  { c.next() } -> std::same_as<typename C::Flow>;   // on to the word after here
  { c.jump(v) } -> std::same_as<typename C::Flow>;  // on to the word at v
  { c.read32(v) } -> std::same_as<std::optional<std::uint32_t>>;
  { c.write32(v, v) } -> std::same_as<bool>;                // false: not written
  { c.memory_fault(v) } -> std::same_as<typename C::Flow>;  // a refused access to v
  { c.put(r, v) } -> std::same_as<typename C::Flow>;        // a control register write
  { c.sync(r) } -> std::same_as<typename C::Flow>;          // a synchronisation word
};

// The word address that ld32 and st32 access; the sum wraps modulo 2^32.
[[nodiscard]] constexpr std::uint32_t data_address(std::uint32_t base, std::uint32_t delta,
                                                   std::uint16_t word_offset) {
  return base + delta + 4u * word_offset;
}

namespace semantics {

using namespace qel_exchange::instruction;

template <ExecutionContext C>
typename C::Flow execute(C& c, const Setzi& i) {
  c.reg(i.reg) = i.immediate;
  return c.next();
}

template <ExecutionContext C>
typename C::Flow execute(C& c, const Call& i) {
  c.reg(i.link) = c.here() + 4;
  return c.jump(i.target);
}

template <ExecutionContext C>
typename C::Flow execute(C& c, const BranchIfZero& i) {
  return c.reg(i.reg) == 0 ? c.jump(i.target) : c.next();
}

template <ExecutionContext C>
typename C::Flow execute(C& c, const Branch& i) {
  return c.jump(c.reg(i.reg));
}

template <ExecutionContext C>
typename C::Flow execute(C& c, const PutSpecial& i) {
  return c.put(i.special, c.reg(i.reg));
}

template <ExecutionContext C>
typename C::Flow execute(C& c, const Load32& i) {
  const std::uint32_t address = data_address(c.reg(i.base), c.reg(i.delta), i.offset);
  const std::optional<std::uint32_t> value = c.read32(address);
  if (!value) return c.memory_fault(address);
  c.reg(i.destination) = *value;
  return c.next();
}

template <ExecutionContext C>
typename C::Flow execute(C& c, const Store32& i) {
  const std::uint32_t address = data_address(c.reg(i.base), c.reg(i.delta), i.offset);
  if (!c.write32(address, c.reg(i.source))) return c.memory_fault(address);
  return c.next();
}

template <ExecutionContext C>
typename C::Flow execute(C& c, const AddImmediate& i) {
  c.reg(i.destination) = c.reg(i.source) + static_cast<std::uint32_t>(i.immediate);
  return c.next();
}

template <ExecutionContext C>
typename C::Flow execute(C& c, const Sync& i) {
  return c.sync(i.selector);
}

}  // namespace semantics

// The control program words that `semantics::execute` gives a meaning to.
template <class I>
concept ControlWord = std::same_as<I, qel_exchange::instruction::Setzi> ||
    std::same_as<I, qel_exchange::instruction::Call> ||
    std::same_as<I, qel_exchange::instruction::BranchIfZero> ||
    std::same_as<I, qel_exchange::instruction::Branch> ||
    std::same_as<I, qel_exchange::instruction::PutSpecial> ||
    std::same_as<I, qel_exchange::instruction::Load32> ||
    std::same_as<I, qel_exchange::instruction::Store32> ||
    std::same_as<I, qel_exchange::instruction::AddImmediate> ||
    std::same_as<I, qel_exchange::instruction::Sync>;

}  // namespace qel_standin
