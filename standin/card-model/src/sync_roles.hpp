// Which synchronisation word a tile may execute where. The card acts on a sync by its selector,
// so a selector that does not fit the sync's role makes a card join the wrong synchronisation;
// the card model stops the tile at that word instead (InvalidExchangeConfiguration).
//
// Exchange steps: every step gives a tile two syncs. The odd one is the control program's step
// sync (selector 3). The even one enters the step's row: an active row's entry word (selector 3),
// or the inactive row's sync (selector 1), which stands aside from the step and so must follow
// the inactive row's `sans 0`.
//
// Host phases: the phase program's syncs follow its role in the phase:
//   bystander (the idle program)     sans 1, then 1
//   target                           7 (entry), 0 (its own close), 7 (closing sequence)
//   request tile                     15 (entry), 7 (closing sequence)
//   combined (its own request tile)  15 (entry), 0 (its own close), 7 (closing sequence)
// A repeat call (svc 4) stands aside from every phase it takes, and a host run (svc 3) takes
// part in every phase it takes. A program's host sends lie between its entry and its next sync,
// and a program that takes part selects no multiplexer (1600) again before it returns. Which of
// the three roles that take part a program had is what the phase's streams show: a request tile
// sends a grant bitmap, a target packet headers, a combined tile both; the card confirms it when
// it resolves the phase.
#pragma once

#include <cstdint>
#include <optional>

#include "qel_standin/card/tile_state.hpp"

namespace qel_standin::card {

enum class HostRole : std::uint8_t { Bystander, Target, Request, Combined };

// Whether the tile's next exchange sync, its `count`-th (counting from 1), fits its role with
// `selector`; `sans` is the selector of a sans executed since the tile's last sync, if any.
[[nodiscard]] bool exchange_sync_fits(std::uint32_t count, std::uint8_t selector,
                                      std::optional<std::uint8_t> sans);

// Whether a phase program that has made the syncs `made` may sync on `selector` next, after
// `sans`, in a repeat call (`repeat`) or a host run.
[[nodiscard]] bool host_sync_fits(const HostSyncs& made, std::uint8_t selector,
                                  std::optional<std::uint8_t> sans, bool repeat);

// Whether a phase program that has made the syncs `made` may send to the host now.
[[nodiscard]] bool host_send_fits(const HostSyncs& made);

// The role whose syncs `made` are, all of them; absent for a program that stopped short.
[[nodiscard]] std::optional<HostRole> host_role_made(const HostSyncs& made);

// The role a phase's streams show for a tile: whether it granted (sent a bitmap) and whether it
// was granted (sent packet headers).
[[nodiscard]] HostRole host_role_shown(bool sent_bitmap, bool sent_headers);

}  // namespace qel_standin::card
