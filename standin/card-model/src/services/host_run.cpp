// svc 3 (host run: m2 phases, m3 run table, m4 phase program) and svc 4 (repeat call: m2
// phases, m3 phase program). Each phase waits for acknowledgement A, runs the phase program
// in host mode, waits for the card to resolve the phase (H), then for acknowledgement B. The
// host run also moves bytes by the phase's descriptor (three words at table + 12 i):
//   before the program: d1 >> 24 packet words from d2 to the packet slot (0x50008 when d1 bit
//   23 is set, else 0x50000);
//   after the resolution, when d0 is not 0: d1 & 0x7fffff words from the host staging area
//   (CR242) to d0; the words must lie in the staging window and have been delivered by the
//   phase's packets, else the copy faults with an invalid operand.
#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "../cycle_costs.hpp"
#include "../services.hpp"
#include "qel_support/tile_memory_map.hpp"

namespace qel_standin::card {
namespace {

namespace tm = qel_support::tile_memory;

constexpr std::uint32_t kDescriptorBytes = 12;
constexpr std::uint32_t kSecondSlotFlag = 0x800000;
constexpr std::uint32_t kCopyWordsMask = 0x7fffff;

// Blocks the tile on `wait` with its pc on the svc word; the frame goes on when released.
ServiceResult block(TileState& tile, HostRunFrame& frame, Wait wait, HostRunFrame::Stage next) {
  frame.stage = next;
  tile.pc = frame.service_pc;
  tile.wait = wait;
  tile.frame_resumes = true;
  return ServiceFlow::Moved;
}

ServiceResult wait_for_acknowledgement(TileState& tile, HostRunFrame& frame,
                                       HostRunFrame::Stage next) {
  return block(tile, frame, Wait::HostAck, next);
}

ServiceResult next_phase(TileState& tile, HostRunFrame& frame) {
  if (frame.index == frame.phases) {
    tile.pc = frame.service_pc + 4;
    tile.frames.pop_back();
    return ServiceFlow::Moved;
  }
  return wait_for_acknowledgement(tile, frame, HostRunFrame::Stage::Acknowledged);
}

ServiceResult start(TileState& tile, HostRunFrame frame) {
  frame.service_pc = tile.pc;
  tile.cycles += cycles::kSimpleService;
  tile.frames.emplace_back(frame);
  return next_phase(tile, std::get<HostRunFrame>(tile.frames.back()));
}

std::expected<void, FaultCode> copy_words(TileState& tile, std::uint32_t from, std::uint32_t to,
                                          std::uint32_t words) {
  if (words == 0) return {};
  // One buffer per thread for every copy: a host phase copies a few KiB, tens of thousands of
  // times a run.
  thread_local std::vector<std::uint8_t> buffer;
  if (buffer.size() < std::size_t{words} * 4) buffer.resize(std::size_t{words} * 4);
  const auto bytes = std::span(buffer).first(std::size_t{words} * 4);
  if (from % 4 != 0 || to % 4 != 0 || !tile.memory.read(from, bytes) ||
      !tile.memory.write(to, bytes)) {
    return std::unexpected(FaultCode::InvalidMemoryAddress);
  }
  tile.cycles += cycles::host_copy(words);
  return {};
}

// The current phase's descriptor.
std::expected<std::array<std::uint32_t, 3>, FaultCode> descriptor(const TileState& tile,
                                                                  const HostRunFrame& frame) {
  std::array<std::uint32_t, 3> words{};
  for (std::uint32_t i = 0; i < words.size(); ++i) {
    const auto word = load_word(tile, frame.table + kDescriptorBytes * frame.index + 4 * i);
    if (!word) return std::unexpected(word.error());
    words[i] = *word;
  }
  return words;
}

// A released: the packet words go to their slot, then the phase program runs in host mode.
ServiceResult call_program(TileState& tile, HostRunFrame& frame) {
  if (!frame.repeat) {
    const auto d = descriptor(tile, frame);
    if (!d) return std::unexpected(d.error());
    const std::uint32_t slot =
        ((*d)[1] & kSecondSlotFlag) != 0 ? tm::kSecondaryPacketSlot : tm::kPrimaryPacketSlot;
    if (auto copied = copy_words(tile, (*d)[2], slot, (*d)[1] >> 24); !copied) {
      return std::unexpected(copied.error());
    }
  }
  frame.stage = HostRunFrame::Stage::Returned;
  tile.host_stream.clear();
  tile.host_send_next.reset();
  tile.host_delivered.clear();
  tile.host_syncs = {};
  tile.host_mode = true;
  tile.m[reg::kKernelLink] = kResumeAddress;
  tile.pc = frame.program;
  return ServiceFlow::Moved;
}

// Whether [begin, end) lies inside the staging window and inside what the phase's packets
// delivered (ranges that may touch or overlap, in any order).
bool staged_by_this_phase(const TileState& tile, std::uint64_t begin, std::uint64_t end) {
  if (begin < tm::kHostStagingBegin || end > tm::kHostStagingLimit) return false;
  auto delivered = tile.host_delivered;
  std::ranges::sort(delivered);
  std::uint64_t covered = begin;
  for (const auto& [from, to] : delivered) {
    if (from <= covered && to > covered) covered = to;
  }
  return covered >= end;
}

// H released: staged bytes go to their destination, then the tile waits for B. The copy may
// take only bytes of the staging window that this phase's packets delivered; anything else
// would move stale or never written memory into place.
ServiceResult copy_out_of_staging(TileState& tile, HostRunFrame& frame) {
  if (!frame.repeat) {
    const auto d = descriptor(tile, frame);
    if (!d) return std::unexpected(d.error());
    if ((*d)[0] != 0) {
      const std::uint32_t staging = tile.control[control::kHostStagingAddress];
      const std::uint32_t words = (*d)[1] & kCopyWordsMask;
      if (words != 0 &&
          !staged_by_this_phase(tile, staging, std::uint64_t{staging} + 4 * std::uint64_t{words})) {
        return std::unexpected(FaultCode::InvalidOperand);
      }
      if (auto copied = copy_words(tile, staging, (*d)[0], words); !copied) {
        return std::unexpected(copied.error());
      }
    }
  }
  return wait_for_acknowledgement(tile, frame, HostRunFrame::Stage::Finished);
}

}  // namespace

ServiceResult service_host_run(TileState& tile) {
  return start(
      tile,
      HostRunFrame{.repeat = false, .phases = tile.m[2], .table = tile.m[3], .program = tile.m[4]});
}

ServiceResult service_repeat_call(TileState& tile) {
  return start(tile, HostRunFrame{.repeat = true, .phases = tile.m[2], .program = tile.m[3]});
}

ServiceResult continue_host_run(TileState& tile) {
  auto& frame = std::get<HostRunFrame>(tile.frames.back());
  switch (frame.stage) {
    case HostRunFrame::Stage::Acknowledged:
      return call_program(tile, frame);
    case HostRunFrame::Stage::Returned:
      tile.host_mode = false;
      return block(tile, frame, Wait::HostPhase, HostRunFrame::Stage::Resolved);
    case HostRunFrame::Stage::Resolved:
      return copy_out_of_staging(tile, frame);
    case HostRunFrame::Stage::Finished:
      ++tile.host_phases;
      ++frame.index;
      return next_phase(tile, frame);
  }
  return std::unexpected(FaultCode::InvalidInstruction);
}

}  // namespace qel_standin::card
