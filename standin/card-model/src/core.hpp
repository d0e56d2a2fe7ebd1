// The tile core: executes one tile's words as they stand in its memory, from its pc, until it
// blocks at a synchronisation point, completes, faults, or has executed a budget of words.
#pragma once

#include <cstdint>

#include "qel_standin/card/tile_state.hpp"

namespace qel_standin::card {

// Returns the words executed. A tile that is not runnable executes nothing; a tile that uses
// the whole budget stays runnable (a looping tile keeps running on the next call).
[[nodiscard]] std::uint64_t run_tile(TileState& tile, std::uint64_t word_budget);

}  // namespace qel_standin::card
