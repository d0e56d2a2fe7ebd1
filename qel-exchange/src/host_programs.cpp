// Request-tile and target-tile programs of one host transfer, with the packet words they send.
#include "qel_exchange/host_programs.hpp"

#include <cstdint>
#include <limits>
#include <utility>

#include "host_common.hpp"
#include "qel_exchange/host_packets.hpp"
#include "qel_exchange/words.hpp"

namespace qel_exchange {
namespace {

using host_detail::host_packet_error;
using host_detail::kHeaderWordsMinusOne;
using host_detail::kHostDirection;
using host_detail::kPacketRegister;
using host_detail::send_header;

// The special number written by the put that follows the packet register's setzi in both target
// programs.
constexpr std::uint8_t kHostCountSpecial = 166;
// Bits 26-27 of a host-to-tile word0 end a transfer; only its last header keeps them.
constexpr std::uint32_t kNotLastPacketMask = 0xf3ffffff;
// The request bitmap has 24 bits in its first word and 32 in its second.
constexpr std::uint32_t kFirstBitmapBits = 24;
// Bitmap indexes 0-23 go in the first word and 24-55 in the second, so 55 is the last accepted
// index.
constexpr std::uint32_t kLastBitmapIndex = kFirstBitmapBits + 31;
// The largest 32-bit address; header and close addresses are summed in 64 bits and compared with
// it.
constexpr std::uint64_t kMaxAddress = std::numeric_limits<std::uint32_t>::max();

// Headers are sent as aligned pairs of words.
ExchangeResult<void> check_packet_address(std::uint32_t packet_address) {
  // An unaligned packet area is rejected before any instruction is built.
  if (packet_address % 8 != 0) return host_packet_error();
  return {};
}

}  // namespace

// Builds the request tile's program: one header send from packet_address followed by return, with
// a two-word bitmap that names the target as its packet data.
ExchangeResult<TileToHostProgram> assemble_host_xreq_program(std::uint16_t target_physical_tile,
                                                             std::uint32_t packet_address) {
  if (auto valid = validate_host_tile(target_physical_tile); !valid) {
    return std::unexpected(valid.error());
  }
  if (auto aligned = check_packet_address(packet_address); !aligned) {
    return std::unexpected(aligned.error());
  }
  // The index is twice the row (tile >> 6) plus bit 1 of the tile. Tile 70 is row 1, lane 1, index
  // 3, so bitmap[0] = 8; tile 1600 is row 25, lane 0, index 50, so bitmap[1] = 1 << 26.
  const std::uint32_t row = target_physical_tile >> 6;
  const std::uint32_t lane = (target_physical_tile >> 1) & 1;
  const std::uint32_t bitmap_index = row * 2 + lane;
  // Rows beyond 27 have no bit; shifting past the second word would name some other tile.
  if (bitmap_index > kLastBitmapIndex) return host_packet_error();
  std::vector<std::uint32_t> bitmap{0, 0};
  if (bitmap_index < kFirstBitmapBits) {
    bitmap[0] = std::uint32_t{1} << bitmap_index;
  } else {
    bitmap[1] = std::uint32_t{1} << (bitmap_index - kFirstBitmapBits);
  }
  const auto send = send_header(packet_address);
  if (!send) return std::unexpected(send.error());
  return TileToHostProgram{.instructions = {*send, kReturnWord}, .packet_words = std::move(bitmap)};
}

ExchangeResult<TileToHostProgram> assemble_host_to_tile_target_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t packet_address) {
  // Chunking runs first, so chunk and header errors are reported before an unaligned packet
  // address.
  const auto chunks = plan_host_to_tile(physical_tile, tile_address, host_offset, bytes);
  if (!chunks) return std::unexpected(chunks.error());
  if (auto aligned = check_packet_address(packet_address); !aligned) {
    return std::unexpected(aligned.error());
  }
  // The receive window keeps transfers far below this; the word count must not be truncated.
  if (!format::kSetzi.immediate.fits(bytes / 4)) return host_packet_error();
  const auto first_send = send_header(packet_address);
  if (!first_send) return std::unexpected(first_send.error());

  TileToHostProgram program;
  // The packet register is set to the whole transfer's word count (2048 bytes give 512). A put to
  // special 166 and the first header send from packet_address follow.
  program.instructions = {setzi_m(kPacketRegister, bytes / 4),
                          put_special_from_m8(kHostCountSpecial), *first_send};
  // Each further chunk adds one send_off of the header words. A 2048-byte transfer at offset 0
  // yields two 1024-byte chunks and so one send_off.
  for (std::size_t i = 1; i < chunks->size(); ++i) {
    program.instructions.push_back(send_off(kHeaderWordsMinusOne, kHostDirection, 0));
  }
  program.instructions.push_back(kHostTargetCloseWord);
  program.instructions.push_back(kReturnWord);

  // Headers are stored as word0/word1 pairs in chunk order, two words for each send above.
  for (std::size_t i = 0; i < chunks->size(); ++i) {
    const HostPacketHeader& header = (*chunks)[i].header;
    const bool last = i + 1 == chunks->size();
    program.packet_words.push_back(last ? header.word0 : header.word0 & kNotLastPacketMask);
    program.packet_words.push_back(header.word1);
  }
  return program;
}

