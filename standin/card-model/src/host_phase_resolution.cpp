// Host phase resolution: parse each tile's host stream, check the grants and read counts, move
// the data.
#include "host_phase_resolution.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#include "host_mode.hpp"
#include "qel_support/tile_memory_map.hpp"
#include "sync_roles.hpp"

namespace qel_standin::card {
namespace {

namespace tm = qel_support::tile_memory;

constexpr std::uint32_t kRequestGroupMask = 0x3d;
constexpr std::uint32_t kHeaderBit = 1u << 31;
constexpr std::uint32_t kReadBit = 1u << 30;
constexpr std::uint32_t kLongBit = 1u << 29;
// Bits that no header field uses; they must be zero. A write (tile to host) has no exchange
// address either, and a zero-byte read carries neither host address nor length; a request
// bitmap's first word holds only its 24 grant bits.
constexpr std::uint32_t kReservedBits = (1u << 28) | (0x1fu << 10);
constexpr std::uint32_t kExchangeAddressBits = 0x1ff;
constexpr std::uint32_t kAddressLengthBits = 0x7fffffff;
constexpr std::uint32_t kBitmapReservedBits = 0x7f000000;
constexpr std::uint32_t kLastPacketBits = (1u << 26) | (1u << 27);
constexpr std::uint32_t kReadRequestBit = 1u << 9;
constexpr std::uint32_t kReceiveUnitBytes = 32;
constexpr std::uint32_t kBitmapFirstWordBits = 24;
constexpr std::uint32_t kBitmapBits = 56;

struct Packet {
  bool read = false;
  std::uint32_t host_offset = 0;
  std::uint32_t bytes = 0;
  std::uint32_t tile_address = 0;  // reads
  std::size_t data = 0;            // writes: index of the first data word in the stream
};

struct Stream {
  TileState* tile = nullptr;
  std::vector<Packet> packets;
  std::uint32_t words_read = 0;  // data words the host reads into the tile
  std::uint32_t zero_reads = 0;
  bool sent_bitmap = false;
  std::optional<FaultCode> fault;
  std::optional<std::uint32_t> fault_at;  // the word at fault, when it is not the tile's pc
};

// The word that claimed the role a program's syncs were made for: its entry sync.
std::uint32_t entry_of(const TileState& tile) {
  return tile.host_syncs.count != 0 ? tile.host_syncs.at[0] : tile.pc;
}

// The attached buffers laid end to end.
class HostSpace {
 public:
  explicit HostSpace(std::span<const std::span<std::uint8_t>> buffers) : buffers_(buffers) {}

  // The bytes [offset, offset + size) when they lie inside one buffer.
  [[nodiscard]] std::optional<std::span<std::uint8_t>> find(std::uint64_t offset,
                                                            std::uint64_t size) const {
    std::uint64_t base = 0;
    for (const std::span<std::uint8_t> buffer : buffers_) {
      if (offset >= base && offset - base <= buffer.size() &&
          buffer.size() - (offset - base) >= size && (size > 0 || offset - base < buffer.size())) {
        return buffer.subspan(offset - base, size);
      }
      base += buffer.size();
    }
    return std::nullopt;
  }

