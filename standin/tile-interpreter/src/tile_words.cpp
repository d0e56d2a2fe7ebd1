// Tile word decoding; each format is the inverse of one qel_exchange encoder.
#include "qel_standin/tile_words.hpp"

#include "qel_exchange/words.hpp"

namespace qel_standin {
namespace {

// Pulls the 4-bit register field whose lowest bit is at `shift`; a shift of 20 gives bits 20 to
// 23.
constexpr std::uint8_t field4(std::uint32_t word, int shift) {
  return static_cast<std::uint8_t>((word >> shift) & 0xf);
}

// call and brz hold a 19-bit word address; bit 19 is never set by the encoders.
constexpr std::optional<std::uint32_t> word_target(std::uint32_t word) {
  // A set bit 19 makes the word undecodable, so the caller returns nullopt and the word counts as
  // unknown.
  if ((word & 0x80000) != 0) return std::nullopt;
  // The 19-bit word address becomes a byte address by shifting left two; field 0x13000 gives
  // 0x4c000, and the largest field 0x7ffff gives 0x1ffffc.
  return (word & 0x7ffff) << 2;
}

}  // namespace

std::optional<TileInstruction> decode_tile_word(std::uint32_t word) {
  // The timed words and the service word are told apart by their top bits, before the byte
  // opcodes of the control words.
  if (qel_exchange::is_delay(word)) return Delay{.count = word & 0x7ffff};
  // Count sits in bits 19 to 25, the flag in bit 18 and an 18-bit operand in the low bits.
  if (qel_exchange::is_pic_delay(word)) {
    return PicDelay{.count = (word >> 19) & 0x7f,
                    .flag = (word & 0x40000) != 0,
                    .operand = word & 0x3ffff};
  }
  // Count is the 12 bits from bit 14, the flag is bit 13 and the source is the low 13 bits.
  if (qel_exchange::is_xpic_delay(word)) {
    return XpicDelay{.count = (word >> 14) & 0xfff,
                     .flag = (word & 0x2000) != 0,
                     .source = static_cast<std::uint16_t>(word & 0x1fff)};
  }
  // Six bits of count from bit 21, an 18-bit base word from bit 3 and a 3-bit direction in the low
  // bits.
  if (qel_exchange::is_send(word)) {
    return Send{.count_minus_one = (word >> 21) & 0x3f,
                .base_word = (word >> 3) & 0x3ffff,
                .direction = static_cast<std::uint8_t>(word & 7)};
  }
  if (qel_exchange::is_send_continuation(word)) {
    // The 12-bit count is split: its low six bits come from bits 21 to 26 and its high six from
    // bits 14 to 19. That leaves an 11-bit base word and bit 20 as the reserved flag.
    return SendContinuation{.count_minus_one = ((word >> 21) & 0x3f) | ((word >> 14) & 0x3f) << 6,
                            .base_word = (word >> 3) & 0x7ff,
                            .direction = static_cast<std::uint8_t>(word & 7),
                            .reserved = (word & 0x100000) != 0};
  }
  // The control words carry their opcode in the top byte; the field checks below look only at the
  // lower 24 bits.
  const std::uint32_t opcode = word >> 24;
  switch (opcode) {
    case 0xf0:
      return Service{.number = word & 0xffffff};
    case 0x19:
      // Register in bits 20 to 23 and a 20-bit immediate taken unsigned, so 0xfffff stays 0xfffff.
      return Setzi{.reg = field4(word, 20), .immediate = word & 0xfffff};
    case 0x18:
      if (const auto target = word_target(word)) {
        return Call{.link = field4(word, 20), .target = *target};
      }
      return std::nullopt;
    case 0x13:
      if (const auto target = word_target(word)) {
        return BranchIfZero{.reg = field4(word, 20), .target = *target};
      }
      return std::nullopt;
    case 0x01:
      // Base in bits 20 to 23, destination in 16 to 19, delta in 12 to 15 and a 12-bit offset;
      // ld32 with destination 0, base 1, delta 15 and offset 0 is 0x0110f000.
      return Load32{.destination = field4(word, 16),
                    .base = field4(word, 20),
                    .delta = field4(word, 12),
                    .offset = static_cast<std::uint16_t>(word & 0xfff)};
    case 0x4f:
      return Store32{.source = field4(word, 16),
                     .base = field4(word, 20),
                     .delta = field4(word, 12),
                     .offset = static_cast<std::uint16_t>(word & 0xfff)};
    case 0x22:
      return AddImmediate{.destination = field4(word, 16),
                          .source = field4(word, 20),
                          .immediate = static_cast<std::int16_t>(word & 0xffff)};
    case 0x43:
      // br needs all 20 low bits zero, while put needs bits 8 to 19 to equal 0x080 with the
      // special number in the low byte. A word matching neither is refused.
      if ((word & 0x000fffff) == 0) return Branch{.reg = field4(word, 20)};
      if ((word & 0x000fff00) == 0x8000) {
        return PutSpecial{.special = static_cast<std::uint8_t>(word & 0xff),
                          .reg = field4(word, 20)};
      }
      return std::nullopt;
    case 0x40:
      if ((word & 0x00ffff00) == 0xc00000) {
        return Sans{.selector = static_cast<std::uint8_t>(word & 0xff)};
      }
      return std::nullopt;
    case 0x41:
      // Bits 8 to 23 must be exactly 0x8000 and the selector is the low byte; 0x41800001 gives
      // selector 1, while 0x41810003 is refused.
      if ((word & 0x00ffff00) == 0x800000) {
        return Sync{.selector = static_cast<std::uint8_t>(word & 0xff)};
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace qel_standin
