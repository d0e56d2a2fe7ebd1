// Host mode: while a host phase program runs (svc 3 and 4 call it), its sends go to the host
// multiplexer of the tile's request group and their words, read at the moment of the send,
// join the tile's host stream; the stream is resolved when every tile has reached the phase's
// resolution.
#pragma once

#include <cstdint>
#include <expected>

#include "qel_standin/card/fault.hpp"
#include "qel_standin/card/tile_state.hpp"

namespace qel_standin::card {

// Control register that selects the multiplexer a tile's sends pass through.
inline constexpr std::size_t kMuxControl = 160;
// What the multiplexer register holds once a host operation has ended: no multiplexer, the
// value that also names no sender in a receive select.
inline constexpr std::uint32_t kNoMultiplexer = 1600;
// Control register that holds the words a target tile expects from the host in this phase.
inline constexpr std::size_t kHostReadCountControl = 166;
// The direction that reaches the host multiplexer.
inline constexpr std::uint8_t kHostDirection = 3;

// The host multiplexer of the tile's request group.
[[nodiscard]] constexpr std::uint32_t host_multiplexer(std::uint16_t physical_tile) {
  return 1536u + (physical_tile & 0x3du);
}

// Appends `words` words from `base_word` (a send) or from where the previous send's data ended
// (a continuation, whose base field must be 0) to the tile's host stream.
[[nodiscard]] std::expected<void, FaultCode> host_send(TileState& tile, std::uint32_t words,
                                                       std::uint32_t base_word,
                                                       std::uint8_t direction, bool continuation);

}  // namespace qel_standin::card
