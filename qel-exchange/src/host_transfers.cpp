// Chunking of host transfers into packets: page limits, misaligned starts and the long maximum of
// each direction.
#include "qel_exchange/host_transfers.hpp"

#include <algorithm>

#include "host_common.hpp"
#include "qel_support/checked.hpp"

namespace qel_exchange {
namespace {

using host_detail::host_packet_error;

// No chunk crosses a 4096-byte host page.
constexpr std::uint32_t kHostPageBytes = 4096;
constexpr std::uint32_t kLongAlignment = 64;
constexpr std::uint32_t kLargestShort = 60;
// The short packet that a misaligned start or a page's remainder of 64 bytes or more is cut into.
constexpr std::uint32_t kMisalignedChunk = 32;
// Host-to-tile long packets may use the whole 1024-byte long maximum.
constexpr std::uint32_t kHostToTileLongMax = 1024;
// One 64-word send carries a tile-to-host packet's data.
constexpr std::uint32_t kTileToHostLongMax = 256;

using HeaderFn = ExchangeResult<HostPacketHeader> (*)(std::uint16_t physical_tile,
                                                      std::uint32_t tile_address,
                                                      std::uint32_t host_offset,
                                                      std::uint32_t bytes);

// The chunk's tile address is not part of a tile-to-host header.
ExchangeResult<HostPacketHeader> tile_to_host_header(std::uint16_t physical_tile,
                                                     std::uint32_t /*tile_address*/,
                                                     std::uint32_t host_offset,
                                                     std::uint32_t bytes) {
  // Adapts tile_to_host_packet to HeaderFn so that both directions share plan_host_transfer.
  return tile_to_host_packet(physical_tile, host_offset, bytes);
}

std::uint32_t chunk_bytes(std::uint32_t host_offset, std::uint32_t remaining,
                          std::uint32_t long_max_bytes) {
  // Bytes left before the next page boundary; at offset 4032 this is 64.
  const std::uint32_t page_bytes = kHostPageBytes - (host_offset % kHostPageBytes);
  const std::uint32_t available = std::min(remaining, page_bytes);
  // Offsets and lengths are multiples of 4, so a short span here is at most 60 bytes and is sent
  // whole, while a longer misaligned span is cut to 32. Starting at offset 4 with 200 bytes gives
  // five 32-byte chunks and then 40, since 4 + 32k is never 64-aligned.
  if (host_offset % kLongAlignment != 0 || available < kLongAlignment) {
    return available > kLargestShort ? kMisalignedChunk : available;
  }
  const std::uint32_t bytes = std::min(available, long_max_bytes);
  // Rounds down to whole 64-byte units, so 100 aligned bytes give 64 and leave 36 for a short
  // chunk.
  return bytes - bytes % kLongAlignment;
}

ExchangeResult<std::vector<HostTransferChunk>> plan_host_transfer(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t long_max_bytes, HeaderFn header_for) {
  std::vector<HostTransferChunk> chunks;
  std::uint32_t remaining = bytes;
  // Each pass takes a positive amount no larger than what remains, so the loop ends. Each chunk
  // records the tile address and host offset where it starts.
  while (remaining > 0) {
    const std::uint32_t chunk = chunk_bytes(host_offset, remaining, long_max_bytes);
    // The header builder rejects a chunk that is not a valid packet size or address, which ends
    // the plan with its error.
    const auto header = header_for(physical_tile, tile_address, host_offset, chunk);
    if (!header) return std::unexpected(header.error());
    chunks.push_back({.tile_address = tile_address,
                      .host_offset = host_offset,
                      .bytes = chunk,
                      .header = *header});
    // If either running address would overflow, the whole plan fails instead of wrapping to
    // address 0.
    const auto next_tile_address = qel_support::checked_add(tile_address, chunk);
    const auto next_host_offset = qel_support::checked_add(host_offset, chunk);
    if (!next_tile_address || !next_host_offset) return host_packet_error();
    tile_address = *next_tile_address;
    host_offset = *next_host_offset;
    remaining -= chunk;
  }
  return chunks;
}

}  // namespace

ExchangeResult<std::vector<HostTransferChunk>> plan_host_to_tile(std::uint16_t physical_tile,
                                                                 std::uint32_t tile_address,
                                                                 std::uint32_t host_offset,
                                                                 std::uint32_t bytes) {
  // The tile address must be 32-aligned because host-to-tile headers name it in 32-byte units.
  if (bytes == 0 || bytes % 4 != 0 || tile_address % 32 != 0 || host_offset % 4 != 0) {
    return host_packet_error();
  }
  return plan_host_transfer(physical_tile, tile_address, host_offset, bytes, kHostToTileLongMax,
                            host_to_tile_packet);
}

ExchangeResult<std::vector<HostTransferChunk>> plan_tile_to_host(std::uint16_t physical_tile,
                                                                 std::uint32_t tile_address,
                                                                 std::uint32_t host_offset,
                                                                 std::uint32_t bytes) {
  // Only 4-byte alignment is needed, as the tile address goes to the data send and not to the
  // header.
  if (bytes == 0 || bytes % 4 != 0 || tile_address % 4 != 0 || host_offset % 4 != 0) {
    return host_packet_error();
  }
  return plan_host_transfer(physical_tile, tile_address, host_offset, bytes, kTileToHostLongMax,
                            tile_to_host_header);
}

}  // namespace qel_exchange
