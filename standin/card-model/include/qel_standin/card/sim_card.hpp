// One in-process card as the driver sees it through "sim:" paths: its device node's control
// requests, its register window, the host's trace, the injected faults and a virtual clock.
// Waits of the driver and the host run cost no real time: sleeps advance the clock, and so
// does every register access, by about a microsecond, and so do the tiles, by the cycles they
// take (at 1.5 GHz) inside the host's accesses that run them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <ratio>
#include <string>

#include "qel_standin/card/autoloader.hpp"
#include "qel_standin/card/card.hpp"
#include "qel_standin/card/card_registers.hpp"
#include "qel_standin/card/control_requests.hpp"
#include "qel_standin/card/debug_interface.hpp"
#include "qel_standin/card/host_trace.hpp"
#include "qel_standin/card/injected_faults.hpp"
#include "qel_standin/card/tile_loader.hpp"

namespace qel_standin::card {

class VirtualClock {
 public:
  static constexpr std::chrono::nanoseconds kRegisterAccess = std::chrono::microseconds(1);

  // Nanoseconds per tile cycle at the card's 1.5 GHz.
  using CycleNanoseconds = std::ratio_divide<std::ratio<1, 1'500'000'000>, std::nano>;

  [[nodiscard]] std::chrono::nanoseconds now() const { return now_; }
  void advance(std::chrono::nanoseconds duration) { now_ += duration; }
  // Lets the tiles' time pass; fractions of a nanosecond are kept for the next call.
  void pass_tile_cycles(std::uint64_t cycles) {
    const std::uint64_t scaled = cycles * CycleNanoseconds::num + cycle_remainder_;
    now_ += std::chrono::nanoseconds(static_cast<std::int64_t>(scaled / CycleNanoseconds::den));
    cycle_remainder_ = scaled % CycleNanoseconds::den;
  }

 private:
  std::chrono::nanoseconds now_{0};
  std::uint64_t cycle_remainder_ = 0;
};

class SimCard {
 public:
  SimCard();
  SimCard(const SimCard&) = delete;
  SimCard& operator=(const SimCard&) = delete;

  [[nodiscard]] HostTrace& trace() { return trace_; }
  [[nodiscard]] InjectedFaults& faults() { return faults_; }
  [[nodiscard]] CardRegisters& registers() { return registers_; }
  [[nodiscard]] ControlRequests& requests() { return requests_; }
  [[nodiscard]] VirtualClock& clock() { return clock_; }
  // The tiles: they run inside the host's accesses of the synchronisation registers.
  [[nodiscard]] Card& tiles() { return tiles_; }
  [[nodiscard]] const Autoloader& autoloader() const { return autoloader_; }
  [[nodiscard]] const TileLoader& loader() const { return loader_; }

  // Runs the tiles as far as one host access lets them, and lets their time pass.
  RunReport run_tiles();

  // Why a run on this card must fail even when every check of the host passed, once the host
  // is done with it: the tile whose memory the system refused (the model could not take the
  // load); else the first tile that faulted (by its cycle counter, then its physical number)
  // with its exception and word; else the first host protocol rule that was broken; else the
  // first started tile that has not reached its completion trap, with its pc and what it does
  // there; else a tile that reached it after fewer host phases or exchange syncs than another.
  // Empty when there is nothing to hold against the run. The tiles run once more first, as they
  // would on a card while the host lets go of it.
  [[nodiscard]] std::string refusal();

 private:
  // The end-state part of refusal(): a tile that still runs, loops or is stopped comes before
  // one that waits, then the lower physical number.
  [[nodiscard]] std::string unfinished_tiles();
  // The rest of it once every started tile completed: the tile that completed after the fewest
  // host phases, then exchange syncs, when another completed after more.
  [[nodiscard]] std::string early_completions();

  // Declared before what refers to them.
  HostTrace trace_;
  InjectedFaults faults_;
  VirtualClock clock_;
  Card tiles_;
  CardRegisters registers_;
  ControlRequests requests_;
  Autoloader autoloader_;
  TileLoader loader_;
  DebugInterface debug_;
};

// Makes `card` the one that "sim:NAME" opens while the registration lives, so that a test can
// prepare a card (faults, memory) and look at it after the driver is done. Bare "sim:" always
// opens a new default card; any other unregistered name fails like a missing node (ENOENT).
class SimCardRegistration {
 public:
  SimCardRegistration(std::string name, std::shared_ptr<SimCard> card);
  SimCardRegistration(const SimCardRegistration&) = delete;
  SimCardRegistration& operator=(const SimCardRegistration&) = delete;
  ~SimCardRegistration();

 private:
  std::string name_;
};

// The card that a "sim:" path names (the part after the prefix): a new card for the empty
// name, the registered one otherwise, null when none is registered under that name.
[[nodiscard]] std::shared_ptr<SimCard> find_sim_card(std::string_view name);

}  // namespace qel_standin::card