ExchangeResult<TileToHostProgram> assemble_tile_to_host_target_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t packet_address, std::uint32_t command_address) {
  // Chunks here are at most 256 bytes, and their tile address need only be 4-aligned.
  const auto chunks = plan_tile_to_host(physical_tile, tile_address, host_offset, bytes);
  if (!chunks) return std::unexpected(chunks.error());
  if (auto aligned = check_packet_address(packet_address); !aligned) {
    return std::unexpected(aligned.error());
  }

  TileToHostProgram program;
  for (const HostTransferChunk& chunk : *chunks) {
    program.packet_words.push_back(chunk.header.word0);
    program.packet_words.push_back(chunk.header.word1);
  }
  // Wide: a packet area at the top of the address space must not wrap the close address to 0.
  const std::uint64_t close_address =
      std::uint64_t{packet_address} + 4 * std::uint64_t{program.packet_words.size()};
  if (close_address > kMaxAddress) return host_packet_error();
  // The close is a zero-byte read naming command_address, so command_address must be 32-aligned
  // inside the host receive window.
  const auto close = zero_byte_read_packet(physical_tile, command_address);
  if (!close) return std::unexpected(close.error());
  program.packet_words.push_back(close->word0);
  program.packet_words.push_back(close->word1);

  // Instructions are built last so that they can name the close address just computed.
  auto instructions = tile_to_host_target_instructions(*chunks, packet_address,
                                                       static_cast<std::uint32_t>(close_address));
  if (!instructions) return std::unexpected(instructions.error());
  program.instructions = std::move(*instructions);
  return program;
}

ExchangeResult<std::vector<std::uint32_t>> tile_to_host_target_instructions(
    std::span<const HostTransferChunk> chunks, std::uint32_t packet_address,
    std::uint32_t close_address) {
  // At least one chunk is required.
  if (chunks.empty()) return host_packet_error();
  if (auto aligned = check_packet_address(packet_address); !aligned) {
    return std::unexpected(aligned.error());
  }
  // The packet register is set to 1 here, not to the word count as in the host-to-tile program.
  std::vector<std::uint32_t> instructions{setzi_m(kPacketRegister, 1),
                                          put_special_from_m8(kHostCountSpecial)};
  std::uint64_t header_address = packet_address;
  for (const HostTransferChunk& chunk : chunks) {
    // Each chunk needs at least one word because the send count is stored minus one. Header
    // addresses advance by 8, one header pair per chunk.
    if (header_address > kMaxAddress || chunk.bytes < 4) return host_packet_error();
    const auto header = send_header(static_cast<std::uint32_t>(header_address));
    if (!header) return std::unexpected(header.error());
    // A 256-byte chunk at tile address 0x400 becomes a send of 64 words (count 63) from word
    // 0x100.
    const auto data = encode_send(chunk.bytes / 4 - 1, kHostDirection, chunk.tile_address / 4);
    if (!data) return std::unexpected(data.error());
    instructions.push_back(*header);
    instructions.push_back(*data);
    header_address += 8;
  }
  const auto close = send_header(close_address);
  if (!close) return std::unexpected(close.error());
  // After the last data send, one delay word precedes the close header, which is followed by the
  // close word and return.
  instructions.push_back(delay(1));
  instructions.push_back(*close);
  instructions.push_back(kHostTargetCloseWord);
  instructions.push_back(kReturnWord);
  return instructions;
}

}  // namespace qel_exchange
