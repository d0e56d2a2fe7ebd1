// What the host packet sources share: their error, and how a packet header goes out.
#pragma once

#include <cstdint>
#include <expected>

#include "qel_exchange/error.hpp"
#include "qel_exchange/words.hpp"

namespace qel_exchange::host_detail {

// Host packets always leave in direction 3.
inline constexpr std::uint32_t kHostDirection = 3;
// A header is one send of two words.
inline constexpr std::uint32_t kHeaderWordsMinusOne = 1;
// $m8 carries the values that host programs put into special registers.
inline constexpr std::uint8_t kPacketRegister = 8;

[[nodiscard]] inline std::unexpected<ExchangeError> host_packet_error() {
  return std::unexpected(ExchangeError::host_packet());
}

// Sends the two-word header (or request bitmap) at `address`.
[[nodiscard]] inline ExchangeResult<std::uint32_t> send_header(std::uint32_t address) {
  return encode_send(kHeaderWordsMinusOne, kHostDirection, address / 4);
}

}  // namespace qel_exchange::host_detail
