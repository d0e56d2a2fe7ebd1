// ExchangeError: the one error type of the exchange library, shared by the word encoders, the
// topology, the exchange plan builders and the host transfer programs.
//
// Schedule errors carry one of a small set of fixed texts naming the operand or step that
// could not be encoded; the other kinds carry the number that was rejected, if any.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace qel_exchange {

// The largest number of 32-bit words that one exchange transfer carries.
inline constexpr std::uint32_t kMaxExchangeWords = 4148;

class ExchangeError {
 public:
  enum class Kind : std::uint8_t {
    Tile,           // logical tile out of range; value() is the tile
    DuplicateTile,  // point-to-point endpoints are the same tile
    Count,          // word count outside 1..=4148; value() is the count
    ReceiverSet,    // empty, repeated or unknown multicast receivers
    Schedule,       // not encodable; text() names what
    Address,        // tile byte address not encodable; value() is the address
    HostPacket,     // host exchange address or length not encodable
  };

  [[nodiscard]] static ExchangeError tile(std::uint16_t logical) {
    return {Kind::Tile, logical, {}};
  }
  [[nodiscard]] static ExchangeError duplicate_tile() { return {Kind::DuplicateTile, 0, {}}; }
  [[nodiscard]] static ExchangeError count(std::uint32_t words) { return {Kind::Count, words, {}}; }
  [[nodiscard]] static ExchangeError receiver_set() { return {Kind::ReceiverSet, 0, {}}; }
  [[nodiscard]] static ExchangeError schedule(std::string_view text) {
    return {Kind::Schedule, 0, std::string(text)};
  }
  [[nodiscard]] static ExchangeError address(std::uint32_t byte_address) {
    return {Kind::Address, byte_address, {}};
  }
  [[nodiscard]] static ExchangeError host_packet() { return {Kind::HostPacket, 0, {}}; }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The payload of Tile, Count and Address; 0 for the other kinds.
  [[nodiscard]] std::uint32_t value() const noexcept { return value_; }
  // The fixed text of a Schedule error; empty for the other kinds.
  [[nodiscard]] std::string_view text() const noexcept { return text_; }

  // "logical tile 1472 is out of range", "exchange schedule is not encodable: setzi operand", ...
  [[nodiscard]] std::string message() const;
  // The kind's name with its payload: "Tile(1472)", "Schedule(\"setzi operand\")", "ReceiverSet".
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const ExchangeError&, const ExchangeError&) = default;

 private:
  ExchangeError(Kind kind, std::uint32_t value, std::string text)
      : kind_(kind), value_(value), text_(std::move(text)) {}

  Kind kind_;
  std::uint32_t value_;
  std::string text_;
};

template <typename T>
using ExchangeResult = std::expected<T, ExchangeError>;

}  // namespace qel_exchange
