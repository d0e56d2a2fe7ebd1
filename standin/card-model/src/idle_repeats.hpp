// Tiles held in idle repeats. In most host phases nearly every tile takes no part: it runs an
// idle repeat (svc 4) over a phase program that only costs cycles, so each phase would resume it
// four times to do nothing but count. The card holds such tiles here instead and moves them
// through the host releases together, by a few shared counters; a tile's own state is brought up
// to date only when it is let go: before the acknowledgement that ends its repeat, when anyone
// looks at it, or when the host releases stop applying to the held tiles.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "qel_standin/card/tile_state.hpp"

namespace qel_standin::card {

class IdleRepeats {
 public:
  IdleRepeats();

  // Holds `tile` when it has just blocked at acknowledgement A of an idle repeat whose phase
  // program is inert, with the same counts as the tiles held already; returns whether it did.
  bool hold(TileState& tile);

  [[nodiscard]] bool empty() const { return held_.empty(); }
  [[nodiscard]] bool holds(std::uint16_t physical) const { return slot_[physical] != kNone; }
  // What every held tile waits for, with the count the release rules compare for it.
  [[nodiscard]] Wait wait() const;
  [[nodiscard]] std::uint32_t count() const;
  // The latest cycle counter among the held tiles.
  [[nodiscard]] std::uint64_t latest_counter() const;

  // Brings the tile up to date and stops holding it: it waits where the held tiles wait.
  void let_go(TileState& tile);
  // Lets go every tile whose repeat ends with the acknowledgement about to be taken; returns
  // whether there was one.
  bool let_go_ending();
  void let_go_all();

  // The host releases of the held tiles, with the counter every waiting tile leaves with.
  void release_phase(std::uint64_t horizon);
  void release_acknowledgement(std::uint64_t horizon);

 private:
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};

  // Where the held tiles are in a host phase.
  enum class Stage : std::uint8_t {
    AtA,  // waiting for acknowledgement A
    AtH,  // the phase program has run: waiting for the resolution
    AtB,  // waiting for acknowledgement B
  };

  struct Held {
    TileState* tile = nullptr;
    std::uint32_t acks_at_hold = 0;
    std::uint32_t phases_at_hold = 0;
    std::uint32_t index_at_hold = 0;  // of the repeat's frame
    std::uint64_t program_cycles = 0;
    std::uint32_t last_phases = 0;  // `phases_` once the repeat's last phase has ended
  };

  void bring_up_to_date(const Held& held) const;
  void remove(std::uint32_t slot);

  std::vector<Held> held_;
  std::vector<std::uint32_t> slot_;  // by physical number
  std::multimap<std::uint32_t, std::uint16_t> by_last_phases_;
  std::map<std::uint64_t, std::uint32_t> program_cycles_;  // -> held tiles with that cost

  // Shared by every held tile once a release has passed since it was held.
  std::uint32_t acks_ = 0;
  std::uint32_t phases_ = 0;
  Stage stage_ = Stage::AtA;
  std::uint64_t horizon_ = 0;  // the counter the last release gave
  // The latest own counter of the tiles held since the last release.
  std::uint64_t unreleased_latest_ = 0;
};

}  // namespace qel_standin::card
