// Splitting a transfer between tile memory and the host buffer into packets.
//
// No packet crosses a 4096-byte host page; long packets need a 64-byte aligned host offset, so a
// misaligned start travels in 32-byte short packets until it is aligned (or to its end).
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "qel_exchange/error.hpp"
#include "qel_exchange/host_packets.hpp"

namespace qel_exchange {

// One packet of a transfer.
struct HostTransferChunk {
  std::uint32_t tile_address = 0;
  std::uint32_t host_offset = 0;  // byte offset in the host buffer
  std::uint32_t bytes = 0;
  HostPacketHeader header;

  friend bool operator==(const HostTransferChunk&, const HostTransferChunk&) = default;
};

// The packets, in address order, that write `bytes` from the host buffer at `host_offset` into
// the tile's receive window at `tile_address` (a multiple of 32).
[[nodiscard]] ExchangeResult<std::vector<HostTransferChunk>> plan_host_to_tile(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes);

// The packets, in address order, that write `bytes` from tile memory at `tile_address` (a
// multiple of 4) into the host buffer at `host_offset`; each fits one 64-word send.
[[nodiscard]] ExchangeResult<std::vector<HostTransferChunk>> plan_tile_to_host(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes);

}  // namespace qel_exchange
