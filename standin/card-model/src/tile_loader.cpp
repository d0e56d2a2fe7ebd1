// The loader's batches, execute sentinel and initial mark as the card takes them from GS1.
#include "qel_standin/card/tile_loader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "qel_driver/card_interface.hpp"
#include "qel_support/bytes.hpp"
#include "qel_support/tile_memory_map.hpp"

namespace qel_standin::card {

namespace ci = qel_driver::card_interface;
namespace tm = qel_support::tile_memory;

namespace {

// Reads a little-endian 32-bit word at a byte offset; every descriptor and frame header field is
// read this way.
std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return qel_support::load_le<std::uint32_t>(bytes, offset);
}

// True for an empty span too, so an empty reserved area or an empty payload remainder passes.
bool all_bytes(std::span<const std::uint8_t> bytes, std::uint8_t value) {
  return std::ranges::all_of(bytes, [value](std::uint8_t b) { return b == value; });
}

// One descriptor-area slot: where its frames start in the transport buffer and how many frames
// follow, widened from the two 32-bit words that hold them.
struct Descriptor {
  std::size_t offset;
  std::size_t frames;
};

// Slot n's descriptor lies n descriptor sizes from the buffer start: the frame offset in its first
// word, the frame count in the next.
Descriptor descriptor_at(std::span<const std::uint8_t> transport, std::size_t slot) {
  return {u32_at(transport, ci::kTileDescriptorBytes * slot),
          u32_at(transport, ci::kTileDescriptorBytes * slot + 4)};
}

}  // namespace

TileLoader::TileLoader(CardRegisters& registers, const ControlRequests& requests, HostTrace& trace,
                       Card& tiles, const Autoloader& autoloader)
    : registers_(registers),
      requests_(requests),
      trace_(trace),
      tiles_(tiles),
      autoloader_(autoloader) {
  // GS1 marks reach the loader only through this handler, so batches and the execute sentinel are
  // taken in the order the host raises them.
  registers_.set_mark_handler(ci::kGs1, [this](std::uint32_t mark) { take(mark); });
}

// Stages advance from Loading to Started to Running; a loading mark that fails returns before
// take_mark, so that mark is left untaken.
void TileLoader::take(std::uint32_t mark) {
  switch (stage_) {
    case Stage::Loading:
      // Until a bootloader is installed the tiles cannot load, and GS1 is a plain mark.
      if (autoloader_.bootloader().empty()) break;
      // A malformed mark or refused batch has already been recorded as a violation by
      // loading_mark.
      if (!loading_mark(mark)) return;
      break;
    case Stage::Started:
      // The first GS1 mark after the tiles start is kept as the initial mark and moves the loader
      // to Running, where later marks are simply taken.
      initial_mark_ = mark;
      stage_ = Stage::Running;
      break;
    case Stage::Running:
      break;
  }
  registers_.take_mark(ci::kGs1);
}

bool TileLoader::loading_mark(std::uint32_t mark) {
  const auto transport = requests_.attached_buffer(ci::kTransportBufferIndex);
  // The transport must hold at least the whole descriptor area, or the descriptor reads below
  // would fall outside it.
  if (mark != 1 || !transport || transport->size() < ci::kDescriptorAreaBytes) {
    trace_.violation(
        fmt::format("loader mark {} in GS1 without a transport buffer of at least {} "
                    "bytes attached under index {}",
                    mark, ci::kDescriptorAreaBytes, ci::kTransportBufferIndex));
    return false;
  }
  // Checked before the buffer is read, so the bytes taken are the ones the host fenced before
  // raising the mark.
  registers_.check_hand_over_fenced(ci::kGs1);
  // A buffer filled wholly with the sentinel byte is the execute request, not a batch: the tiles
  // start instead of loading.
  if (all_bytes(*transport, ci::kExecuteSentinelByte)) {
    tiles_.start();
    stage_ = Stage::Started;
    return true;
  }
  // batches_ counts only batches that loaded, so a violation names the batch by how many loaded
  // before it.
  if (auto error = load_batch(*transport)) {
    trace_.violation(fmt::format("loader batch {}: {}", batches_, *error));
    return false;
  }
  ++batches_;
  return true;
}

