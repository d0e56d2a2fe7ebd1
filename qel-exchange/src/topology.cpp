// K730 logical-to-physical numbering and the fabric's direction and timing functions.
#include "qel_exchange/topology.hpp"

#include <cstdlib>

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

namespace {

// A 4-bit position counted from the nearer end of 0..15.
[[nodiscard]] std::int32_t fold(std::uint32_t position) {
  return static_cast<std::int32_t>(position <= 7 ? position : position ^ 0xf);
}

[[nodiscard]] std::uint32_t column_raw(std::uint32_t physical) { return (physical >> 2) & 0xf; }

[[nodiscard]] std::int32_t as_signed(std::uint32_t small) {
  return static_cast<std::int32_t>(small);
}

}  // namespace

// Every operand below is a masked bit field of at most 5 bits, so no step can overflow.
std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination) {
  const std::uint32_t source_raw = column_raw(source);
  const std::uint32_t destination_raw = column_raw(destination);
  const std::int32_t source_mux = fold(source_raw) + as_signed((source_raw >> 3) ^ (source & 1));
  const std::int32_t base = 6 * (fold(destination_raw) - source_mux);
  const std::uint32_t destination_lane = destination & 3;
  const std::uint32_t destination_half = destination_raw >> 3;
  if (destination_lane <= 1) return base + (destination_half == destination_lane ? 1 : 5);
  return base + (destination_half == (destination & 1) ? 2 : 4);
}

std::uint32_t direction(std::uint32_t source, std::uint32_t destination) {
  return route_displacement(source, destination) > 0 ? 1 : 2;
}

std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) {
  const std::uint32_t source_raw = column_raw(source);
  const std::uint32_t destination_raw = column_raw(destination);
  const std::uint32_t source_low = (source >> 2) & 7;
  const std::int32_t displacement = route_displacement(source, destination);
  const std::int32_t source_edge = 4 * fold(source_raw);
  const std::int32_t destination_edge = 4 * fold(destination_raw);
  const std::uint32_t source_half = (source >> 5) & 1;
  const std::int32_t local = 8 * as_signed(source_half) + 3 - as_signed(destination_raw);
  const bool same_region = source_half == ((destination >> 5) & 1);
  const std::int32_t turn = same_region ? as_signed(source_low) + 1 : 16 - as_signed(source_low);
  const std::int32_t group_delta =
      as_signed((source >> 6) & 0x1f) - as_signed((destination >> 6) & 0x1f);
  return local + source_edge + turn - destination_edge + 2 * group_delta + std::abs(displacement) -
         34;
}

ExchangeResult<void> validate_count(std::uint32_t count) {
  if (count == 0 || count > kMaxExchangeWords) {
    return std::unexpected(ExchangeError::count(count));
  }
  return {};
}

}  // namespace qel_exchange
