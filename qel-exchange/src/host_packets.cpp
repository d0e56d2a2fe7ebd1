// Host packet sizes and headers: route bits, opcodes and the address-length word.
#include "qel_exchange/host_packets.hpp"

#include "host_common.hpp"
#include "qel_support/tile_memory_map.hpp"

namespace qel_exchange {

namespace tile_memory = qel_support::tile_memory;

namespace {

using host_detail::host_packet_error;

// Physical tiles 0-4095 are accepted, so a tile fits 12 bits; shifted left by 15 in word0, it
// occupies bits 15-26.
constexpr std::uint32_t kMaxHostTile = 4095;
constexpr std::uint32_t kRequestGroupMask = 0x3d;
constexpr std::uint32_t kHostMuxBase = 1536;
// Caps the offset/length word at 31 bits, which leaves bit 31 of word1 free for the route bit that
// host_route_word1 places there.
constexpr std::uint32_t kMaxAddressLength = 0x7fffffff;

constexpr std::uint32_t kHostToTileShort = 0xcc000200;
constexpr std::uint32_t kHostToTileLong = 0xec000200;
constexpr std::uint32_t kTileToHostShort = 0x80000000;
constexpr std::uint32_t kTileToHostLong = 0xa0000000;

// The 9-bit exchange address of a receive-window address, in 32-byte units.
ExchangeResult<std::uint32_t> exchange_address(std::uint32_t tile_address) {
  // Only 32-byte aligned addresses inside the host receive window are accepted, and the result
  // counts 32-byte units from the window start, so window begin + 64 gives 2.
  if (tile_address < tile_memory::kHostReceiveWindowBegin ||
      tile_address >= tile_memory::kHostReceiveWindowEnd || tile_address % 32 != 0) {
    return host_packet_error();
  }
  return (tile_address - tile_memory::kHostReceiveWindowBegin) / 32;
}

// The header of a packet that carries data, without a receive address.
ExchangeResult<HostPacketHeader> data_packet(std::uint16_t physical_tile, std::uint32_t host_offset,
                                             std::uint32_t bytes, std::uint32_t short_opcode,
                                             std::uint32_t long_opcode) {
  // Checks run in the order tile, then size, then address length, and the first failure's error is
  // passed on unchanged.
  if (auto valid = validate_host_tile(physical_tile); !valid) return std::unexpected(valid.error());
  const auto size = host_packet_size(host_offset, bytes);
  if (!size) return std::unexpected(size.error());
  const auto address_length = host_address_length(host_offset, bytes, *size);
  if (!address_length) return std::unexpected(address_length.error());
  // word0 joins the route bits with the short or long opcode chosen by size. word1 joins the
  // tile's route bit at bit 31 with the offset/length word, which stays below bit 31, so the two
  // never overlap.
  return HostPacketHeader{
      .word0 = host_route_word0(physical_tile) |
               (*size == HostPacketSize::Long ? long_opcode : short_opcode),
      .word1 = host_route_word1(physical_tile) | *address_length,
  };
}

}  // namespace

ExchangeResult<void> validate_host_tile(std::uint16_t physical_tile) {
  // Only the upper bound is checked, so every uint16 up to 4095 is a valid physical tile.
  if (physical_tile > kMaxHostTile) return host_packet_error();
  return {};
}

ExchangeResult<HostHierarchy> host_hierarchy(std::uint16_t target_physical_tile) {
  if (auto valid = validate_host_tile(target_physical_tile); !valid) {
    return std::unexpected(valid.error());
  }
  // The request tile is the target's number with every bit outside 0x3d cleared, so target 70
  // (binary 1000110) gives 4. The result is never above the target, so it needs no further check.
  return HostHierarchy{
      .xreq_physical_tile = static_cast<std::uint16_t>(target_physical_tile & kRequestGroupMask),
      .target_physical_tile = target_physical_tile,
  };
}

ExchangeResult<std::uint32_t> host_mux_for_tile(std::uint16_t physical_tile) {
  if (auto valid = validate_host_tile(physical_tile); !valid) return std::unexpected(valid.error());
  // Uses the same mask as host_hierarchy plus 1536, so target 70 maps to 1540 and every tile lands
  // in 1536-1597.
  return kHostMuxBase + (physical_tile & kRequestGroupMask);
}

ExchangeResult<HostPacketSize> host_packet_size(std::uint32_t host_offset, std::uint32_t bytes) {
  // Short packets carry 4-60 bytes in 4-byte steps at a 4-aligned offset, and long ones carry
  // 64-1024 bytes in 64-byte steps at a 64-aligned offset. For example, 64 bytes at offset 4 fits
  // neither and fails.
  if (bytes >= 4 && bytes <= 60 && bytes % 4 == 0 && host_offset % 4 == 0) {
    return HostPacketSize::Short;
  }
  if (bytes >= 64 && bytes <= 1024 && bytes % 64 == 0 && host_offset % 64 == 0) {
    return HostPacketSize::Long;
  }
  return host_packet_error();
}

std::uint32_t host_route_word0(std::uint16_t physical_tile) {
  // The tile number is placed from bit 15 upward, and with at most 12 bits it ends at bit 26.
  return std::uint32_t{physical_tile} << 15;
}

std::uint32_t host_route_word1(std::uint16_t physical_tile) {
  // Only bit 0 of the tile travels in word1, at bit 31.
  return (std::uint32_t{physical_tile} & 1) << 31;
}

ExchangeResult<std::uint32_t> host_address_length(std::uint32_t host_offset, std::uint32_t bytes,
                                                  HostPacketSize size) {
  // The shift drops the offset's low bits and the length code has 4 bits, so a packet of the
  // other size (or a misaligned one) would address the wrong host bytes.
  const auto actual = host_packet_size(host_offset, bytes);
  if (!actual || *actual != size) return host_packet_error();
  // Offset and length are counted in 4-byte units for short packets and 64-byte units for long
  // ones. For example, a long 64 bytes at offset 128 gives (2 << 4) | 1 = 33.
  const unsigned shift = size == HostPacketSize::Long ? 6 : 2;
  // 1024 bytes are 16 long units, which the 4-bit code writes as 0.
  const std::uint64_t length_code = (bytes >> shift) & 0xf;
  // Wide, so that a large offset is rejected instead of wrapping onto another host address.
  const std::uint64_t word = (std::uint64_t{host_offset >> shift} << 4) | length_code;
  // Short-packet offsets of 0x20000000 and above exceed 31 bits here and are rejected, while every
  // 64-aligned long offset fits.
  if (word > kMaxAddressLength) return host_packet_error();
  return static_cast<std::uint32_t>(word);
}

ExchangeResult<HostPacketHeader> host_to_tile_packet(std::uint16_t physical_tile,
                                                     std::uint32_t tile_address,
                                                     std::uint32_t host_offset,
                                                     std::uint32_t bytes) {
  // The data header is built first, so tile, size and offset errors take precedence over a bad
  // receive address, which is then ORed into word0 in 32-byte units.
  auto header = data_packet(physical_tile, host_offset, bytes, kHostToTileShort, kHostToTileLong);
  if (!header) return header;
  const auto address = exchange_address(tile_address);
  if (!address) return std::unexpected(address.error());
  header->word0 |= *address;
  return header;
}

ExchangeResult<HostPacketHeader> tile_to_host_packet(std::uint16_t physical_tile,
                                                     std::uint32_t host_offset,
                                                     std::uint32_t bytes) {
  // Differs from host_to_tile_packet only in its opcode pair and in having no receive address in
  // word0.
  return data_packet(physical_tile, host_offset, bytes, kTileToHostShort, kTileToHostLong);
}

ExchangeResult<HostPacketHeader> zero_byte_read_packet(std::uint16_t physical_tile,
                                                       std::uint32_t dummy_tile_address) {
  // Builds a header with no length: word1 holds only the route bit, and word0 always uses the
  // short host-to-tile opcode plus the dummy address in 32-byte units.
  if (auto valid = validate_host_tile(physical_tile); !valid) return std::unexpected(valid.error());
  const auto address = exchange_address(dummy_tile_address);
  if (!address) return std::unexpected(address.error());
  return HostPacketHeader{
      .word0 = host_route_word0(physical_tile) | kHostToTileShort | *address,
      .word1 = host_route_word1(physical_tile),
  };
}

}  // namespace qel_exchange
