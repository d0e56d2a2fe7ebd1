// Release rules of the card's exchange synchronisation. Tiles count their exchange syncs; every
// Exchange step gives every tile exactly two (the control sync, odd counts, and the row's entry
// sync, even counts), so when every tile that has not completed waits at the same count s, all
// of them may go on. At an even s the exchange step s / 2 is resolved first, with every tile on
// the sync word that enters its row.
#pragma once

#include <span>

#include "qel_standin/card/tile_state.hpp"
#include "release.hpp"

namespace qel_exchange {
struct Topology;
}

namespace qel_standin::card {

// Applies the release rule once over the loaded tiles (in ascending physical order).
[[nodiscard]] Release release_exchange_sync(std::span<TileState* const> tiles,
                                            const qel_exchange::Topology& topology);

// Called when no release applies and no tile can run. While a tile waits at an exchange sync,
// nothing can move any more (the host acknowledges only once every tile has reached its host
// sync), so every blocked tile takes a break-on-sync fault; returns whether that happened. It is
// no deadlock while a tile is stopped by the debug interface, when every tile has completed or
// waits for the same host acknowledgement, nor after a fault: a faulted tile never arrives, and the
// host's wait times out with the others still blocked, so the summaries point at the fault.
bool fault_deadlocked_tiles(std::span<TileState* const> tiles);

}  // namespace qel_standin::card
