// The resolution of one host phase: every tile has run its phase program in host mode, and the
// streams it passed to the host multiplexers are read as the host's packet engine reads them.
// Request tiles send grant bitmaps; granted tiles send packet headers: reads (the host writes
// tile memory in the receive window), writes (the stream's next words go to the host) and
// zero-byte reads that only complete. Host memory is the attached buffers laid end to end by
// ascending index, read and written in place.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "qel_standin/card/tile_state.hpp"

namespace qel_standin::card {

// Resolves the phase over `tiles` (ascending physical order, every one at the phase's H):
// misformed streams (a reserved header or bitmap bit set among them), ungranted or unused
// grants and wrong read counts fault 7 on the tile named, a packet outside the host buffers
// faults 13; a program whose syncs were made for another role than its stream shows faults 7
// at its entry sync; the data of every sound tile is moved.
// An unused grant names its tile, found by `tile_at` among all loaded tiles (null: none).
// `reading_host` (when set) is called once before the first byte of host memory is read into a
// tile.
void resolve_host_phase(std::span<TileState* const> tiles,
                        std::span<const std::span<std::uint8_t>> host_buffers,
                        const std::function<TileState*(std::uint32_t)>& tile_at,
                        const std::function<void()>& reading_host = {});

}  // namespace qel_standin::card
