// Release rules of the host exchange. Every tile takes every host phase (svc 3 for its runs,
// svc 4 for idle ones), so the tiles meet at each phase's resolution H(hp) and at each host
// acknowledgement A(ha): when every tile that has not completed waits at the same one, the
// phase is resolved, or the host's acknowledgement (GS2 = 1) is taken, and all go on. `tiles`
// are the tiles the card runs; the tiles it holds in idle repeats take part as one.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "idle_repeats.hpp"
#include "qel_standin/card/tile_state.hpp"
#include "release.hpp"

namespace qel_standin::card {

// Every tile that has not completed waits at H with the same count: resolves the phase, aligns
// the cycle counters and lets the tiles go on. `tile_at` finds any loaded tile by physical
// number, or null. `reading_host` (when set) is called before the phase reads host memory.
[[nodiscard]] Release release_host_phase(std::span<TileState* const> tiles, IdleRepeats& idle,
                                         std::span<const std::span<std::uint8_t>> host_buffers,
                                         const std::function<TileState*(std::uint32_t)>& tile_at,
                                         const std::function<void()>& reading_host = {});

// Whether every tile that has not completed (at least one) waits at A with the same count: the
// host's turn. No tile may fault while it is the host's turn.
[[nodiscard]] bool host_turn(std::span<TileState* const> tiles);
[[nodiscard]] bool host_turn(std::span<TileState* const> tiles, const IdleRepeats& idle);

// Takes the host's acknowledgement at the host's turn: every waiting tile counts it, stores the
// count in its milestone word (completion address + 4) while that lies in tile memory, and
// leaves 64 cycles after the latest counter.
void release_host_acknowledgement(std::span<TileState* const> tiles, IdleRepeats& idle);

}  // namespace qel_standin::card
