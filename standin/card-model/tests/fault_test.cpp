/*
 * Checks, row by row, that fault_status_word places each fault code in bits four to seven of the
 * status word and that fault_code_name returns the code's name.
 */
#include "qel_standin/card/fault.hpp"

#include <gtest/gtest.h>

namespace {

using qel_standin::card::FaultCode;

TEST(Fault, StatusWordCarriesTheCodeInBitsFourToSeven) {
  const struct {
    FaultCode code;
    // The code shifted four bits left: 0x70 is code 7, for InvalidExchangeConfiguration.
    std::uint32_t status;
    std::string_view name;
  } cases[] = {
      {FaultCode::BreakOnSync, 0x40, "TEXCPT_BOS"},
      {FaultCode::InvalidExchangeConfiguration, 0x70, "TEXCPT_EXCONF"},
      {FaultCode::InvalidMemoryAddress, 0x80, "TEXCPT_INVALID_ADDR"},
      {FaultCode::InvalidOperand, 0x90, "TEXCPT_INVALID_OP"},
      {FaultCode::InvalidProgramCounter, 0xa0, "TEXCPT_INVALID_PC"},
      {FaultCode::InvalidInstruction, 0xc0, "TEXCPT_INVALID_INSTR"},
      {FaultCode::ExchangeError, 0xd0, "TEXCPT_EXERR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qel_standin::card::fault_status_word(c.code), c.status);
    EXPECT_EQ(qel_standin::card::fault_code_name(c.code), c.name);
  }
}

}  // namespace
