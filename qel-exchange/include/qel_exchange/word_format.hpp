// The one description of every tile word format: the bits that tell the word's kind and each
// operand field by name, shift and width. The builders and encoders of words.hpp, the decoder
// of decode.hpp, the plan patches and the timing arithmetic read and write words only through
// these fields, so that a field is spelled once. The golden words in the tests check it from
// outside.
#pragma once

#include <cstdint>
#include <string_view>

namespace qel_exchange::format {

// One operand field: `width` bits from bit `shift` of the word.
struct Field {
  std::string_view name;
  unsigned shift = 0;
  unsigned width = 0;

  // The largest value the field holds.
  [[nodiscard]] constexpr std::uint32_t max() const {
    return width >= 32 ? 0xffffffffu : (std::uint32_t{1} << width) - 1;
  }
  // The field's bits in place.
  [[nodiscard]] constexpr std::uint32_t mask() const { return max() << shift; }
  [[nodiscard]] constexpr bool fits(std::uint32_t value) const { return value <= max(); }
  [[nodiscard]] constexpr std::uint32_t get(std::uint32_t word) const {
    return (word >> shift) & max();
  }
  // The low `width` bits of `value` in place; higher bits are dropped.
  [[nodiscard]] constexpr std::uint32_t put(std::uint32_t value) const {
    return (value << shift) & mask();
  }
  // `value` shifted into place without dropping anything: for the unchecked builders whose
  // callers keep the operand in range (a larger one runs into the fields above).
  [[nodiscard]] constexpr std::uint32_t put_unmasked(std::uint32_t value) const {
    return value << shift;
  }
  // `word` with this field replaced by the low `width` bits of `value`.
  [[nodiscard]] constexpr std::uint32_t with(std::uint32_t word, std::uint32_t value) const {
    return (word & ~mask()) | put(value);
  }
};

// The bits that tell a word's kind: a word is of this kind when (word & mask) == bits.
struct Kind {
  std::uint32_t bits = 0;
  std::uint32_t mask = 0;

  [[nodiscard]] constexpr bool matches(std::uint32_t word) const { return (word & mask) == bits; }
};

// ---- control program words ----

// reg <- immediate (zero-extended).
struct SetziFormat {
  Kind kind{0x19000000, 0xff000000};
  Field reg{"register", 20, 4};
  Field immediate{"immediate", 0, 20};
};
inline constexpr SetziFormat kSetzi{};

// link <- address of the next word; continue at target. Bit 19 belongs to no field.
struct CallFormat {
  Kind kind{0x18000000, 0xff000000};
  Field link{"return register", 20, 4};
  Field target_word{"target / 4", 0, 19};
  Field reserved{"reserved", 19, 1};
};
inline constexpr CallFormat kCall{};

// Continue at target when reg is zero. Bit 19 belongs to no field.
struct BrzFormat {
  Kind kind{0x13000000, 0xff000000};
  Field reg{"register", 20, 4};
  Field target_word{"target / 4", 0, 19};
  Field reserved{"reserved", 19, 1};
};
inline constexpr BrzFormat kBrz{};

// Continue at the address in reg; the low 20 bits are zero.
struct BrFormat {
  Kind kind{0x43000000, 0xff0fffff};
  Field reg{"register", 20, 4};
};
inline constexpr BrFormat kBr{};

// Control register special <- reg.
struct PutFormat {
  Kind kind{0x43008000, 0xff0fff00};
  Field reg{"register", 20, 4};
  Field special{"special register", 0, 8};
};
inline constexpr PutFormat kPut{};

// ld32 and st32: the word at base + delta + 4 x offset. `data` is the destination of ld32 and
// the source of st32.
struct MemoryFormat {
  Kind kind;
  Field base{"base register", 20, 4};
  Field data{"data register", 16, 4};
  Field delta{"delta register", 12, 4};
  Field offset{"word offset", 0, 12};
};
inline constexpr MemoryFormat kLd32{.kind = {0x01000000, 0xff000000}};
inline constexpr MemoryFormat kSt32{.kind = {0x4f000000, 0xff000000}};

// destination <- source + immediate (16-bit two's complement).
struct AddFormat {
  Kind kind{0x22000000, 0xff000000};
  Field source{"source register", 20, 4};
  Field destination{"destination register", 16, 4};
  Field immediate{"immediate", 0, 16};
};
inline constexpr AddFormat kAdd{};

// The synchronisation word family and sans: a selector in the low byte.
struct SelectorFormat {
  Kind kind;
  Field selector{"selector", 0, 8};
};
inline constexpr SelectorFormat kSync{.kind = {0x41800000, 0xffffff00}};
inline constexpr SelectorFormat kSans{.kind = {0x40c00000, 0xffffff00}};

// The card model's service word (no word the system generates has this top byte).
struct ServiceFormat {
  Kind kind{0xf0000000, 0xff000000};
  Field number{"service", 0, 24};
};
inline constexpr ServiceFormat kService{};

// ---- timed exchange words: each occupies its count + 1 cycles ----

struct DelayFormat {
  Kind kind{0x40a00000, 0xfff80000};
  Field count{"count", 0, 19};
};
inline constexpr DelayFormat kDelay{};

// The PIC delay binds the open receive to its address. A patched operand holds the receive
// window word in bits 0-12 and `kReceivePatched` in bits 13-17 (bits 14 and 16 set).
struct PicDelayFormat {
  Kind kind{0x60000000, 0xfc000000};
  Field count{"count", 19, 7};
  Field flag{"flag", 18, 1};
  Field operand{"operand", 0, 18};
  Field window_word{"receive window word", 0, 13};
  Field patch{"receive patch", 13, 5};
};
inline constexpr PicDelayFormat kPicDelay{};
inline constexpr std::uint32_t kReceivePatched = 0b01010;

// The XPIC delay sets the receive multiplexer to `source` once `count` cycles have passed.
struct XpicDelayFormat {
  Kind kind{0x64000000, 0xfc000000};
  Field count{"count", 14, 12};
  Field flag{"flag", 13, 1};
  Field source{"source tile", 0, 13};
};
inline constexpr XpicDelayFormat kXpicDelay{};

struct SendFormat {
  Kind kind{0x78000000, 0xf8000000};
  Field count_minus_one{"words - 1", 21, 6};
  Field base_word{"base word", 3, 18};
  Field direction{"direction", 0, 3};
};
inline constexpr SendFormat kSend{};

// A send continuation: its 12-bit words-minus-one is split into a low and a high six bits.
// Bit 20 belongs to no field.
struct SendContinuationFormat {
  Kind kind{0x70000000, 0xf8000000};
  Field count_low{"words - 1, low six bits", 21, 6};
  Field count_high{"words - 1, high six bits", 14, 6};
  Field reserved{"reserved", 20, 1};
  Field base_word{"base word", 3, 11};
  Field direction{"direction", 0, 3};
};
inline constexpr SendContinuationFormat kSendContinuation{};

// The continuation's words-minus-one, put together from its two fields.
[[nodiscard]] constexpr std::uint32_t continuation_count_minus_one(std::uint32_t word) {
  return kSendContinuation.count_low.get(word) | kSendContinuation.count_high.get(word)
                                                     << kSendContinuation.count_low.width;
}

}  // namespace qel_exchange::format
