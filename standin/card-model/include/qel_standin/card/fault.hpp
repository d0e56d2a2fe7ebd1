// Tile faults of the card model: the exception code that stops a tile's supervisor, and where.
// A faulted supervisor stops in run state 3 with its status word carrying the code in bits 4-7
// and its program counter at the failing word (the svc word when a service fails).
#pragma once

#include <cstdint>
#include <string_view>

namespace qel_standin::card {

// The tile exception codes the card model raises, by their values in the context status word.
enum class FaultCode : std::uint8_t {
  BreakOnSync = 4,                   // a tile blocked with no release possible (deadlock)
  InvalidExchangeConfiguration = 7,  // a malformed exchange row or an exchange word out of place
  InvalidMemoryAddress = 8,          // a data access outside tile memory or off alignment
  InvalidOperand = 9,                // an operand a word or service does not accept
  InvalidProgramCounter = 10,        // execution left tile memory or word alignment
  InvalidInstruction = 12,           // a word the core does not know, or an unknown service
  ExchangeError = 13,                // data that the fabric timing rule does not deliver
};

struct Fault {
  FaultCode code = FaultCode::InvalidInstruction;
  std::uint32_t pc = 0;  // the failing word's address

  friend bool operator==(const Fault&, const Fault&) = default;
};

// The context status word of a supervisor stopped by `code`.
[[nodiscard]] constexpr std::uint32_t fault_status_word(FaultCode code) {
  return std::uint32_t{static_cast<std::uint8_t>(code)} << 4;
}

// The display text of the code: "TEXCPT_EXERR", ...
[[nodiscard]] std::string_view fault_code_name(FaultCode code);

}  // namespace qel_standin::card
