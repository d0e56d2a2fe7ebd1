// Exchange resolution: at the release that enters an exchange step, every tile's timed row is
// scanned from its memory, each receive selection is matched with the send it listens to by the
// fabric's timing rule, and the data moves from the senders' memories into the receivers'.
//
// Timing rule: row cycles count from the entry word, and a word starting at cycle b occupies its
// advance; an XPIC or PIC delay takes effect in its last cycle, b + count. Word i of a send
// starting at b passes the multiplexer of receiver R at cycle b + i + time_to_mux(sender, R); R
// takes it when its XPIC delay selected that sender at exactly c = b + time_to_mux(sender, R)
// and keeps the selection for all the words. Word i lands in R's memory in cycle
// c + i + 52 + 2 x (R's row, physical >> 6), at the address that R's PIC delay bound: the PIC
// must take effect no later than the first word lands and not before the last word of R's
// previous receive in the row has landed, and R's row must still run when its last word lands.
// The payload is read at b and written once its last word has landed, in time order across the
// step, writes before reads at equal times, so a later slot may forward what an earlier one
// delivered.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "qel_standin/card/fault.hpp"
#include "qel_standin/tile_memory.hpp"

namespace qel_exchange {
struct Topology;
}

namespace qel_standin::card {

// One tile at the release: it sits on the sync word that enters its row (the plan entry word of
// an active row, or the selector-1 sync after sans 0 of the inactive row, which yields nothing).
struct ExchangeParticipant {
  std::uint16_t physical_tile = 0;
  std::uint32_t sync_address = 0;
  TileMemory* memory = nullptr;  // delivered data is written here
};

struct ExchangeFault {
  std::uint16_t physical_tile = 0;
  Fault fault;
  friend bool operator==(const ExchangeFault&, const ExchangeFault&) = default;
};

// Resolves one exchange step and writes the delivered data into the participants' memories,
// which are distinct (rows are scanned and deliveries written tile by tile on the worker pool).
// Returns the faults, at most one per tile (its earliest word at fault), in ascending tile
// order; empty when the step is sound. Deliveries that pass their own checks land even when
// other tiles fault.
//
// Faults: a malformed row (InvalidExchangeConfiguration on its tile, whose events are dropped;
// receives from it are then not blamed on their receivers, and no send is blamed for lacking a
// receiver); a selection with no send of that sender at its cycle, a selection cut off before
// all words pass, a PIC that binds after the cycle in which the first word lands or before the
// previous receive's last word has landed, a receiver whose row ends (its return word, delays
// included) before the last word has landed, a stream routed away from a receiver or reaching no
// one (ExchangeError on the receiver at its select, the receiver at its select, the receiver at its
// PIC, the receiver at its return word, the sender, the sender); a receive past the receive
// window (InvalidExchangeConfiguration on the receiver at its PIC); a send whose data lies
// outside tile memory (InvalidMemoryAddress on the sender).
[[nodiscard]] std::vector<ExchangeFault> resolve_exchange_step(
    std::span<const ExchangeParticipant> participants, const qel_exchange::Topology& topology);

}  // namespace qel_standin::card
