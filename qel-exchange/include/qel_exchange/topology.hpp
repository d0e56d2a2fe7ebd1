// Tile numbering of the K730 card and the fabric timing read from physical tile numbers.
//
// The compiler numbers tiles logically (0..1471); the card numbers them physically, and a
// physical number's bit fields say where the tile sits in the exchange fabric:
//   bit 0: block mod 2, bit 1: lane, bits 2-5: block / 2 (bit 5: fabric half), bits 6-10: row.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "qel_exchange/error.hpp"
#include "qel_exchange/exchange_plan.hpp"

namespace qel_exchange {

inline constexpr std::uint16_t kK730TileCount = 1472;

// Read-only after construction; safe to share between threads.
struct Topology {
  std::vector<std::uint16_t> logical_to_physical;  // indexed by logical tile

  [[nodiscard]] static Topology k730();

  [[nodiscard]] std::uint64_t tile_count() const { return logical_to_physical.size(); }
  // Fails with ExchangeError::Tile when `logical` is not below tile_count().
  [[nodiscard]] ExchangeResult<std::uint16_t> physical(std::uint16_t logical) const;

  // Plans a transfer of `count` words from one tile to another: the send starts at cycle
  // 112 - time_to_mux and the receiver selects the sender at cycle 112.
  [[nodiscard]] ExchangeResult<Plan> point_to_point(std::uint16_t sender_logical,
                                                    std::uint16_t receiver_logical,
                                                    std::uint32_t count) const;
  // Plans one send of `count` words to every listed receiver. The send starts once the
  // fastest receiver can take it, plus `schedule_offset` cycles; each receiver selects the
  // sender at send cycle + its time_to_mux.
  [[nodiscard]] ExchangeResult<MulticastPlan> multicast(
      std::uint16_t sender_logical, std::span<const std::uint16_t> receiver_logical,
      std::uint32_t count, std::uint32_t schedule_offset) const;
};

// Pairs of lanes run up a block of 23 rows and back down the next block.
[[nodiscard]] std::uint16_t k730_logical_to_physical(std::uint16_t logical);

// Signed route length from `source` to `destination` (physical numbers).
[[nodiscard]] constexpr std::int32_t route_displacement(std::uint32_t source,
                                                        std::uint32_t destination);
// 1 when the route displacement is positive, else 2.
[[nodiscard]] constexpr std::uint32_t direction(std::uint32_t source, std::uint32_t destination);
// Cycles from a send on `source` until the receive on `destination` must select it.
[[nodiscard]] constexpr std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination);
// Accepts 1..=4148 words, else ExchangeError::Count.
[[nodiscard]] ExchangeResult<void> validate_count(std::uint32_t count);

// The timing functions are defined here, where the plan encoders, which call them once per
// receiver, can inline them.
namespace topology_detail {

// A 4-bit position counted from the nearer end of 0..15.
[[nodiscard]] constexpr std::int32_t fold(std::uint32_t position) {
  return static_cast<std::int32_t>(position <= 7 ? position : position ^ 0xf);
}

[[nodiscard]] constexpr std::uint32_t column_raw(std::uint32_t physical) {
  return (physical >> 2) & 0xf;
}

[[nodiscard]] constexpr std::int32_t as_signed(std::uint32_t small) {
  return static_cast<std::int32_t>(small);
}

}  // namespace topology_detail

// Every operand below is a masked bit field of at most 5 bits, so no step can overflow.
constexpr std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination) {
  using namespace topology_detail;
  const std::uint32_t source_raw = column_raw(source);
  const std::uint32_t destination_raw = column_raw(destination);
  const std::int32_t source_mux = fold(source_raw) + as_signed((source_raw >> 3) ^ (source & 1));
  const std::int32_t base = 6 * (fold(destination_raw) - source_mux);
  const std::uint32_t destination_lane = destination & 3;
  const std::uint32_t destination_half = destination_raw >> 3;
  if (destination_lane <= 1) return base + (destination_half == destination_lane ? 1 : 5);
  return base + (destination_half == (destination & 1) ? 2 : 4);
}

constexpr std::uint32_t direction(std::uint32_t source, std::uint32_t destination) {
  return route_displacement(source, destination) > 0 ? 1 : 2;
}

constexpr std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) {
  using namespace topology_detail;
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
  return local + source_edge + turn - destination_edge + 2 * group_delta +
         (displacement < 0 ? -displacement : displacement) - 34;
}

}  // namespace qel_exchange
