// K730 logical-to-physical numbering and count validation; the fabric's direction and timing
// functions are defined in the header.
#include "qel_exchange/topology.hpp"

namespace qel_exchange {

Topology Topology::k730() {
  Topology topology;
  topology.logical_to_physical.reserve(kK730TileCount);
  for (std::uint16_t logical = 0; logical < kK730TileCount; ++logical) {
    topology.logical_to_physical.push_back(k730_logical_to_physical(logical));
  }
  return topology;
}

ExchangeResult<std::uint16_t> Topology::physical(std::uint16_t logical) const {
  if (logical >= logical_to_physical.size()) return std::unexpected(ExchangeError::tile(logical));
  return logical_to_physical[logical];
}

std::uint16_t k730_logical_to_physical(std::uint16_t logical) {
  // Done in 32 bits: for logical numbers of the card (below 1472) every value fits 11 bits.
  const std::uint32_t pair = logical / 2u;
  const std::uint32_t lane = logical % 2u;
  const std::uint32_t block = pair / 23;
  std::uint32_t row = pair % 23;
  if (block % 2 == 1) row = 22 - row;  // odd blocks run the other way
  const std::uint32_t column = (block / 2) * 4 + block % 2;
  return static_cast<std::uint16_t>(row * 64 + column + lane * 2);
}

ExchangeResult<void> validate_count(std::uint32_t count) {
  if (count == 0 || count > kMaxExchangeWords) {
    return std::unexpected(ExchangeError::count(count));
  }
  return {};
}

}  // namespace qel_exchange
