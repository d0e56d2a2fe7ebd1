// Holding tiles in idle repeats, bringing them up to date and letting them go.
#include "idle_repeats.hpp"

#include <algorithm>
#include <variant>

#include "core.hpp"

namespace qel_standin::card {
namespace {

// Physical numbers use eleven bits.
constexpr std::size_t kPhysicalNumbers = std::size_t{1} << 11;

// Returns the innermost frame only when the tile is blocked on a host acknowledgement inside a
// repeat (svc 4) that waits for acknowledgement A and still has a phase left to run; otherwise it
// returns null.
HostRunFrame* waiting_repeat(TileState& tile) {
  if (!tile.blocked() || tile.wait != Wait::HostAck || tile.frames.empty()) return nullptr;
  auto* frame = std::get_if<HostRunFrame>(&tile.frames.back());
  if (frame == nullptr || !frame->repeat || frame->stage != HostRunFrame::Stage::Acknowledged ||
      frame->index >= frame->phases) {
    return nullptr;
  }
  return frame;
}

}  // namespace

// One slot per possible eleven-bit physical number, so holds() and let_go() index directly without
// a lookup.
IdleRepeats::IdleRepeats() : slot_(kPhysicalNumbers, kNone) {}

bool IdleRepeats::hold(TileState& tile) {
  HostRunFrame* frame = waiting_repeat(tile);
  if (frame == nullptr || holds(tile.physical)) return false;
  // Held tiles share one set of counters. A new tile may join only while they wait at A with the
  // same counts, or its state would differ from what the shared counters describe.
  if (!held_.empty() &&
      (stage_ != Stage::AtA || tile.host_acks != acks_ || tile.host_phases != phases_)) {
    return false;
  }
  const auto cycles = inert_host_program_cycles(tile, frame->program);
  if (!cycles) return false;
  // The first tile held sets the shared counters from its own state. The horizon and latest
  // counter start again from zero.
  if (held_.empty()) {
    acks_ = tile.host_acks;
    phases_ = tile.host_phases;
    stage_ = Stage::AtA;
    horizon_ = 0;
    unreleased_latest_ = 0;
  }
  // Example: host_phases 10, phases 4, index 1 gives last_phases 10 + 3 = 13. That is the value
  // phases_ reaches once the three remaining phases have ended.
  const Held held{.tile = &tile,
                  .acks_at_hold = tile.host_acks,
                  .phases_at_hold = tile.host_phases,
                  .index_at_hold = frame->index,
                  .program_cycles = *cycles,
                  .last_phases = tile.host_phases + (frame->phases - frame->index)};
  slot_[tile.physical] = static_cast<std::uint32_t>(held_.size());
  held_.push_back(held);
  by_last_phases_.emplace(held.last_phases, tile.physical);
  // Counts held tiles per program cost, so that latest_counter() at AtH can read the largest cost
  // as the map's last key.
  ++program_cycles_[held.program_cycles];
  // Tiles held since the last release keep their own counters until a release moves them all to
  // its horizon.
  unreleased_latest_ = std::max(unreleased_latest_, tile.cycles);
  return true;
}

Wait IdleRepeats::wait() const { return stage_ == Stage::AtH ? Wait::HostPhase : Wait::HostAck; }

std::uint32_t IdleRepeats::count() const { return stage_ == Stage::AtH ? phases_ : acks_; }

// At AtA the tiles not yet released still carry their own counters. At AtH each tile stands at the
// horizon plus its program's cost. At AtB all of them stand at the horizon.
std::uint64_t IdleRepeats::latest_counter() const {
  switch (stage_) {
    case Stage::AtA:
      return std::max(horizon_, unreleased_latest_);
    case Stage::AtH:
      return horizon_ + (program_cycles_.empty() ? 0 : program_cycles_.rbegin()->first);
    case Stage::AtB:
      return horizon_;
  }
  return horizon_;
}

// The state the tile would have reached running every phase itself: the frame, the counts, the
// milestone word, and what running the phase program leaves behind.
void IdleRepeats::bring_up_to_date(const Held& held) const {
  // Every acknowledgement release increments acks_, so an unchanged count means the tile's own
  // state is still exact.
  if (acks_ == held.acks_at_hold) return;  // no release since it was held
  TileState& tile = *held.tile;
  auto& frame = std::get<HostRunFrame>(tile.frames.back());
  tile.host_acks = acks_;
  tile.host_phases = phases_;
  // Example: held at index 1 with phases_ 10; phases_ is now 12, so the index becomes 3.
  frame.index = held.index_at_hold + (phases_ - held.phases_at_hold);
  switch (stage_) {
    case Stage::AtA:
      frame.stage = HostRunFrame::Stage::Acknowledged;
      tile.wait = Wait::HostAck;
      tile.cycles = horizon_;
      break;
    case Stage::AtH:
      frame.stage = HostRunFrame::Stage::Resolved;
      tile.wait = Wait::HostPhase;
      tile.cycles = horizon_ + held.program_cycles;
      break;
    case Stage::AtB:
      frame.stage = HostRunFrame::Stage::Finished;
      tile.wait = Wait::HostAck;
      tile.cycles = horizon_;
      break;
  }
  // Leaves what a phase program returning to the frame leaves: resume link set, host mode off,
  // host streams and deliveries cleared.
  tile.m[reg::kKernelLink] = kResumeAddress;
  tile.in_row = false;
  tile.host_mode = false;
  tile.sans.reset();
  tile.host_syncs = {};
  tile.host_stream.clear();
  tile.host_send_next.reset();
  tile.host_delivered.clear();
  // Writes the milestone word, the one after the completion word, with the acknowledgements taken.
  const std::uint32_t completion = tile.control[control::kCompletionAddress];
  (void)tile.memory.write32(completion + 4, tile.host_acks);
}

// Removes by swapping the last entry into the freed slot and fixing that tile's slot number. The
// multimap entry is found among equal keys by the tile's physical number.
void IdleRepeats::remove(std::uint32_t slot) {
  const Held held = held_[slot];
  const auto [first, last] = by_last_phases_.equal_range(held.last_phases);
  for (auto it = first; it != last; ++it) {
    if (it->second == held.tile->physical) {
      by_last_phases_.erase(it);
      break;
    }
  }
  // Erasing a cost once its count reaches zero keeps the map's last key the largest cost still
  // held.
  if (const auto it = program_cycles_.find(held.program_cycles); --it->second == 0) {
    program_cycles_.erase(it);
  }
  slot_[held.tile->physical] = kNone;
  if (slot != held_.size() - 1) {
    held_[slot] = held_.back();
    slot_[held_[slot].tile->physical] = slot;
  }
  held_.pop_back();
}

void IdleRepeats::let_go(TileState& tile) {
  const std::uint32_t slot = slot_[tile.physical];
  if (slot == kNone) return;
  // Must come before remove(), which discards the Held record that the update reads.
  bring_up_to_date(held_[slot]);
  remove(slot);
}

bool IdleRepeats::let_go_ending() {
  if (stage_ != Stage::AtB) return false;
  bool any = false;
  // The coming acknowledgement B adds one to phases_. Example: phases_ 12 with last_phases 13 ends
  // that repeat. Each let_go erases the smallest key, so the loop advances.
  while (!by_last_phases_.empty() && by_last_phases_.begin()->first <= phases_ + 1) {
    let_go(*held_[slot_[by_last_phases_.begin()->second]].tile);
    any = true;
  }
  return any;
}

void IdleRepeats::let_go_all() {
  while (!held_.empty()) let_go(*held_.back().tile);
}

void IdleRepeats::release_phase(std::uint64_t horizon) {
  stage_ = Stage::AtB;
  horizon_ = horizon;
}

// An acknowledgement at AtB ends a phase, matching the tile's own ++host_phases in the Finished
// stage. After it, every held tile shares the horizon, so unreleased_latest_ no longer applies.
void IdleRepeats::release_acknowledgement(std::uint64_t horizon) {
  ++acks_;
  if (stage_ == Stage::AtB) ++phases_;
  stage_ = stage_ == Stage::AtA ? Stage::AtH : Stage::AtA;
  horizon_ = horizon;
  unreleased_latest_ = 0;
}

}  // namespace qel_standin::card
