/*
 * Builds, once per schedule, per-phase tables so that a tile's transfers or commands in a phase
 * come back as a span without scanning the phase. The constructor walks the phases in order. An
 * exchange phase has its transfers grouped twice: by source tile into sends and by destination
 * tile into receives. A compute phase has its commands grouped by tile, and the metadata that all
 * of them share is worked out. Groups hold pointers into the schedule's own vectors, so the
 * schedule must stay alive and unchanged while the index is read. The accessors only read, and
 * give an empty span for anything not indexed.
 */
#include "profile_schedule_index.hpp"

#include <algorithm>

#include "qel_compiler/schedule.hpp"

namespace qel_runtime {
namespace {

using qel_compiler::KernelCommand;
using qel_compiler::Transfer;

}  // namespace

template <typename T>
std::span<const T> ProfileScheduleIndex::ByTile<T>::of(std::uint16_t tile) const {
  // Offsets hold one more element than the indexed tile range, so tile t is present only when t +
  // 1 < offsets.size(). A tile past the largest indexed one yields an empty span. So does any tile
  // of a phase of the other kind, whose offsets stay empty.
  if (std::size_t{tile} + 1 >= offsets.size()) return {};
  // Example: offsets {0, 2, 2, 5} give tile 0 items[0..2), tile 1 an empty span and tile 2
  // items[2..5).
  return std::span<const T>(items).subspan(offsets[tile], offsets[tile + 1] - offsets[tile]);
}

namespace {

// Groups `items` by the tile that `tile_of` gives, keeping their order within a tile (a
// counting sort). Every tile below `tile_count` gets a group, even an empty one. Item counts
// fit 32 bits: a phase's list of four billion transfers would not fit in memory.
template <typename ByTile, typename Item, typename TileOf>
void group_by_tile(ByTile& out, std::span<const Item> items, std::size_t tile_count,
                   TileOf tile_of) {
  // Starts from the schedule's tile count and widens it for any item naming a larger tile, so no
  // item indexes past offsets.
  std::size_t tiles = tile_count;
  for (const Item& item : items)
    tiles = std::max<std::size_t>(tiles, std::size_t{tile_of(item)} + 1);
  out.offsets.assign(tiles + 1, 0);
  // Counts each tile's items into the slot after it. The next line turns the counts into a prefix
  // sum: counts {2, 0, 3} become offsets {0, 2, 2, 5}.
  for (const Item& item : items) ++out.offsets[std::size_t{tile_of(item)} + 1];
  for (std::size_t t = 0; t < tiles; ++t) out.offsets[t + 1] += out.offsets[t];
  out.items.resize(items.size());
  // next[t] is where tile t's next item goes. Bumping it while walking the items in input order
  // keeps each tile's items in their original order, which the accessors' "in phase order" rests
  // on.
  std::vector<std::uint32_t> next(out.offsets.begin(), out.offsets.end() - 1);
  // Stores the address of the caller's item, so the index points into the spans it was given.
  for (const Item& item : items) out.items[next[tile_of(item)]++] = &item;
}

// The first command's entries, "label" excepted, that every command carries with the same
// value. Entries iterate in key order, so each command is matched in one merge-like walk.
std::vector<ProfileScheduleIndex::Entry> shared_metadata(std::span<const KernelCommand> commands) {
  std::vector<ProfileScheduleIndex::Entry> shared;
  // A phase with no commands shares nothing.
  if (commands.empty()) return shared;
  // Seeds the candidates with the first command's entries in iteration order, leaving out "label".
  for (const auto [name, value] : commands.front().metadata) {
    if (name != "label") shared.emplace_back(name, value);
  }
  for (const KernelCommand& command : commands.subspan(1)) {
    // Once no candidate is left, no later command can add one back, so the walk stops early.
    if (shared.empty()) break;
    auto entry = command.metadata.begin();
    const auto end = command.metadata.end();
    // Compacts in place: matched candidates are written to the front, so survivors keep the first
    // command's order.
    std::size_t kept = 0;
    for (const auto& candidate : shared) {
      while (entry != end && (*entry).key < candidate.first) ++entry;
      if (entry != end && (*entry).key == candidate.first && (*entry).value == candidate.second) {
        shared[kept++] = candidate;
      }
    }
    shared.resize(kept);
  }
  return shared;
}

}  // namespace

// phases_ gets one PhaseIndex per schedule phase, so the accessors index it by the schedule's own
// phase numbers. Each entry fills only the parts that match its phase kind.
ProfileScheduleIndex::ProfileScheduleIndex(const qel_compiler::Schedule& schedule)
    : schedule_(schedule), phases_(schedule.phases.size()) {
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    PhaseIndex& index = phases_[p];
    // An exchange phase lists each transfer under two tiles and leaves commands and
    // common_metadata empty.
    if (const auto* exchange = schedule.phases[p].exchange()) {
      const std::span<const Transfer> transfers = exchange->transfers;
      group_by_tile(index.sends, transfers, schedule.tile_count,
                    [](const Transfer& t) { return t.source_tile; });
      group_by_tile(index.receives, transfers, schedule.tile_count,
                    [](const Transfer& t) { return t.destination_tile; });
      continue;
    }
    // Any phase that is not an exchange is read as a compute phase.
    const std::span<const KernelCommand> commands = schedule.phases[p].compute()->commands;
    group_by_tile(index.commands, commands, schedule.tile_count,
                  [](const KernelCommand& c) { return c.tile; });
    index.common_metadata = shared_metadata(commands);
  }
}

std::span<const Transfer* const> ProfileScheduleIndex::sends(std::uint64_t phase,
                                                             std::uint16_t tile) const {
  // The bound check makes a phase beyond the schedule read as empty instead of indexing past
  // phases_.
  return phase < phases_.size() ? phases_[phase].sends.of(tile)
                                : std::span<const Transfer* const>();
}

std::span<const Transfer* const> ProfileScheduleIndex::receives(std::uint64_t phase,
                                                                std::uint16_t tile) const {
  return phase < phases_.size() ? phases_[phase].receives.of(tile)
                                : std::span<const Transfer* const>();
}

std::span<const KernelCommand* const> ProfileScheduleIndex::commands(std::uint64_t phase,
                                                                     std::uint16_t tile) const {
  return phase < phases_.size() ? phases_[phase].commands.of(tile)
                                : std::span<const KernelCommand* const>();
}

std::span<const ProfileScheduleIndex::Entry> ProfileScheduleIndex::common_metadata(
    std::uint64_t phase) const {
  // The span views the stored vector and stays valid as long as the index.
  return phase < phases_.size() ? std::span<const Entry>(phases_[phase].common_metadata)
                                : std::span<const Entry>();
}

}  // namespace qel_runtime
