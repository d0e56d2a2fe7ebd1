// Decoding of the tile instruction words that control programs contain, by the formats that
// the encoders of qel_exchange write: setzi, call, brz, br, put, ld32, st32, add immediate and
// the synchronisation word family.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

namespace qel_standin {

struct Setzi {  // reg <- immediate (20 bits, zero-extended)
  std::uint8_t reg = 0;
  std::uint32_t immediate = 0;
};
struct Call {  // link <- address of the next word; jump to target
  std::uint8_t link = 0;
  std::uint32_t target = 0;
};
struct BranchIfZero {  // jump to target when reg is zero
  std::uint8_t reg = 0;
  std::uint32_t target = 0;
};
struct Branch {  // jump to the address in reg
  std::uint8_t reg = 0;
};
struct PutSpecial {  // control register special <- reg
  std::uint8_t special = 0;
  std::uint8_t reg = 0;
};
struct Load32 {  // destination <- word at base + delta + 4 × offset
  std::uint8_t destination = 0;
  std::uint8_t base = 0;
  std::uint8_t delta = 0;
  std::uint16_t offset = 0;
};
struct Store32 {  // word at base + delta + 4 × offset <- source
  std::uint8_t source = 0;
  std::uint8_t base = 0;
  std::uint8_t delta = 0;
  std::uint16_t offset = 0;
};
struct AddImmediate {  // destination <- source + immediate
  std::uint8_t destination = 0;
  std::uint8_t source = 0;
  std::int32_t immediate = 0;  // sign-extended from 16 bits
};
struct Sync {  // 0x41800000 | selector
  std::uint8_t selector = 0;
};

using TileInstruction = std::variant<Setzi, Call, BranchIfZero, Branch, PutSpecial, Load32, Store32,
                                     AddImmediate, Sync>;

// The instruction of `word`, or absent for any word outside the formats above (including bits
// that the encoders never set).
[[nodiscard]] std::optional<TileInstruction> decode_tile_word(std::uint32_t word);

}  // namespace qel_standin
