/*
 * Checks the message and debug rendering of each ExchangeError kind. It also checks that kind,
 * payload and equality keep apart errors that share a payload or a kind.
 */
#include "qel_exchange/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel_exchange {
namespace {

TEST(ExchangeError, MessagesAndDebugRenderings) {
  struct Case {
    ExchangeError error;
    std::string message;
    std::string debug;
  };
  // The address message prints the value in hex while the debug form prints it in decimal: 0x4c001
  // is 311297.
  const std::vector<Case> cases = {
      {ExchangeError::tile(1472), "logical tile 1472 is out of range", "Tile(1472)"},
      {ExchangeError::duplicate_tile(), "exchange endpoints must be distinct", "DuplicateTile"},
      {ExchangeError::count(5000), "exchange count 5000 is outside 1..=4148", "Count(5000)"},
      {ExchangeError::receiver_set(), "invalid multicast receiver set", "ReceiverSet"},
      {ExchangeError::schedule("branch register"),
       "exchange schedule is not encodable: branch register", "Schedule(\"branch register\")"},
      {ExchangeError::address(0x4c001), "tile address 0x4c001 is not encodable", "Address(311297)"},
      {ExchangeError::host_packet(), "host exchange address or length is not encodable",
       "HostPacket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(ExchangeError, PayloadsDistinguishErrors) {
  EXPECT_EQ(ExchangeError::tile(3).kind(), ExchangeError::Kind::Tile);
  EXPECT_EQ(ExchangeError::tile(3).value(), 3u);
  EXPECT_EQ(ExchangeError::schedule("call operand").text(), "call operand");
  EXPECT_EQ(ExchangeError::schedule("call operand"), ExchangeError::schedule("call operand"));
  EXPECT_NE(ExchangeError::schedule("call operand"), ExchangeError::schedule("brz operand"));
  // The same payload, 3, under two kinds must compare unequal, so equality includes the kind.
  EXPECT_NE(ExchangeError::tile(3), ExchangeError::count(3));
}

}  // namespace
}  // namespace qel_exchange
