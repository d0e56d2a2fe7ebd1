// Tile word decoding; each format is the inverse of one qel_exchange encoder.
#include "qel_standin/tile_words.hpp"

namespace qel_standin {
namespace {

constexpr std::uint8_t field4(std::uint32_t word, int shift) {
  return static_cast<std::uint8_t>((word >> shift) & 0xf);
}

// call and brz hold a 19-bit word address; bit 19 is never set by the encoders.
constexpr std::optional<std::uint32_t> word_target(std::uint32_t word) {
  if ((word & 0x80000) != 0) return std::nullopt;
  return (word & 0x7ffff) << 2;
}

}  // namespace

std::optional<TileInstruction> decode_tile_word(std::uint32_t word) {
  const std::uint32_t opcode = word >> 24;
  switch (opcode) {
    case 0x19:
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
      if ((word & 0x000fffff) == 0) return Branch{.reg = field4(word, 20)};
      if ((word & 0x000fff00) == 0x8000) {
        return PutSpecial{.special = static_cast<std::uint8_t>(word & 0xff),
                          .reg = field4(word, 20)};
      }
      return std::nullopt;
    case 0x41:
      if ((word & 0x00ffff00) == 0x800000) {
        return Sync{.selector = static_cast<std::uint8_t>(word & 0xff)};
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace qel_standin
