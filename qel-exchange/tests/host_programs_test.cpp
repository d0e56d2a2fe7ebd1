#include "qel_exchange/host_programs.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "qel_exchange/topology.hpp"

namespace qel_exchange {
namespace {

constexpr const char* kHostPacketMessage = "host exchange address or length is not encodable";
constexpr std::uint32_t kReturn = 0x43a00000;
constexpr std::uint32_t kCloseSync = 0x41800000;

template <typename T>
std::string failure(const std::expected<T, ExchangeError>& result) {
  return result ? std::string("succeeded") : result.error().message();
}

TEST(HostPrograms, RequestProgramSendsTheTargetBitmap) {
  struct Case {
    std::uint16_t target;
    std::uint32_t first;
    std::uint32_t second;
  };
  const Case cases[] = {
      {1409, 0, 0x100000},  // row 22, lane 0: index 44
      {2, 2, 0},            // row 0, lane 1: index 1
      {0, 1, 0},
      {11 * 64 + 3, 0x800000, 0},    // index 23, the last bit of the first word
      {12 * 64, 0, 1},               // index 24, the first bit of the second word
      {27 * 64 + 2, 0, 0x80000000},  // index 55, the last bit there is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto program = assemble_host_xreq_program(c.target, 0x50000);
    ASSERT_TRUE(program.has_value()) << program.error().message();
    EXPECT_EQ(program->instructions, (std::vector<std::uint32_t>{0x782a0003, kReturn}));
    EXPECT_EQ(program->packet_words, (std::vector<std::uint32_t>{c.first, c.second}));
  }
}

// Each request tile must be able to name every target of its group by a bit of its own.
TEST(HostPrograms, EveryK730TargetHasItsOwnRequestBit) {
  const Topology topology = Topology::k730();
  std::map<std::uint16_t, std::set<std::uint64_t>> bits_of_request_tile;
  for (const std::uint16_t target : topology.logical_to_physical) {
    SCOPED_TRACE(target);
    const auto hierarchy = host_hierarchy(target);
    const auto program = assemble_host_xreq_program(target, 0x50000);
    ASSERT_TRUE(hierarchy.has_value() && program.has_value());
    const std::uint64_t bitmap =
        std::uint64_t{program->packet_words[1]} << 24 | program->packet_words[0];
    EXPECT_EQ(std::popcount(bitmap), 1);
    EXPECT_TRUE(bits_of_request_tile[hierarchy->xreq_physical_tile].insert(bitmap).second);
  }
  EXPECT_EQ(bits_of_request_tile.size(), 32u);
}

TEST(HostPrograms, RequestProgramErrors) {
  EXPECT_EQ(failure(assemble_host_xreq_program(4096, 0x50000)), kHostPacketMessage);
  EXPECT_EQ(failure(assemble_host_xreq_program(1, 0x50004)), kHostPacketMessage);
  // Rows from 28 on have no bit in the two bitmap words.
  EXPECT_EQ(failure(assemble_host_xreq_program(28 * 64, 0x50000)), kHostPacketMessage);
  EXPECT_EQ(failure(assemble_host_xreq_program(4095, 0x50000)), kHostPacketMessage);
  EXPECT_EQ(failure(assemble_host_xreq_program(1, 0x100000)),
            "exchange schedule is not encodable: send instruction operand");
  // The tile is checked before the packet address is encoded.
  EXPECT_EQ(failure(assemble_host_xreq_program(4096, 0x100000)), kHostPacketMessage);
}

TEST(HostPrograms, HostToTileTargetProgramSendsEveryHeader) {
  // Three packets: 32 bytes to reach 64-byte alignment, 1024, and the 32 left.
  const auto program = assemble_host_to_tile_target_program(1409, 0x50000, 0x20, 1088, 0x50000);
  ASSERT_TRUE(program.has_value()) << program.error().message();
  EXPECT_EQ(program->instructions,
            (std::vector<std::uint32_t>{0x19800110,              // setzi $m8, 272 words
                                        0x438080a6,              // put $c166, $m8
                                        0x782a0003,              // the first header from 0x50000
                                        0x70200003, 0x70200003,  // the next two headers
                                        kCloseSync, kReturn}));
  // Only the last header keeps bits 26-27 of word0.
  EXPECT_EQ(program->packet_words,
            (std::vector<std::uint32_t>{0xc2c08200, 0x80000088, 0xe2c08201, 0x80000010, 0xcec08221,
                                        0x80001108}));

  const auto single = assemble_host_to_tile_target_program(2, 0x50020, 0, 16, 0x50008);
  ASSERT_TRUE(single.has_value()) << single.error().message();
  EXPECT_EQ(single->instructions,
            (std::vector<std::uint32_t>{0x19800004, 0x438080a6, 0x782a0013, kCloseSync, kReturn}));
  EXPECT_EQ(single->packet_words, (std::vector<std::uint32_t>{0xcc010201, 0x4}));
}

TEST(HostPrograms, TileToHostTargetProgramSendsHeadersDataAndClose) {
  const auto program =
      assemble_tile_to_host_target_program(1409, 0x60000, 0x1000, 320, 0x50008, 0x50160);
  ASSERT_TRUE(program.has_value()) << program.error().message();
  EXPECT_EQ(program->packet_words,
            (std::vector<std::uint32_t>{0xa2c08000, 0x80000404,     // 256 bytes at 0x1000
                                        0xa2c08000, 0x80000441,     // 64 bytes at 0x1100
                                        0xcec0820b, 0x80000000}));  // zero-byte read of 0x50160
  EXPECT_EQ(program->instructions,
            (std::vector<std::uint32_t>{0x19800001, 0x438080a6, 0x782a0013,
                                        0x7fec0003,              // header at 0x50008, 64 words
                                        0x782a0023, 0x79ec0203,  // header at 0x50010, 16 words
                                        0x40a00001,              // delay 1
                                        0x782a0033,              // close packet at 0x50018
                                        kCloseSync, kReturn}));
}

TEST(HostPrograms, TargetProgramErrors) {
  struct Case {
    const char* name;
    std::expected<TileToHostProgram, ExchangeError> program;
    const char* message;
  };
  const Case cases[] = {
      {"to tile of no bytes", assemble_host_to_tile_target_program(1, 0x50000, 0, 0, 0x50000),
       kHostPacketMessage},
      {"to tile packet address misaligned",
       assemble_host_to_tile_target_program(1, 0x50000, 0, 64, 0x50004), kHostPacketMessage},
      {"to tile packet address beyond a send",
       assemble_host_to_tile_target_program(1, 0x50000, 0, 64, 0x100000),
       "exchange schedule is not encodable: send instruction operand"},
      // The transfer is chunked before the packet address is looked at.
      {"to tile of no bytes before the packet address",
       assemble_host_to_tile_target_program(1, 0x50000, 0, 0, 0x100000), kHostPacketMessage},
      {"to host of no bytes before the packet address",
       assemble_tile_to_host_target_program(1, 0x60000, 0, 0, 0x100000, 0x50160),
       kHostPacketMessage},
      {"to host of a tile above 4095",
       assemble_tile_to_host_target_program(4096, 0x60000, 0, 64, 0x50000, 0x50160),
       kHostPacketMessage},
      {"to host packet address misaligned",
       assemble_tile_to_host_target_program(1, 0x60000, 0, 64, 0x5000c, 0x50160),
       kHostPacketMessage},
      {"to host command address outside the window",
       assemble_tile_to_host_target_program(1, 0x60000, 0, 64, 0x50000, 0x60000),
       kHostPacketMessage},
      {"to host close address overflows",
       assemble_tile_to_host_target_program(1, 0x60000, 0, 64, 0xfffffff8, 0x50160),
       kHostPacketMessage},
      {"to host data beyond a send",
       assemble_tile_to_host_target_program(1, 0x100000, 0, 64, 0x50000, 0x50160),
       "exchange schedule is not encodable: send instruction operand"},
      // The closing packet is made before any send is encoded.
      {"to host command address before the data send",
       assemble_tile_to_host_target_program(1, 0x100000, 0, 64, 0x50000, 0x60000),
       kHostPacketMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(c.program), c.message);
  }
}

TEST(HostPrograms, TargetInstructionsNeedChunksAndAnAlignedPacketAddress) {
  const auto chunks = plan_tile_to_host(1, 0x60000, 0, 8);
  ASSERT_TRUE(chunks.has_value());
  EXPECT_EQ(failure(tile_to_host_target_instructions({}, 0x50000, 0x50008)), kHostPacketMessage);
  EXPECT_EQ(failure(tile_to_host_target_instructions(*chunks, 0x50004, 0x50008)),
            kHostPacketMessage);
  // A chunk without data has no send that could carry it.
  const HostTransferChunk empty{
      .tile_address = 0x60000, .host_offset = 0, .bytes = 0, .header = {}};
  EXPECT_EQ(failure(tile_to_host_target_instructions({&empty, 1}, 0x50000, 0x50008)),
            kHostPacketMessage);
  const auto instructions = tile_to_host_target_instructions(*chunks, 0x50000, 0x50008);
  ASSERT_TRUE(instructions.has_value());
  EXPECT_EQ(*instructions,
            (std::vector<std::uint32_t>{0x19800001, 0x438080a6, 0x782a0003, 0x782c0003, 0x40a00001,
                                        0x782a0013, kCloseSync, kReturn}));
}

}  // namespace
}  // namespace qel_exchange
