// The card: its loaded tiles by physical number and the reactive run loop that executes them.
// The card does nothing on its own; the register side calls run() inside the port calls that
// write or read the host synchronisation registers or the debug state, and each call repeats
// {run every runnable tile until it blocks, completes or faults; apply the release rules} until
// nothing changes or the word budget is spent.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "qel_exchange/topology.hpp"
#include "qel_standin/card/tile_state.hpp"

namespace qel_standin::card {

// Words one run() call executes at most over all tiles: a looping tile stays running and the
// host's wait times out instead of hanging.
inline constexpr std::uint64_t kRunWordBudget = std::uint64_t{1} << 26;

struct RunReport {
  std::uint64_t words = 0;     // words executed over all tiles
  std::uint64_t releases = 0;  // exchange sync releases applied
  bool deadlock = false;       // blocked tiles took break-on-sync faults
};

class Card {
 public:
  explicit Card(qel_exchange::Topology topology = qel_exchange::Topology::k730());

  // Writes bytes into a tile's memory, loading the tile on first use; false when they do not
  // fit tile memory or the tile number is not a physical tile of the topology.
  [[nodiscard]] bool load(std::uint16_t physical_tile, std::uint32_t address,
                          std::span<const std::uint8_t> bytes);
  // Loading has ended: every loaded tile starts at the entry code with registers, control
  // registers, counters and cycle counter 0; only its memory is kept.
  void start();

  [[nodiscard]] RunReport run(std::uint64_t word_budget = kRunWordBudget);

  // The loaded tile, or null.
  [[nodiscard]] TileState* tile(std::uint16_t physical_tile);
  [[nodiscard]] const TileState* tile(std::uint16_t physical_tile) const;
  // Loaded tiles in ascending physical order.
  [[nodiscard]] std::span<TileState* const> tiles() const { return order_; }

 private:
  qel_exchange::Topology topology_;
  std::vector<std::unique_ptr<TileState>> by_physical_;  // indexed by physical number
  std::vector<bool> on_card_;  // physical numbers the topology uses
  std::vector<TileState*> order_;
};

}  // namespace qel_standin::card
