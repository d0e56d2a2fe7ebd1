/*
 * Tests the host packet helpers. They map a target tile to its request tile and multiplexer, and
 * choose the packet size that an offset and a length allow. They also pack offset and length into
 * an address-length word and build two-word headers for host-to-tile, tile-to-host and zero-byte
 * read packets. Tiles 0 to 4095 are accepted. Every rejection carries the same text,
 * kHostPacketMessage, which is all the error checks compare.
 */
#include "qel_exchange/host_packets.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace qel_exchange {
namespace {

constexpr const char* kHostPacketMessage = "host exchange address or length is not encodable";

template <typename T>
std::string failure(const std::expected<T, ExchangeError>& result) {
  return result ? std::string("succeeded") : result.error().message();
}

TEST(HostPackets, RequestTileAndMultiplexerFollowTheBlock) {
  // Clearing the lane and row bits of 1409 leaves request tile 1, and the target keeps the tile it
  // was given.
  EXPECT_EQ(host_hierarchy(1409),
            (HostHierarchy{.xreq_physical_tile = 1, .target_physical_tile = 1409}));
  // Lane and row bits are cleared, block bits 0 and 2-5 kept.
  EXPECT_EQ(host_hierarchy(4095)->xreq_physical_tile, 0x3d);
  // 4095, which is 0xfff, keeps bits 0 and 2-5 and gives 0x3d. 0x7e, which is 0b1111110, loses
  // bits 1 and 6 and gives 0x3c.
  EXPECT_EQ(host_hierarchy(0x7e)->xreq_physical_tile, 0x3c);
  // The multiplexer is 0x600 plus the request tile: 1409 gives 0x600 + 1 = 1537, and 4095 gives
  // 0x600 + 0x3d = 1597.
  EXPECT_EQ(host_mux_for_tile(1409), 1537u);
  EXPECT_EQ(host_mux_for_tile(4095), 1597u);
  EXPECT_TRUE(validate_host_tile(4095).has_value());
  EXPECT_EQ(failure(validate_host_tile(4096)), kHostPacketMessage);
  EXPECT_EQ(failure(host_hierarchy(4096)), kHostPacketMessage);
  EXPECT_EQ(failure(host_mux_for_tile(0xffff)), kHostPacketMessage);
}

TEST(HostPackets, SizeFollowsLengthAndAlignment) {
  struct Case {
    std::uint32_t host_offset;
    std::uint32_t bytes;
    std::optional<HostPacketSize> size;
  };
  // Short packets carry 4 to 60 bytes in whole words from a 4-byte aligned offset. Long packets
  // carry 64 to 1024 bytes in multiples of 64 from a 64-byte aligned offset. Offset 4 with 64
  // bytes fails because that length needs a long packet, and a long packet cannot start at offset
  // 4.
  const Case cases[] = {
      {0, 60, HostPacketSize::Short},
      {4, 4, HostPacketSize::Short},
      {0x44, 32, HostPacketSize::Short},
      {0, 64, HostPacketSize::Long},
      {0, 1024, HostPacketSize::Long},
      {0x1040, 960, HostPacketSize::Long},
      {4, 64, std::nullopt},
      {0, 1088, std::nullopt},
      {2, 8, std::nullopt},
      {0, 0, std::nullopt},
      {0, 62, std::nullopt},
      {0, 96, std::nullopt},
      {32, 128, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.host_offset << " bytes " << c.bytes);
    const auto size = host_packet_size(c.host_offset, c.bytes);
    // A nullopt case expects the shared error text instead of a size.
    if (c.size) {
      EXPECT_EQ(size, *c.size);
    } else {
      EXPECT_EQ(failure(size), kHostPacketMessage);
    }
  }
}

TEST(HostPackets, AddressLengthWord) {
  struct Case {
    std::uint32_t host_offset;
    std::uint32_t bytes;
    HostPacketSize size;
    std::optional<std::uint32_t> word;
  };
  // The word is (offset / unit) << 4 | (units mod 16), with 4-byte units for short packets and
  // 64-byte units for long ones. For example, 0x1000 with 16 short bytes gives 0x400 << 4 | 4 =
  // 0x4004. Likewise, 0xffffffc0 with 64 long bytes gives 0x3ffffff0 | 1. A short offset of
  // 0x20000000 or more would set bit 31 and is refused.
  const Case cases[] = {
      // 1024 bytes are 16 long units: the 4-bit code holds 0.
      {0x1000, 1024, HostPacketSize::Long, 0x400},
      {0x1000, 64, HostPacketSize::Long, 0x401},
      {0x1000, 16, HostPacketSize::Short, 0x4004},
      {0x1ffffffc, 60, HostPacketSize::Short, 0x7fffffff},
      {0x20000000, 4, HostPacketSize::Short, std::nullopt},
      // In 32 bits this word wraps to 0x1 and would address host offset 0.
      {0x40000000, 4, HostPacketSize::Short, std::nullopt},
      {0xfffffffc, 4, HostPacketSize::Short, std::nullopt},
      // Long packets reach every 64-byte aligned offset.
      {0xffffffc0, 64, HostPacketSize::Long, 0x3ffffff1},
      // A packet of the other size would not be described by its word.
      {0, 32, HostPacketSize::Long, std::nullopt},
      {0, 64, HostPacketSize::Short, std::nullopt},
      {0x20, 64, HostPacketSize::Long, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << std::hex << "offset 0x" << c.host_offset << " bytes " << std::dec << c.bytes);
    // The size is passed in rather than derived, so the call also fails when the length or
    // alignment does not fit that size.
    const auto word = host_address_length(c.host_offset, c.bytes, c.size);
    if (c.word) {
      EXPECT_EQ(word, *c.word);
    } else {
      EXPECT_EQ(failure(word), kHostPacketMessage);
    }
  }
}

TEST(HostPackets, Headers) {
  // Bit 31 of word1 is set for tile 1409 and clear for 1408.
  EXPECT_EQ(host_route_word0(1409), 0x02c08000u);
  EXPECT_EQ(host_route_word1(1409), 0x80000000u);
  EXPECT_EQ(host_route_word1(1408), 0u);

  // Word1 of a header joins that bit with the address-length word: 0x80000000 | 0x400 for 1024
  // long bytes at 0x1000. Tile 2 with 8 bytes at 0x24 gives 9 << 4 | 2 = 0x92 and no route bit.
  EXPECT_EQ(host_to_tile_packet(1409, 0x50000, 0x1000, 1024),
            (HostPacketHeader{0xeec08200, 0x80000400}));
  EXPECT_EQ(host_to_tile_packet(2, 0x53fe0, 0x24, 8), (HostPacketHeader{0xcc0103ff, 0x92}));
  // 256 bytes at 0x1000 are 4 long units, giving 0x404. 4 bytes at 0x1004 make a short packet,
  // 0x401 << 4 | 1 = 0x4011.
  EXPECT_EQ(tile_to_host_packet(1409, 0x1000, 256), (HostPacketHeader{0xa2c08000, 0x80000404}));
  EXPECT_EQ(tile_to_host_packet(1409, 0x1004, 4), (HostPacketHeader{0x82c08000, 0x80004011}));
  EXPECT_EQ(zero_byte_read_packet(1409, 0x50160), (HostPacketHeader{0xcec0820b, 0x80000000}));
}

TEST(HostPackets, HeaderErrors) {
  struct Case {
    const char* name;
    std::expected<HostPacketHeader, ExchangeError> header;
  };
  // Tile addresses must be multiples of 32 inside a receive window that starts at 0x50000 and ends
  // before 0x54000. The zero-byte read keeps the same rules, so 0x50160 is accepted and 0x50164 is
  // not.
  const Case cases[] = {
      {"tile above 4095", host_to_tile_packet(4096, 0x50000, 0, 4)},
      {"below the receive window", host_to_tile_packet(1, 0x4ffe0, 0, 4)},
      {"end of the receive window", host_to_tile_packet(1409, 0x54000, 0x1000, 1024)},
      {"tile address not in 32-byte units", host_to_tile_packet(1409, 0x50010, 0x1000, 1024)},
      {"size of neither packet", host_to_tile_packet(1, 0x50000, 0, 1088)},
      {"host offset beyond the short word", host_to_tile_packet(1, 0x50000, 0x40000000, 4)},
      {"tile to host above 4095", tile_to_host_packet(4096, 0, 4)},
      {"tile to host misaligned long", tile_to_host_packet(1, 0x20, 64)},
      {"tile to host offset beyond the short word", tile_to_host_packet(1, 0x40000000, 4)},
      {"zero-byte read above 4095", zero_byte_read_packet(4096, 0x50160)},
      {"zero-byte read outside the window", zero_byte_read_packet(1, 0x54000)},
      {"zero-byte read misaligned", zero_byte_read_packet(1, 0x50164)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(c.header), kHostPacketMessage);
  }
}

}  // namespace
}  // namespace qel_exchange
