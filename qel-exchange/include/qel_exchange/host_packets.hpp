// Host packet headers: which tile issues a tile's host requests, the two packet sizes and the
// two-word headers of packets between host memory and tile memory.
//
// All tile numbers here are physical; a host tile number is valid up to 4095.
#pragma once

#include <cstdint>
#include <expected>

#include "qel_exchange/error.hpp"

namespace qel_exchange {

// A target tile and the tile that issues host requests for it: the lane-0 tile of row 0 in the
// target's block.
struct HostHierarchy {
  std::uint16_t xreq_physical_tile = 0;
  std::uint16_t target_physical_tile = 0;

  friend bool operator==(const HostHierarchy&, const HostHierarchy&) = default;
};

// Short: 4 to 60 bytes at a host offset that is a multiple of 4.
// Long: 64 to 1024 bytes, both bytes and host offset multiples of 64.
enum class HostPacketSize : std::uint8_t { Short = 0, Long = 1 };

struct HostPacketHeader {
  std::uint32_t word0 = 0;
  std::uint32_t word1 = 0;

  friend bool operator==(const HostPacketHeader&, const HostPacketHeader&) = default;
};

[[nodiscard]] ExchangeResult<void> validate_host_tile(std::uint16_t physical_tile);
[[nodiscard]] ExchangeResult<HostHierarchy> host_hierarchy(std::uint16_t target_physical_tile);
// 1536 + (tile & 0x3d): the multiplexer shared by the tiles of one request group.
[[nodiscard]] ExchangeResult<std::uint32_t> host_mux_for_tile(std::uint16_t physical_tile);
[[nodiscard]] ExchangeResult<HostPacketSize> host_packet_size(std::uint32_t host_offset,
                                                              std::uint32_t bytes);

[[nodiscard]] std::uint32_t host_route_word0(std::uint16_t physical_tile);
[[nodiscard]] std::uint32_t host_route_word1(std::uint16_t physical_tile);
// (host_offset >> shift) << 4 | length code, shift 2 for Short and 6 for Long; fails when the
// offset and length do not form a packet of `size` or the word exceeds 0x7fffffff.
[[nodiscard]] ExchangeResult<std::uint32_t> host_address_length(std::uint32_t host_offset,
                                                                std::uint32_t bytes,
                                                                HostPacketSize size);

[[nodiscard]] ExchangeResult<HostPacketHeader> host_to_tile_packet(std::uint16_t physical_tile,
                                                                   std::uint32_t tile_address,
                                                                   std::uint32_t host_offset,
                                                                   std::uint32_t bytes);
[[nodiscard]] ExchangeResult<HostPacketHeader> tile_to_host_packet(std::uint16_t physical_tile,
                                                                   std::uint32_t host_offset,
                                                                   std::uint32_t bytes);
// A host-to-tile header without data; the tile uses it to close a tile-to-host transfer.
[[nodiscard]] ExchangeResult<HostPacketHeader> zero_byte_read_packet(
    std::uint16_t physical_tile, std::uint32_t dummy_tile_address);

}  // namespace qel_exchange