std::optional<std::string> TileLoader::load_batch(std::span<const std::uint8_t> transport) {
  const auto reserved = transport.subspan(
      ci::kLoaderBatchTiles * ci::kTileDescriptorBytes,
      ci::kDescriptorAreaBytes - ci::kLoaderBatchTiles * ci::kTileDescriptorBytes);
  // The bytes between the last slot descriptor and the end of the descriptor area must be zero.
  if (!all_bytes(reserved, 0)) return "the descriptor area's reserved bytes are not zero";
  // Every slot is checked before any byte is written, so one bad slot leaves every tile memory
  // unchanged.
  for (std::size_t slot = 0; slot < ci::kLoaderBatchTiles; ++slot) {
    if (auto error = check_tile(transport, slot)) return error;
  }
  // Checked whole first: a batch is written completely or not at all. Each tile takes the frames
  // of its slots in slot order; tiles own their memories, so they are written side by side, and
  // the bytes that land do not depend on the number of workers.
  std::vector<std::pair<std::uint16_t, std::size_t>> slots;  // physical tile, slot
  slots.reserve(ci::kLoaderBatchTiles);
  for (std::size_t slot = 0; slot < ci::kLoaderBatchTiles; ++slot) {
    const Descriptor d = descriptor_at(transport, slot);
    // The physical tile is word 1 of the slot's first frame, which check_tile already matched
    // against every frame of the slot.
    slots.emplace_back(static_cast<std::uint16_t>(u32_at(transport, d.offset + 4)), slot);
  }
  // The stable sort groups slots by tile and keeps slot order within each, so when two slots load
  // one tile, both starting at the entry code, the later slot's frames overwrite the earlier's.
  std::ranges::stable_sort(slots, {}, [](const auto& s) { return s.first; });
  struct TileSlots {
    TileMemory* memory;
    std::size_t first;  // into `slots`
    std::size_t end;
  };
  std::vector<TileSlots> tiles;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    // Adjacent slots of the same tile widen that tile's range instead of adding an entry.
    if (i > 0 && slots[i].first == slots[i - 1].first) {
      tiles.back().end = i + 1;
      continue;
    }
    // check_tile found a bootloader on the tile, so it is a tile of the card.
    tiles.push_back({tiles_.memory_to_load(slots[i].first), i, i + 1});
  }
  const auto count = static_cast<long long>(tiles.size());
#pragma omp parallel for schedule(dynamic, 1)
  // Each iteration writes only its own tile's memory, so iterations share no written state.
  for (long long t = 0; t < count; ++t) {
    const TileSlots& tile = tiles[static_cast<std::size_t>(t)];
    if (tile.memory == nullptr) continue;
    for (std::size_t i = tile.first; i < tile.end; ++i) {
      const Descriptor d = descriptor_at(transport, slots[i].second);
      for (std::size_t index = 0; index < d.frames; ++index) {
        const auto frame = transport.subspan(d.offset + index * ci::kFrameBytes, ci::kFrameBytes);
        // Frame i's payload lands at the entry code plus i payload sizes, whichever slot it came
        // from.
        const std::size_t address = tm::kEntryCode + index * ci::kFramePayloadBytes;
        // The last payload's zero padding may reach past the end of tile memory; check_tile saw
        // that part is zero.
        if (address >= tm::kEnd) break;
        // Only the part inside tile memory is written: if 100 bytes remain before the end, 100
        // payload bytes are written.
        const std::size_t length = std::min(ci::kFramePayloadBytes, tm::kEnd - address);
        (void)tile.memory->write(static_cast<std::uint32_t>(address),
                                 frame.subspan(ci::kFrameHeaderBytes, length));
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> TileLoader::check_tile(std::span<const std::uint8_t> transport,
                                                  std::size_t slot) const {
  const Descriptor d = descriptor_at(transport, slot);
  if (d.frames == 0) return fmt::format("slot {} has no frames", slot);
  // Dividing the bytes after the offset by the frame size, rather than multiplying frames by it,
  // keeps a huge frame count from overflowing; an offset inside the descriptor area is refused.
  if (d.offset < ci::kDescriptorAreaBytes || d.offset > transport.size() ||
      (transport.size() - d.offset) / ci::kFrameBytes < d.frames) {
    return fmt::format("slot {}'s {} frames at {} lie outside the transport buffer", slot, d.frames,
                       d.offset);
  }
  // Values above 0xffff are refused before the cast to 16 bits, which would otherwise wrap them
  // onto another tile.
  const std::uint32_t physical = u32_at(transport, d.offset + 4);
  if (physical > 0xffff || !autoloader_.installed_on(static_cast<std::uint16_t>(physical))) {
    return fmt::format("slot {} loads tile {}, which has no bootloader", slot, physical);
  }
  for (std::size_t index = 0; index < d.frames; ++index) {
    const auto frame = transport.subspan(d.offset + index * ci::kFrameBytes, ci::kFrameBytes);
    // Only the last frame carries the last-frame flag; every earlier frame must have flags zero.
    const std::uint32_t flags = index + 1 == d.frames ? ci::kLastFrameFlag : 0;
    if (u32_at(frame, 0) != index || u32_at(frame, 4) != physical || u32_at(frame, 8) != flags ||
        u32_at(frame, 12) != 0 ||
        !all_bytes(frame.subspan(ci::kFrameTrailerOffset), ci::kFrameTrailerByte)) {
      return fmt::format("frame {} of tile {} in slot {} is malformed", index, physical, slot);
    }
    const std::size_t address = tm::kEntryCode + index * ci::kFramePayloadBytes;
    const auto payload = frame.subspan(ci::kFrameHeaderBytes, ci::kFramePayloadBytes);
    // The count of payload bytes within tile memory: zero for a frame starting at or past the end,
    // whose whole payload must then be zero.
    const std::size_t inside =
        address >= tm::kEnd ? 0 : std::min(payload.size(), tm::kEnd - address);
    if (!all_bytes(payload.subspan(inside), 0)) {
      return fmt::format("frame {} of tile {} reaches past the end of tile memory", index,
                         physical);
    }
  }
  return std::nullopt;
}

}  // namespace qel_standin::card
