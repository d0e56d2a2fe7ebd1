// The card: its loaded tiles by physical number and the reactive run loop that executes them.
// The card does nothing on its own; the register side calls run() inside the port calls that
// write or read the host synchronisation registers or the debug state, and each call repeats
// {run every runnable tile until it blocks, completes or faults; apply the release rules} until
// nothing changes or the word budget is spent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qel_exchange/topology.hpp"
#include "qel_standin/card/tile_state.hpp"

namespace qel_standin::card {

class IdleRepeats;

// How far one run() call lets the card's time move, in tile cycles (about 0.7 ms): a tile that
// is still running then stays running, and the host gets its turn. Time decides, not words: a
// looping tile makes the host's own timeout come after as many cycles as the timeout lasts.
inline constexpr std::uint64_t kRunCycleSlice = std::uint64_t{1} << 20;
// Words one run() call executes at most over all tiles: a safety net behind the time slice for
// tiles that execute many words in few cycles; the time they took still passes.
inline constexpr std::uint64_t kRunWordBudget = std::uint64_t{1} << 26;

struct RunReport {
  std::uint64_t words = 0;     // words executed over all tiles
  std::uint64_t releases = 0;  // exchange sync releases applied
  bool deadlock = false;       // blocked tiles took break-on-sync faults
  // How far the card's time moved: the advance of the latest cycle counter of any tile. Tiles
  // run side by side, and every release lets them go on from the latest counter among them.
  std::uint64_t cycles = 0;
  // Every tile that still runs sits in a recognised endless loop: nothing on the card can change
  // any more, however long it runs. A run without an end to its slice returns on it.
  bool endless = false;
};

// What the card reaches of the host: the host buffers attached to it, which it reads and
// writes in place, and the acknowledgement register GS2, which it clears when it takes the
// host's acknowledgement.
struct HostPort {
  // The attached buffers in ascending index order.
  std::function<std::vector<std::span<std::uint8_t>>()> buffers;
  std::function<void()> take_acknowledgement;
};

class Card {
 public:
  explicit Card(qel_exchange::Topology topology = qel_exchange::Topology::k730());
  ~Card();
  Card(Card&&) noexcept;
  Card& operator=(Card&&) noexcept;

  // Writes bytes into a tile's memory, loading the tile on first use; false when they do not
  // fit tile memory or the tile number is not a physical tile of the topology. What the card
  // concluded from the tile's memory no longer holds: an endless loop it recognised runs again.
  [[nodiscard]] bool load(std::uint16_t physical_tile, std::uint32_t address,
                          std::span<const std::uint8_t> bytes);
  // The memory that load() writes for the tile, loading the tile on first use; null when the
  // number is not a physical tile of the topology, or when the system refused the address space
  // of the tile's memory (memory_refusal() then names it). Different tiles' memories may be
  // written at the same time. The caller writes: load()'s note on endless loops holds here too.
  [[nodiscard]] TileMemory* memory_to_load(std::uint16_t physical_tile);
  // The first tile whose memory the system refused, and the bytes asked for.
  [[nodiscard]] const std::optional<std::string>& memory_refusal() const { return memory_refusal_; }
  // Loading has ended: every loaded tile starts at the entry code with registers, counters and
  // cycle counter 0 and every control register unset (kUnsetControlRegister); only its memory
  // is kept.
  void start();

  // Runs the tiles until nothing changes without the host, the word budget is spent, or every
  // tile that still runs has reached the slice's end; with a slice that has no end (UINT64_MAX)
  // a run also returns once every such tile sits in a recognised endless loop (report.endless).
  [[nodiscard]] RunReport run(std::uint64_t word_budget = kRunWordBudget,
                              std::uint64_t cycle_slice = kRunCycleSlice);

  // Whether tiles in idle repeats over inert phase programs are held and moved through the
  // host phases together (the default) or run every phase themselves. Both give the same tile
  // states and outputs; the switch is there to show it. Set it before start().
  void hold_idle_repeats(bool hold) { hold_idle_repeats_ = hold; }

  void connect_host(HostPort port) { host_ = std::move(port); }
  // Called when a host phase is about to read host memory into tiles: what the host handed
  // over with its latest acknowledgement.
  void on_reading_host_memory(std::function<void()> hook) {
    reading_host_memory_ = std::move(hook);
  }
  // The host wrote its acknowledgement (GS2 = 1). Before the tiles were ever started it is
  // taken at once. The first one after start() is the start-up acknowledgement, which the card
  // takes once no tile can run and none has faulted, without releasing any tile; every later
  // one is taken when all tiles wait for it.
  void acknowledge();
  [[nodiscard]] bool acknowledgement_pending() const { return acknowledgement_pending_; }

  // The loaded tile, or null. A tile the card holds in an idle repeat is brought up to date and
  // runs again on its own.
  [[nodiscard]] TileState* tile(std::uint16_t physical_tile);
  // Loaded tiles in ascending physical order, every one up to date.
  [[nodiscard]] std::span<TileState* const> tiles();

 private:
  [[nodiscard]] std::vector<std::span<std::uint8_t>> host_buffers() const;
  // Takes the pending acknowledgement when the rules allow; returns whether it did.
  [[nodiscard]] bool take_acknowledgement();
  // The loaded tiles that the card does not hold, after holding or letting go changed them.
  void refresh_running();

  qel_exchange::Topology topology_;
  std::vector<std::unique_ptr<TileState>> by_physical_;  // indexed by physical number
  std::vector<bool> on_card_;                            // physical numbers the topology uses
  std::vector<std::uint16_t> logical_of_;                // by physical number
  std::vector<TileState*> order_;
  // Tiles in idle repeats, moved through the host phases together rather than one by one, and
  // the loaded tiles in ascending physical order without them.
  std::unique_ptr<IdleRepeats> idle_;
  std::vector<TileState*> running_;
  bool running_stale_ = true;
  bool hold_idle_repeats_ = true;
  HostPort host_;
  std::function<void()> reading_host_memory_;
  enum class HostStage : std::uint8_t { NotStarted, StartingUp, Running };
  HostStage host_stage_ = HostStage::NotStarted;
  bool acknowledgement_pending_ = false;
  // The latest cycle counter of any tile since start(): the card's time.
  std::uint64_t latest_cycles_ = 0;
  std::optional<std::string> memory_refusal_;
};

}  // namespace qel_standin::card
