// Display texts of the tile exception codes the card model raises.
#include "qel_standin/card/fault.hpp"

namespace qel_standin::card {

// Maps each fault code to its display text; every enumerator named here returns inside the switch.
std::string_view fault_code_name(FaultCode code) {
  switch (code) {
    case FaultCode::BreakOnSync:
      return "TEXCPT_BOS";
    case FaultCode::InvalidExchangeConfiguration:
      return "TEXCPT_EXCONF";
    case FaultCode::InvalidMemoryAddress:
      return "TEXCPT_INVALID_ADDR";
    case FaultCode::InvalidOperand:
      return "TEXCPT_INVALID_OP";
    case FaultCode::InvalidProgramCounter:
      return "TEXCPT_INVALID_PC";
    case FaultCode::InvalidInstruction:
      return "TEXCPT_INVALID_INSTR";
    case FaultCode::ExchangeError:
      return "TEXCPT_EXERR";
  }
  // Reached only by a value that matches none of the cases above, such as an integer cast to
  // FaultCode.
  return "TEXCPT_UNKNOWN";
}

}  // namespace qel_standin::card
