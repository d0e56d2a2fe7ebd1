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
[[nodiscard]] std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination);
// 1 when the route displacement is positive, else 2.
[[nodiscard]] std::uint32_t direction(std::uint32_t source, std::uint32_t destination);
// Cycles from a send on `source` until the receive on `destination` must select it.
[[nodiscard]] std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination);
// Accepts 1..=4148 words, else ExchangeError::Count.
[[nodiscard]] ExchangeResult<void> validate_count(std::uint32_t count);

}  // namespace qel_exchange
