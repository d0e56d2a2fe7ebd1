// TileException: the exception code a tile context's status word carries in bits 4 to 7, with
// the names the tile architecture gives them.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

#include "qel_driver/card_interface.hpp"

namespace qel_driver {

class TileException {
 public:
  enum class Code : std::uint8_t {
    None = 0,
    RetirementBreak = 1,
    PatchedBreak0 = 2,
    PatchedBreak1 = 3,
    BreakOnSync = 4,
    FloatingPoint = 5,
    MemoryConflict = 6,
    InvalidExchangeConfiguration = 7,
    InvalidMemoryAddress = 8,
    InvalidOperand = 9,
    InvalidProgramCounter = 10,
    DataBreak = 11,
    InvalidInstruction = 12,
    ExchangeError = 13,
    MemoryError = 14,
    InstructionBreak = 15,
  };

  constexpr TileException(Code code) : code_(code) {}  // NOLINT(google-explicit-constructor)

  // The code in bits 4 to 7 of a context status word; the other bits are not looked at.
  [[nodiscard]] static constexpr TileException from_status(std::uint32_t status) {
    return TileException(
        static_cast<Code>(card_interface::tile_debug::kStatusWordException.get(status)));
  }

  [[nodiscard]] constexpr Code code() const { return code_; }
  // "TEXCPT_NONE", "TEXCPT_RBRK", ... "TEXCPT_IBRK".
  [[nodiscard]] std::string_view architecture_name() const;

  friend constexpr bool operator==(TileException, TileException) = default;
  friend std::ostream& operator<<(std::ostream& out, TileException exception) {
    return out << exception.architecture_name();
  }

 private:
  Code code_;
};

}  // namespace qel_driver
