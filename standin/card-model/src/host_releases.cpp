// The host exchange's release rules: host phase resolution and acknowledgements.
#include "host_releases.hpp"

#include <algorithm>

#include "cycle_costs.hpp"
#include "host_phase_resolution.hpp"

namespace qel_standin::card {
namespace {

std::uint32_t count_of(const TileState& tile, Wait wait) {
  return wait == Wait::HostAck ? tile.host_acks : tile.host_phases;
}

// Whether every tile that has not completed (at least one) waits at `wait` with one count. A
// faulted tile never arrives; a tile that was never started takes no part.
bool all_at(std::span<TileState* const> tiles, const IdleRepeats* idle, Wait wait) {
  const bool held = idle != nullptr && !idle->empty();
  if (held && idle->wait() != wait) return false;
  bool any = held;
  std::uint32_t count = held ? idle->count() : 0;
  for (const TileState* tile : tiles) {
    if (tile->completed || tile->run_state == RunState::Inactive) continue;
    if (!tile->blocked() || tile->wait != wait) return false;
    if (!any) {
      any = true;
      count = count_of(*tile, wait);
    } else if (count_of(*tile, wait) != count) {
      return false;
    }
  }
  return any;
}

std::uint64_t latest_counter(std::span<TileState* const> tiles, const IdleRepeats& idle) {
  std::uint64_t latest = idle.empty() ? 0 : idle.latest_counter();
  for (const TileState* tile : tiles) {
    if (tile->blocked()) latest = std::max(latest, tile->cycles);
  }
  return latest;
}

}  // namespace

Release release_host_phase(std::span<TileState* const> tiles, IdleRepeats& idle,
                           std::span<const std::span<std::uint8_t>> host_buffers,
                           const std::function<TileState*(std::uint32_t)>& tile_at,
                           const std::function<void()>& reading_host) {
  if (!all_at(tiles, &idle, Wait::HostPhase)) return Release::None;
  // Held tiles send nothing; one that the resolution names is let go first.
  resolve_host_phase(tiles, host_buffers, tile_at, reading_host);
  const std::uint64_t horizon = latest_counter(tiles, idle);
  for (TileState* tile : tiles) {
    if (!tile->blocked()) continue;  // completed, or faulted by the resolution
    tile->cycles = horizon;
    tile->wait = Wait::None;
  }
  if (!idle.empty()) idle.release_phase(horizon);
  return Release::Released;
}

bool host_turn(std::span<TileState* const> tiles) { return all_at(tiles, nullptr, Wait::HostAck); }

bool host_turn(std::span<TileState* const> tiles, const IdleRepeats& idle) {
  return all_at(tiles, &idle, Wait::HostAck);
}

void release_host_acknowledgement(std::span<TileState* const> tiles, IdleRepeats& idle) {
  const std::uint64_t horizon = latest_counter(tiles, idle) + cycles::kHostAcknowledgement;
  if (!idle.empty()) idle.release_acknowledgement(horizon);
  for (TileState* tile : tiles) {
    if (!tile->blocked()) continue;
    tile->cycles = horizon;
    tile->wait = Wait::None;
    ++tile->host_acks;
    const std::uint32_t completion = tile->control[control::kCompletionAddress];
    (void)tile->memory.write32(completion + 4, tile->host_acks);
  }
}

}  // namespace qel_standin::card
