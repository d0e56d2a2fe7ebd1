// The one decoder of tile words: each word the system generates (and the card model's service
// word) back into its instruction and operands, by the formats of word_format.hpp. The card
// model, the tile interpreter and the tests read words through it.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

namespace qel_exchange {
namespace instruction {

struct Setzi {  // reg <- immediate (20 bits, zero-extended)
  std::uint8_t reg = 0;
  std::uint32_t immediate = 0;
  friend bool operator==(const Setzi&, const Setzi&) = default;
};
struct Call {  // link <- address of the next word; jump to target
  std::uint8_t link = 0;
  std::uint32_t target = 0;
  friend bool operator==(const Call&, const Call&) = default;
};
struct BranchIfZero {  // jump to target when reg is zero
  std::uint8_t reg = 0;
  std::uint32_t target = 0;
  friend bool operator==(const BranchIfZero&, const BranchIfZero&) = default;
};
struct Branch {  // jump to the address in reg
  std::uint8_t reg = 0;
  friend bool operator==(const Branch&, const Branch&) = default;
};
struct PutSpecial {  // control register special <- reg
  std::uint8_t special = 0;
  std::uint8_t reg = 0;
  friend bool operator==(const PutSpecial&, const PutSpecial&) = default;
};
struct Load32 {  // destination <- word at base + delta + 4 × offset
  std::uint8_t destination = 0;
  std::uint8_t base = 0;
  std::uint8_t delta = 0;
  std::uint16_t offset = 0;
  friend bool operator==(const Load32&, const Load32&) = default;
};
struct Store32 {  // word at base + delta + 4 × offset <- source
  std::uint8_t source = 0;
  std::uint8_t base = 0;
  std::uint8_t delta = 0;
  std::uint16_t offset = 0;
  friend bool operator==(const Store32&, const Store32&) = default;
};
struct AddImmediate {  // destination <- source + immediate
  std::uint8_t destination = 0;
  std::uint8_t source = 0;
  std::int32_t immediate = 0;  // sign-extended from 16 bits
  friend bool operator==(const AddImmediate&, const AddImmediate&) = default;
};
struct Sync {  // the synchronisation word family
  std::uint8_t selector = 0;
  friend bool operator==(const Sync&, const Sync&) = default;
};

struct Sans {
  std::uint8_t selector = 0;
  friend bool operator==(const Sans&, const Sans&) = default;
};
struct Service {             // svc: the card model runs service `number` natively
  std::uint32_t number = 0;  // 24 bits
  friend bool operator==(const Service&, const Service&) = default;
};

// The timed words occupy count + 1 cycles (instruction_advance).
struct Delay {
  std::uint32_t count = 0;  // 19 bits
  friend bool operator==(const Delay&, const Delay&) = default;
};
struct PicDelay {             // binds the open receive to its address
  std::uint32_t count = 0;    // 7 bits
  bool flag = false;          // never set by the encoders
  std::uint32_t operand = 0;  // 18 bits: receive window word and the patch bits
  friend bool operator==(const PicDelay&, const PicDelay&) = default;
};
struct XpicDelay {  // sets the receive multiplexer to `source` once `count` cycles have passed
  std::uint32_t count = 0;   // 12 bits
  bool flag = false;         // never set by the encoders
  std::uint16_t source = 0;  // 13 bits: a physical tile, or kIdleSource
  friend bool operator==(const XpicDelay&, const XpicDelay&) = default;
};
struct Send {
  std::uint32_t count_minus_one = 0;  // 6 bits
  std::uint32_t base_word = 0;        // 18 bits: byte address / 4
  std::uint8_t direction = 0;         // 3 bits
  friend bool operator==(const Send&, const Send&) = default;
};
struct SendContinuation {             // carries on the stream of the send before it
  std::uint32_t count_minus_one = 0;  // 12 bits, split over two fields in the word
  std::uint32_t base_word = 0;        // 11 bits
  std::uint8_t direction = 0;         // 3 bits
  bool reserved = false;              // bit 20, which belongs to no field
  friend bool operator==(const SendContinuation&, const SendContinuation&) = default;
};

using TileInstruction =
    std::variant<Setzi, Call, BranchIfZero, Branch, PutSpecial, Load32, Store32, AddImmediate, Sync,
                 Sans, Service, Delay, PicDelay, XpicDelay, Send, SendContinuation>;

}  // namespace instruction

using instruction::TileInstruction;

// The instruction of `word`, or absent for any word outside the formats. Bits that the encoders
// never set make a control word absent; in the timed words they are decoded as flag and
// reserved fields, since the exchange checks refuse them with a fault of their own.
[[nodiscard]] std::optional<TileInstruction> decode_tile_word(std::uint32_t word);

}  // namespace qel_exchange
