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
bool all_at(std::span<TileState* const> tiles, Wait wait) {
  const TileState* first = nullptr;
  for (const TileState* tile : tiles) {
    if (tile->completed || tile->run_state == RunState::Inactive) continue;
    if (!tile->blocked() || tile->wait != wait) return false;
    if (first == nullptr) {
      first = tile;
    } else if (count_of(*tile, wait) != count_of(*first, wait)) {
      return false;
    }
  }
  return first != nullptr;
}

std::uint64_t latest_counter(std::span<TileState* const> tiles) {
  std::uint64_t latest = 0;
  for (const TileState* tile : tiles) {
    if (tile->blocked()) latest = std::max(latest, tile->cycles);
  }
  return latest;
}

}  // namespace

Release release_host_phase(std::span<TileState* const> tiles,
                           std::span<const std::span<std::uint8_t>> host_buffers) {
  if (!all_at(tiles, Wait::HostPhase)) return Release::None;
  resolve_host_phase(tiles, host_buffers);
  const std::uint64_t horizon = latest_counter(tiles);
  for (TileState* tile : tiles) {
    if (!tile->blocked()) continue;  // completed, or faulted by the resolution
    tile->cycles = horizon;
    tile->wait = Wait::None;
  }
  return Release::Released;
}

bool host_turn(std::span<TileState* const> tiles) { return all_at(tiles, Wait::HostAck); }

void release_host_acknowledgement(std::span<TileState* const> tiles) {
  const std::uint64_t horizon = latest_counter(tiles) + cycles::kHostAcknowledgement;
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
