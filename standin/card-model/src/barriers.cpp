// Release rules and deadlock detection of the card's exchange synchronisation.
#include "barriers.hpp"

#include <algorithm>
#include <vector>

#include "host_releases.hpp"
#include "qel_exchange/words.hpp"
#include "qel_standin/card/exchange_resolution.hpp"

namespace qel_standin::card {

Release release_exchange_sync(std::span<TileState* const> tiles,
                              const qel_exchange::Topology& topology) {
  std::vector<TileState*> waiting;
  waiting.reserve(tiles.size());
  for (TileState* tile : tiles) {
    if (tile->completed) continue;
    if (tile->run_state != RunState::Running || tile->wait != Wait::ExchangeSync) {
      return Release::None;
    }
    if (!waiting.empty() && tile->exchange_syncs != waiting.front()->exchange_syncs) {
      return Release::None;
    }
    waiting.push_back(tile);
  }
  if (waiting.empty()) return Release::None;

  const bool row_entry = waiting.front()->exchange_syncs % 2 == 0;
  if (row_entry) {
    std::vector<ExchangeParticipant> participants;
    participants.reserve(waiting.size());
    for (TileState* tile : waiting) {
      participants.push_back(ExchangeParticipant{
          .physical_tile = tile->physical, .sync_address = tile->pc, .memory = &tile->memory});
    }
    for (const ExchangeFault& f : resolve_exchange_step(participants, topology)) {
      const auto it = std::ranges::find_if(
          waiting, [&](const TileState* tile) { return tile->physical == f.physical_tile; });
      if (it != waiting.end()) (*it)->raise(f.fault.code, f.fault.pc);
    }
    // An active row ran under the exchange configuration the control program set before its
    // first step; any other configuration stops the tile at its row's entry word. The step's
    // data moved regardless, as the fabric moves it, but the tile goes no further.
    for (TileState* tile : waiting) {
      if (tile->run_state != RunState::Running) continue;
      if (tile->memory.read32(tile->pc) != qel_exchange::kPlanEntryWord) continue;
      if (tile->control[control::kExchangeConfigurationA] != 0 ||
          tile->control[control::kExchangeConfigurationB] != 0) {
        tile->raise(FaultCode::InvalidExchangeConfiguration, tile->pc);
      }
    }
  }

  std::uint64_t horizon = 0;
  for (const TileState* tile : waiting) horizon = std::max(horizon, tile->cycles);
  for (TileState* tile : waiting) {
    if (tile->run_state != RunState::Running) continue;  // faulted by the exchange
    tile->cycles = horizon;
    tile->wait = Wait::None;
    if (!tile->frame_resumes) tile->pc += 4;
    tile->in_row = row_entry;
  }
  return Release::Released;
}

bool fault_deadlocked_tiles(std::span<TileState* const> tiles) {
  bool blocked = false;
  for (const TileState* tile : tiles) {
    if (tile->fault || tile->run_state == RunState::Stopped || tile->runnable()) return false;
    blocked = blocked || tile->blocked();
  }
  // Every tile has completed, or all wait for the same host acknowledgement: the host moves
  // next.
  if (!blocked || host_turn(tiles)) return false;
  for (TileState* tile : tiles) {
    if (tile->blocked()) tile->raise(FaultCode::BreakOnSync, tile->pc);
  }
  return true;
}

}  // namespace qel_standin::card
