// A schedule with the lookups that the profile step builders and the memory profile make for
// every step of every tile: a tile's sends and receives in an exchange phase, its commands in a
// compute phase, and the metadata that all commands of a phase share.
//
// Built once per schedule and read-only afterwards, so tiles can share it across threads.
// Without it, each exchange step would scan its phase's transfers and each idle step its
// phase's commands: on the default network, minutes instead of seconds for all tiles.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace qel_compiler {
struct KernelCommand;
struct Schedule;
struct Transfer;
}  // namespace qel_compiler

namespace qel_runtime {

class ProfileScheduleIndex {
 public:
  // The schedule must outlive the index.
  explicit ProfileScheduleIndex(const qel_compiler::Schedule& schedule);

  [[nodiscard]] const qel_compiler::Schedule& schedule() const { return schedule_; }

  // The transfers of an exchange phase from or to the tile, in phase order; empty for a
  // compute phase or a phase beyond the schedule.
  [[nodiscard]] std::span<const qel_compiler::Transfer* const> sends(std::uint64_t phase,
                                                                     std::uint16_t tile) const;
  [[nodiscard]] std::span<const qel_compiler::Transfer* const> receives(std::uint64_t phase,
                                                                        std::uint16_t tile) const;

  // The tile's commands of a compute phase, in phase order; empty for an exchange phase or a
  // phase beyond the schedule.
  [[nodiscard]] std::span<const qel_compiler::KernelCommand* const> commands(
      std::uint64_t phase, std::uint16_t tile) const;

  // The entries of the phase's first command, "label" excepted, that every command of the
  // phase carries with the same value, in the first command's order.
  using Entry = std::pair<std::string_view, std::string_view>;
  [[nodiscard]] std::span<const Entry> common_metadata(std::uint64_t phase) const;

 private:
  // Items grouped by tile: those of tile t are items[offsets[t] .. offsets[t + 1]).
  template <typename T>
  struct ByTile {
    std::vector<std::uint32_t> offsets;
    std::vector<T> items;
    [[nodiscard]] std::span<const T> of(std::uint16_t tile) const;
  };
  struct PhaseIndex {
    ByTile<const qel_compiler::Transfer*> sends;
    ByTile<const qel_compiler::Transfer*> receives;
    ByTile<const qel_compiler::KernelCommand*> commands;
    std::vector<Entry> common_metadata;
  };

  const qel_compiler::Schedule& schedule_;
  std::vector<PhaseIndex> phases_;
};

}  // namespace qel_runtime
