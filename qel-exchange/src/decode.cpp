// Tile word decoding: each format read back through the fields that its encoder writes.
#include "qel_exchange/decode.hpp"

#include "qel_exchange/word_format.hpp"

namespace qel_exchange {
namespace {

using namespace instruction;
namespace f = format;

// Narrows a field value to a byte. Every field read through it is at most 8 bits wide (registers,
// directions, selectors, special numbers), so no bits are lost.
[[nodiscard]] constexpr std::uint8_t u8(std::uint32_t value) {
  return static_cast<std::uint8_t>(value);
}

}  // namespace

// Returns the instruction of the first format whose kind matches. It returns nothing for a word of
// no known kind, or for a call or brz with its reserved bit set.
std::optional<TileInstruction> decode_tile_word(std::uint32_t word) {
  // The timed words and the service word are told apart by their top bits, before the
  // control words whose kind is a whole opcode byte.
  if (f::kDelay.kind.matches(word)) return Delay{.count = f::kDelay.count.get(word)};
  if (f::kPicDelay.kind.matches(word)) {
    return PicDelay{.count = f::kPicDelay.count.get(word),
                    .flag = f::kPicDelay.flag.get(word) != 0,
                    .operand = f::kPicDelay.operand.get(word)};
  }
  if (f::kXpicDelay.kind.matches(word)) {
    return XpicDelay{.count = f::kXpicDelay.count.get(word),
                     .flag = f::kXpicDelay.flag.get(word) != 0,
                     .source = static_cast<std::uint16_t>(f::kXpicDelay.source.get(word))};
  }
  if (f::kSend.kind.matches(word)) {
    return Send{.count_minus_one = f::kSend.count_minus_one.get(word),
                .base_word = f::kSend.base_word.get(word),
                .direction = u8(f::kSend.direction.get(word))};
  }
  if (f::kSendContinuation.kind.matches(word)) {
    // The count is rebuilt from its split halves: low bits 5 and high bits 2 give 5 | 2 << 6 =
    // 133. Unlike call and brz, a set reserved bit is reported in the result rather than rejected.
    return SendContinuation{.count_minus_one = f::continuation_count_minus_one(word),
                            .base_word = f::kSendContinuation.base_word.get(word),
                            .direction = u8(f::kSendContinuation.direction.get(word)),
                            .reserved = f::kSendContinuation.reserved.get(word) != 0};
  }
  if (f::kService.kind.matches(word)) return Service{.number = f::kService.number.get(word)};
  if (f::kSetzi.kind.matches(word)) {
    return Setzi{.reg = u8(f::kSetzi.reg.get(word)), .immediate = f::kSetzi.immediate.get(word)};
  }
  if (f::kCall.kind.matches(word)) {
    // A set bit 19 makes the whole word undecodable instead of letting it fall through to a later
    // kind.
    if (f::kCall.reserved.get(word) != 0) return std::nullopt;
    // The 19-bit field counts words, so the byte target is four times it: field 0x100 gives target
    // 0x400.
    return Call{.link = u8(f::kCall.link.get(word)), .target = f::kCall.target_word.get(word) * 4};
  }
  if (f::kBrz.kind.matches(word)) {
    if (f::kBrz.reserved.get(word) != 0) return std::nullopt;
    return BranchIfZero{.reg = u8(f::kBrz.reg.get(word)),
                        .target = f::kBrz.target_word.get(word) * 4};
  }
  // ld32 and st32 share one field layout and differ only in kind, so one loop reads both. The data
  // field becomes the destination of a load and the source of a store.
  for (const auto* memory : {&f::kLd32, &f::kSt32}) {
    if (!memory->kind.matches(word)) continue;
    const auto data = u8(memory->data.get(word));
    const auto base = u8(memory->base.get(word));
    const auto delta = u8(memory->delta.get(word));
    const auto offset = static_cast<std::uint16_t>(memory->offset.get(word));
    if (memory == &f::kLd32) {
      return Load32{.destination = data, .base = base, .delta = delta, .offset = offset};
    }
    return Store32{.source = data, .base = base, .delta = delta, .offset = offset};
  }
  if (f::kAdd.kind.matches(word)) {
    // The 16-bit immediate is read as two's complement: field 0xfffe gives -2.
    return AddImmediate{.destination = u8(f::kAdd.destination.get(word)),
                        .source = u8(f::kAdd.source.get(word)),
                        .immediate = static_cast<std::int16_t>(f::kAdd.immediate.get(word))};
  }
  // br needs the low 20 bits zero while put needs bit 15 set among them, so no word matches both.
  if (f::kBr.kind.matches(word)) return Branch{.reg = u8(f::kBr.reg.get(word))};
  if (f::kPut.kind.matches(word)) {
    return PutSpecial{.special = u8(f::kPut.special.get(word)), .reg = u8(f::kPut.reg.get(word))};
  }
  if (f::kSans.kind.matches(word)) return Sans{.selector = u8(f::kSans.selector.get(word))};
  if (f::kSync.kind.matches(word)) return Sync{.selector = u8(f::kSync.selector.get(word))};
  return std::nullopt;
}

}  // namespace qel_exchange
