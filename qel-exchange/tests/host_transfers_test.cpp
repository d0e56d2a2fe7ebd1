/*
 * Tests how plan_host_to_tile and plan_tile_to_host split one transfer into chunks that a single
 * packet can carry. Chunks stop at 4096-byte host page boundaries and at the largest packet of
 * each direction: 1024 bytes to a tile, 256 to the host. Short packets are used until the host
 * offset is 64-byte aligned and for any tail under 64. Each chunk moves the tile address and host
 * offset on by its byte count and carries the header its packet function builds.
 */
#include "qel_exchange/host_transfers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qel_exchange {
namespace {

constexpr const char* kHostPacketMessage = "host exchange address or length is not encodable";

// A chunk without its header, so the tables can state positions and lengths while the headers are
// checked against the packet functions.
struct Piece {
  std::uint32_t tile_address;
  std::uint32_t host_offset;
  std::uint32_t bytes;
  friend bool operator==(const Piece&, const Piece&) = default;
};

// Lets gtest print a Piece as (tile, host, bytes), with both addresses in hex, when a comparison
// fails.
void PrintTo(const Piece& p, std::ostream* os) {
  *os << std::hex << "(0x" << p.tile_address << ", 0x" << p.host_offset << ", " << std::dec
      << p.bytes << ")";
}

std::vector<Piece> pieces(const std::vector<HostTransferChunk>& chunks) {
  std::vector<Piece> out;
  for (const HostTransferChunk& c : chunks) out.push_back({c.tile_address, c.host_offset, c.bytes});
  return out;
}

// Builds count equal pieces, each starting where the previous one ended on both sides. For
// example, repeated(0x50000, 0x24, 32, 2) gives (0x50000, 0x24, 32) and (0x50020, 0x44, 32).
std::vector<Piece> repeated(std::uint32_t tile_address, std::uint32_t host_offset,
                            std::uint32_t bytes, int count) {
  std::vector<Piece> out;
  for (int i = 0; i < count; ++i) {
    out.push_back({tile_address, host_offset, bytes});
    tile_address += bytes;
    host_offset += bytes;
  }
  return out;
}

std::vector<Piece> operator+(std::vector<Piece> a, const std::vector<Piece>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(HostTransfers, ChunksStopAtPagesAlignmentAndLongMaximum) {
  struct Case {
    const char* name;
    bool to_tile;
    std::uint32_t tile_address;
    std::uint32_t host_offset;
    std::uint32_t bytes;
    std::vector<Piece> expected;
  };
  // First case: 16 bytes reach page 0x1000, two 256-byte packets follow, 64 is the largest
  // multiple of 64 in the 72 left, and 8 remain. From offset 0x24 to a tile, the tile side moves
  // in 32-byte units, so the host offset stays at 0x24 + 32k and is never aligned. The transfer
  // therefore goes as eight 32-byte short packets, and the last 44 bytes fit one short packet.
  const Case cases[] = {
      {"to host across a page boundary",
       false,
       0x60000,
       0xff0,
       600,
       {{0x60000, 0xff0, 16},
        {0x60010, 0x1000, 256},
        {0x60110, 0x1100, 256},
        {0x60210, 0x1200, 64},
        {0x60250, 0x1240, 8}}},
      {"to tile from an offset of 64k + 32",
       true,
       0x50000,
       0x20,
       2048,
       {{0x50000, 0x20, 32}, {0x50020, 0x40, 1024}, {0x50420, 0x440, 960}, {0x507e0, 0x800, 32}}},
      {"to tile from an offset never 64-aligned", true, 0x50000, 0x24, 300,
       repeated(0x50000, 0x24, 32, 8) + std::vector<Piece>{{0x50100, 0x124, 44}}},
      {"to host misaligned, then one page remainder",
       false,
       0x60004,
       0xfe4,
       256,
       {{0x60004, 0xfe4, 28}, {0x60020, 0x1000, 192}, {0x600e0, 0x10c0, 36}}},
      {"to tile exactly one page", true, 0x50000, 0x3000, 4096, repeated(0x50000, 0x3000, 1024, 4)},
      {"to host a single short packet", false, 0x4c000, 0, 4, {{0x4c000, 0, 4}}},
      // Up to 60 bytes fit one short packet even from a misaligned offset; 64 do not.
      {"to host 60 misaligned bytes", false, 0x60000, 0x4, 60, {{0x60000, 0x4, 60}}},
      {"to host 64 misaligned bytes", false, 0x60000, 0x4, 64, repeated(0x60000, 0x4, 32, 2)},
      {"to host a whole page in 256-byte packets", false, 0x60000, 0, 4096,
       repeated(0x60000, 0, 256, 16)},
      {"to tile up to the end of the receive window",
       true,
       0x53c00,
       0x400,
       1024,
       {{0x53c00, 0x400, 1024}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Tile 1409 is used throughout, so only the addresses and lengths vary between cases.
    const auto chunks = c.to_tile ? plan_host_to_tile(1409, c.tile_address, c.host_offset, c.bytes)
                                  : plan_tile_to_host(1409, c.tile_address, c.host_offset, c.bytes);
    ASSERT_TRUE(chunks.has_value()) << chunks.error().message();
    EXPECT_EQ(pieces(*chunks), c.expected);
    // Each stored header must equal a fresh call on the chunk's own fields; only the host-to-tile
    // header takes the tile address.
    for (const HostTransferChunk& chunk : *chunks) {
      const auto header =
          c.to_tile ? host_to_tile_packet(1409, chunk.tile_address, chunk.host_offset, chunk.bytes)
                    : tile_to_host_packet(1409, chunk.host_offset, chunk.bytes);
      EXPECT_EQ(chunk.header, header);
    }
  }
}

TEST(HostTransfers, RejectsWhatNoPacketCanCarry) {
  struct Case {
    const char* name;
    std::expected<std::vector<HostTransferChunk>, ExchangeError> chunks;
  };
  // Rejections cover zero or partial-word lengths and tile addresses off 32-byte units to a tile
  // or off 4 bytes to the host. Also rejected are tiles above 4095 and ends past 0x54000, for
  // example 0x53c00 + 2048. The last two cases fail because a tile address or host offset plus the
  // length would wrap past 32 bits.
  const Case cases[] = {
      {"to tile of no bytes", plan_host_to_tile(1, 0x50000, 0, 0)},
      {"to tile of a partial word", plan_host_to_tile(1, 0x50000, 0, 6)},
      {"to tile address not in 32-byte units", plan_host_to_tile(1, 0x50004, 0, 4)},
      {"to tile host offset misaligned", plan_host_to_tile(1, 0x50000, 2, 4)},
      {"to tile of a tile above 4095", plan_host_to_tile(4096, 0x50000, 0, 4)},
      {"to tile beyond the receive window", plan_host_to_tile(1, 0x53c00, 0, 2048)},
      // The first 12 bytes fill the host page; the next packet would start at 0x5000c.
      {"to tile page remainder leaves the tile misaligned",
       plan_host_to_tile(1, 0x50000, 0xff4, 100)},
      {"to tile host offset beyond the short word", plan_host_to_tile(1, 0x50000, 0x40000000, 8)},
      {"to host of no bytes", plan_tile_to_host(1, 0x60000, 0, 0)},
      {"to host of a partial word", plan_tile_to_host(1, 0x60000, 0, 2)},
      {"to host tile address misaligned", plan_tile_to_host(1, 0x60002, 0, 4)},
      {"to host host offset misaligned", plan_tile_to_host(1, 0x60000, 1, 4)},
      {"to host of a tile above 4095", plan_tile_to_host(4096, 0x60000, 0, 4)},
      {"to host tile address overflows", plan_tile_to_host(1, 0xfffffff0, 0, 64)},
      {"to host host offset overflows", plan_tile_to_host(1, 0x60000, 0xffffffc0, 128)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Asserting first stops the case before error() is read from a value.
    ASSERT_FALSE(c.chunks.has_value());
    EXPECT_EQ(c.chunks.error().message(), kHostPacketMessage);
  }
}

}  // namespace
}  // namespace qel_exchange
