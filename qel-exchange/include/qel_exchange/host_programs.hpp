// The tile programs of one host transfer: the request tile's program that asks the host to serve
// a target, and the target tile's program that sends packet headers (and, towards the host, data).
//
// Each program is instruction words plus the packet words they send from `packet_address`.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "qel_exchange/error.hpp"
#include "qel_exchange/host_transfers.hpp"

namespace qel_exchange {

// Used for request-tile programs and for target programs of both directions.
struct TileToHostProgram {
  std::vector<std::uint32_t> instructions;
  std::vector<std::uint32_t> packet_words;

  friend bool operator==(const TileToHostProgram&, const TileToHostProgram&) = default;
};

// Sends a two-word bitmap naming the target (bit 2 x row + lane) from `packet_address`.
[[nodiscard]] ExchangeResult<TileToHostProgram> assemble_host_xreq_program(
    std::uint16_t target_physical_tile, std::uint32_t packet_address);

[[nodiscard]] ExchangeResult<TileToHostProgram> assemble_host_to_tile_target_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t packet_address);

// The transfer is closed by a zero-byte read packet aimed at `command_address`.
[[nodiscard]] ExchangeResult<TileToHostProgram> assemble_tile_to_host_target_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t packet_address, std::uint32_t command_address);

// The chunk headers lie at `packet_address` + 8 x index; the closing packet at `close_address`.
[[nodiscard]] ExchangeResult<std::vector<std::uint32_t>> tile_to_host_target_instructions(
    std::span<const HostTransferChunk> chunks, std::uint32_t packet_address,
    std::uint32_t close_address);

}  // namespace qel_exchange
