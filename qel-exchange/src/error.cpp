// Display and debug texts of ExchangeError.
#include "qel_exchange/error.hpp"

#include <fmt/format.h>

namespace qel_exchange {

// Builds the user-facing text. Tile and Count show value_, Address shows it in hex, and Schedule
// appends text_. Every listed kind returns from the switch.
std::string ExchangeError::message() const {
  switch (kind_) {
    case Kind::Tile:
      return fmt::format("logical tile {} is out of range", value_);
    case Kind::DuplicateTile:
      return "exchange endpoints must be distinct";
    case Kind::Count:
      return fmt::format("exchange count {} is outside 1..={}", value_, kMaxExchangeWords);
    case Kind::ReceiverSet:
      return "invalid multicast receiver set";
    case Kind::Schedule:
      return fmt::format("exchange schedule is not encodable: {}", text_);
    case Kind::Address:
      return fmt::format("tile address 0x{:x} is not encodable", value_);
    case Kind::HostPacket:
      return "host exchange address or length is not encodable";
  }
  // Reached only when kind_ holds a value outside the listed enumerators.
  return "unknown exchange error";
}

// Builds a name-and-payload form such as Count(0) or Schedule("sender delay"). Unlike message,
// Address shows value_ in decimal.
std::string ExchangeError::debug() const {
  switch (kind_) {
    case Kind::Tile:
      return fmt::format("Tile({})", value_);
    case Kind::DuplicateTile:
      return "DuplicateTile";
    case Kind::Count:
      return fmt::format("Count({})", value_);
    case Kind::ReceiverSet:
      return "ReceiverSet";
    case Kind::Schedule:
      return fmt::format("Schedule(\"{}\")", text_);
    case Kind::Address:
      return fmt::format("Address({})", value_);
    case Kind::HostPacket:
      return "HostPacket";
  }
  return "Unknown";
}

}  // namespace qel_exchange
