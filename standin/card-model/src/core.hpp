// The tile core: executes one tile's words as they stand in its memory, from its pc, until it
// blocks at a synchronisation point, completes, faults, or has executed a budget of words.
#pragma once

#include <cstdint>
#include <optional>

#include "qel_standin/card/tile_state.hpp"

namespace qel_standin::card {

// Returns the words executed. A tile that is not runnable executes nothing; a tile that uses
// the whole budget, or whose cycle counter reaches `cycle_limit`, stays runnable (a looping tile
// keeps running on the next call). A tile recognised in an endless loop executes nothing more:
// its counter moves on by whole iterations to `cycle_limit` or just past it, so that its time
// passes as if it ran.
[[nodiscard]] std::uint64_t run_tile(TileState& tile, std::uint64_t word_budget,
                                     std::uint64_t cycle_limit = UINT64_MAX);

// The cycles one run of the host phase program at `program` costs in host mode when its words,
// up to its return word, do nothing but advance the cycle counter (sans, syncs, delays): running
// it again changes nothing else. Absent for any other program.
[[nodiscard]] std::optional<std::uint64_t> inert_host_program_cycles(const TileState& tile,
                                                                     std::uint32_t program);

}  // namespace qel_standin::card