 private:
  std::span<const std::span<std::uint8_t>> buffers_;
};

// The tile a bitmap bit grants: row j >> 1 and lane j & 1 of the request tile's block.
std::uint32_t granted_tile(std::uint32_t request, std::uint32_t bit) {
  return request | (bit & 1) << 1 | (bit >> 1) << 6;
}

// Reads one tile's stream into packets and grants; the first misformed unit faults the tile.
void parse(Stream& stream, const HostSpace& host,
           std::unordered_map<std::uint32_t, std::uint32_t>& grants) {
  const TileState& tile = *stream.tile;
  const std::vector<std::uint32_t>& words = tile.host_stream;
  const std::uint32_t physical = tile.physical;
  auto fail = [&](FaultCode code) { stream.fault = code; };
  bool last_seen = false;
  std::size_t i = 0;
  while (i < words.size()) {
    if (last_seen || words.size() - i < 2) return fail(FaultCode::InvalidExchangeConfiguration);
    const std::uint32_t w0 = words[i];
    const std::uint32_t w1 = words[i + 1];
    i += 2;
    if ((w0 & kHeaderBit) == 0) {
      if ((physical & kRequestGroupMask) != physical || (w0 & kBitmapReservedBits) != 0) {
        return fail(FaultCode::InvalidExchangeConfiguration);
      }
      stream.sent_bitmap = true;
      for (std::uint32_t bit = 0; bit < kBitmapBits; ++bit) {
        const std::uint32_t word = bit < kBitmapFirstWordBits ? w0 : w1;
        const std::uint32_t shift = bit < kBitmapFirstWordBits ? bit : bit - kBitmapFirstWordBits;
        if ((word >> shift & 1) != 0) grants.emplace(granted_tile(physical, bit), physical);
      }
      continue;
    }
    const bool names_sender = ((w0 >> 15) & 0x7ff) == physical && (w1 >> 31) == (physical & 1);
    const std::uint32_t last = w0 & kLastPacketBits;
    const bool read = (w0 & kReadBit) != 0;
    if (!names_sender || (w0 & kReservedBits) != 0 || (last != 0 && last != kLastPacketBits) ||
        read != ((w0 & kReadRequestBit) != 0)) {
      return fail(FaultCode::InvalidExchangeConfiguration);
    }
    last_seen = last != 0;
    const bool long_packet = (w0 & kLongBit) != 0;
    const std::uint32_t code = w1 & 15;
    Packet packet{.read = read,
                  .host_offset = ((w1 & 0x7fffffff) >> 4) << (long_packet ? 6 : 2),
                  .bytes = long_packet ? 64 * (code != 0 ? code : 16) : 4 * code};
    if (!read && (w0 & kExchangeAddressBits) != 0) {
      return fail(FaultCode::InvalidExchangeConfiguration);
    }
    if (read && packet.bytes == 0) {
      if ((w1 & kAddressLengthBits) != 0) return fail(FaultCode::InvalidExchangeConfiguration);
      ++stream.zero_reads;
      continue;
    }
    if (read) {
      packet.tile_address = tm::kHostReceiveWindowBegin + kReceiveUnitBytes * (w0 & 0x1ff);
      if (packet.tile_address + packet.bytes > tm::kHostReceiveWindowEnd) {
        return fail(FaultCode::InvalidExchangeConfiguration);
      }
      stream.words_read += packet.bytes / 4;
    } else {
      if (words.size() - i < packet.bytes / 4) return fail(FaultCode::InvalidExchangeConfiguration);
      packet.data = i;
      i += packet.bytes / 4;
    }
    if (!host.find(packet.host_offset, packet.bytes)) return fail(FaultCode::ExchangeError);
    stream.packets.push_back(packet);
  }
  if (!stream.packets.empty() && !last_seen) fail(FaultCode::InvalidExchangeConfiguration);
}

void move_data(const Stream& stream, const HostSpace& host) {
  TileState& tile = *stream.tile;
  for (const Packet& packet : stream.packets) {
    const std::span<std::uint8_t> bytes = *host.find(packet.host_offset, packet.bytes);
    if (packet.read) {
      // Inside the receive window, which lies in tile memory.
      (void)tile.memory.write(packet.tile_address, bytes);
      tile.host_delivered.emplace_back(packet.tile_address, packet.tile_address + packet.bytes);
    } else {
      std::memcpy(bytes.data(), tile.host_stream.data() + packet.data, bytes.size());
    }
  }
}

}  // namespace

void resolve_host_phase(std::span<TileState* const> tiles,
                        std::span<const std::span<std::uint8_t>> host_buffers,
                        const std::function<TileState*(std::uint32_t)>& tile_at,
                        const std::function<void()>& reading_host) {
  const HostSpace host(host_buffers);
  std::unordered_map<std::uint32_t, std::uint32_t> grants;  // granted tile -> request tile
  std::vector<Stream> streams;
  for (TileState* tile : tiles) {
    if (tile->host_stream.empty()) {
      // Its program stood aside, or else it took part and sent nothing: faulted at its entry.
      if (tile->host_syncs.count != 0) {
        tile->raise(FaultCode::InvalidExchangeConfiguration, entry_of(*tile));
      }
      continue;
    }
    streams.emplace_back().tile = tile;
    parse(streams.back(), host, grants);
  }
  // A program made its syncs for the role its stream shows, or its entry is at fault.
  for (Stream& stream : streams) {
    if (stream.fault) continue;
    const HostRole shown =
        host_role_shown(stream.sent_bitmap, !stream.packets.empty() || stream.zero_reads != 0);
    if (host_role_made(stream.tile->host_syncs) != shown) {
      stream.fault = FaultCode::InvalidExchangeConfiguration;
      stream.fault_at = entry_of(*stream.tile);
    }
  }

  std::unordered_map<std::uint32_t, bool> grant_used;
  for (Stream& stream : streams) {
    const std::uint32_t physical = stream.tile->physical;
    if (stream.fault) {
      // Its fault names it already; whatever it was granted is not unused on top.
      grant_used[physical] = true;
      continue;
    }
    if (stream.packets.empty() && stream.zero_reads == 0) continue;
    const auto grant = grants.find(physical);
    if (grant == grants.end() || grant->second != (physical & kRequestGroupMask)) {
      stream.fault = FaultCode::InvalidExchangeConfiguration;
      continue;
    }
    grant_used[physical] = true;
    if (stream.tile->control[kHostReadCountControl] != stream.words_read + stream.zero_reads) {
      stream.fault = FaultCode::InvalidExchangeConfiguration;
    }
  }
  // A grant no packet used faults the granted tile, or the request tile when the granted one
  // is not on the card.
  for (const auto& [granted, request] : grants) {
    if (grant_used.contains(granted)) continue;
    TileState* named = tile_at(granted);
    if (named == nullptr) named = tile_at(request);
    if (named != nullptr && !named->fault) {
      named->raise(FaultCode::InvalidExchangeConfiguration, named->pc);
    }
  }

  if (reading_host && std::ranges::any_of(streams, [](const Stream& stream) {
        return !stream.fault && !stream.tile->fault &&
               std::ranges::any_of(stream.packets, &Packet::read);
      })) {
    reading_host();
  }
  for (Stream& stream : streams) {
    TileState& tile = *stream.tile;
    if (stream.fault) {
      if (!tile.fault) tile.raise(*stream.fault, stream.fault_at.value_or(tile.pc));
      continue;
    }
    if (!tile.fault) move_data(stream, host);
  }
  for (TileState* tile : tiles) {
    tile->host_stream.clear();
    tile->host_syncs = {};
  }
}

}  // namespace qel_standin::card
