// Allocation validation: per-allocation checks in list order, then an overlap sweep per tile,
// tiles on the worker pool, over lifetime events with the live allocations kept ordered by
// address.
//
// Because every insertion keeps the live set free of overlaps, a starting allocation need only
// be compared with its two address neighbours to find any conflict.
#include "qel_compiler/schedule.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qel_compiler/memory.hpp"
#include "qel_support/parallel.hpp"

namespace qel_compiler {
namespace {

[[nodiscard]] std::uint32_t saturating_end(const Allocation& a) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  return a.size > kMax - a.address ? kMax : a.address + a.size;
}

// "0x60000..0x60100@3..5 Home"
[[nodiscard]] std::string local_candidate(const Allocation& a) {
  return fmt::format("0x{:x}..0x{:x}@{}..{} {}", a.address, saturating_end(a), a.live_from,
                     a.live_until, a.kind.debug());
}

// "tile2:0x60000..0x60100@3..5 Home"
[[nodiscard]] std::string global_candidate(const Allocation& a) {
  return fmt::format("tile{}:{}", a.tile, local_candidate(a));
}

// The first three commands that read or write the tensor, as "phase:operation:role".
[[nodiscard]] std::string usage(const Schedule& schedule, TensorId tensor) {
  constexpr std::size_t kShown = 3;
  std::vector<std::string> uses;
  for (std::size_t p = 0; p < schedule.phases.size() && uses.size() < kShown; ++p) {
    const Phase::Compute* compute = schedule.phases[p].compute();
    if (compute == nullptr) continue;
    for (const KernelCommand& command : compute->commands) {
      if (command.output != tensor &&
          std::find(command.inputs.begin(), command.inputs.end(), tensor) == command.inputs.end()) {
        continue;
      }
      uses.push_back(fmt::format("{}:{}:{}", p, command.specialization.operation,
                                 command.specialization.role));
      if (uses.size() == kShown) break;
    }
  }
  return fmt::format("{}", fmt::join(uses, ", "));
}

[[nodiscard]] bool backs(const Allocation& home, const Allocation& alias) {
  return home.address <= alias.address && saturating_end(home) >= alias.address + alias.size &&
         home.live_from <= alias.live_from && home.live_until >= alias.live_until;
}

// Accepts an alias covered by one home or alias of its source on the same tile, whatever that
// allocation's size or lifetime. The alias itself is never its own backing: a tensor that
// aliases itself owns no memory, and taking it out of the overlap sweep would hide every
// conflict of its bytes.
[[nodiscard]] std::expected<void, CompileError> check_alias(std::span<const Allocation> allocations,
                                                            const AllocationIndex& index,
                                                            std::size_t alias_index,
                                                            TensorId source) {
  const Allocation& alias = allocations[alias_index];
  const AllocationCandidates candidates = index.at(source, alias.tile);
  for (auto it = candidates.begin(); it != candidates.end(); ++it) {
    if (it->kind.has_home_address() && it.index() != alias_index && backs(*it, alias)) return {};
  }
  std::vector<std::string> local;
  for (const Allocation& a : candidates) {
    if (a.kind.has_home_address()) local.push_back(local_candidate(a));
  }
  std::vector<std::string> global;
  for (const Allocation& a : allocations) {
    if (a.tensor == source) global.push_back(global_candidate(a));
  }
  return std::unexpected(CompileError::memory(fmt::format(
      "tensor {} alias 0x{:x}..0x{:x}@{}..{} on tile {} is not backed by source tensor {} "
      "(local: {}; global: {})",
      alias.tensor, alias.address, alias.address + alias.size, alias.live_from, alias.live_until,
      alias.tile, source, fmt::join(local, ", "), fmt::join(global, ", "))));
}

struct Event {
  std::uint64_t phase;
  bool starts;  // ends sort before starts at one phase, so back-to-back lifetimes never meet
  std::uint64_t index;
  friend auto operator<=>(const Event&, const Event&) = default;
};

[[nodiscard]] CompileError overlap(const Schedule& schedule, std::uint16_t tile,
                                   const Allocation& a, const Allocation& b) {
  return CompileError::memory(
      fmt::format("live tensors {} ({}; {}) and {} ({}; {}) overlap on tile {}: "
                  "0x{:x}..0x{:x} at phases {}..{} and 0x{:x}..0x{:x} at phases {}..{}",
                  a.tensor, a.kind.debug(), usage(schedule, a.tensor), b.tensor, b.kind.debug(),
                  usage(schedule, b.tensor), tile, a.address, a.address + a.size, a.live_from,
                  a.live_until, b.address, b.address + b.size, b.live_from, b.live_until));
}

// `members` are the tile's occupying allocations in list order; their ends fit 32 bits.
// `events` and `active` are scratch space of the caller.
[[nodiscard]] std::expected<void, CompileError> sweep_tile(
    const Schedule& schedule, std::span<const Allocation> all, std::uint16_t tile,
    std::span<const std::uint64_t> members, std::vector<Event>& events,
    std::set<std::pair<std::uint32_t, std::uint64_t>>& active) {
  events.clear();
  for (const std::uint64_t i : members) {
    events.push_back({all[i].live_from, true, i});
    if (all[i].live_until != kForever) events.push_back({all[i].live_until, false, i});
  }
  std::sort(events.begin(), events.end());

  // The live allocations as (address, index). A tree keeps every insertion logarithmic even
  // when one tile holds hundreds of thousands of live allocations.
  active.clear();
  for (const Event& e : events) {
    const Allocation& a = all[e.index];
    const std::pair key(a.address, e.index);
    const auto next = active.lower_bound(key);
    if (!e.starts) {
      active.erase(next);
      continue;
    }
    if (next != active.begin()) {
      const Allocation& previous = all[std::prev(next)->second];
      if (previous.address + previous.size > a.address)
        return std::unexpected(overlap(schedule, tile, a, previous));
    }
    if (next != active.end()) {
      const Allocation& following = all[next->second];
      if (following.address < a.address + a.size)
        return std::unexpected(overlap(schedule, tile, a, following));
    }
    active.insert(next, key);
  }
  return {};
}

}  // namespace

std::expected<void, CompileError> Schedule::validate_allocations() const {
  return validate_allocations(allocations);
}

std::expected<void, CompileError> Schedule::validate_allocations(
    std::span<const Allocation> list) const {
  // Built at the first alias; schedules without aliases never pay for it.
  std::optional<AllocationIndex> index;
  std::vector<std::uint64_t> occupying;  // indices that take part in the sweep, in list order

  for (std::size_t i = 0; i < list.size(); ++i) {
    const Allocation& a = list[i];
    if (a.tile >= tile_count) {
      return std::unexpected(CompileError::memory(
          fmt::format("tensor {} is allocated on tile {}, outside the {}-tile schedule", a.tensor,
                      a.tile, tile_count)));
    }
    if (a.size > std::numeric_limits<std::uint32_t>::max() - a.address) {
      return std::unexpected(CompileError::memory(
          fmt::format("tensor {} allocation address overflows on tile {}", a.tensor, a.tile)));
    }
    if (a.size == 0 || a.live_from >= a.live_until) continue;  // occupies nothing
    const AllocationKind::HomeAlias* alias = a.kind.home_alias();
    if (alias == nullptr) {
      occupying.push_back(i);
      continue;
    }
    // A backed alias's bytes belong to its source, so it takes no part in the sweep.
    if (!index) index.emplace(list);
    if (auto backed = check_alias(list, *index, i, alias->source); !backed) return backed;
  }

  // Group the occupying allocations by tile, keeping list order within each tile.
  std::vector<std::size_t> tile_start(std::size_t{tile_count} + 1, 0);
  for (const std::uint64_t i : occupying) ++tile_start[list[i].tile + 1u];
  for (std::size_t t = 0; t < tile_count; ++t) tile_start[t + 1] += tile_start[t];
  std::vector<std::uint64_t> by_tile(occupying.size());
  std::vector<std::size_t> fill(tile_start.begin(), tile_start.end() - 1);
  for (const std::uint64_t i : occupying) by_tile[fill[list[i].tile]++] = i;

  // Tiles share no allocation, so each is swept on the worker pool with scratch space of its
  // own; the lowest failing tile's conflict is reported, as a sweep in tile order would.
  auto swept = qel_support::parallel_map(
      std::size_t{tile_count}, [&](std::size_t t) -> std::expected<std::monostate, CompileError> {
        const std::span<const std::uint64_t> members(by_tile.data() + tile_start[t],
                                                     tile_start[t + 1] - tile_start[t]);
        std::vector<Event> events;
        std::set<std::pair<std::uint32_t, std::uint64_t>> active;
        if (auto r =
                sweep_tile(*this, list, static_cast<std::uint16_t>(t), members, events, active);
            !r) {
          return std::unexpected(r.error());
        }
        return std::monostate{};
      });
  if (!swept) return std::unexpected(swept.error());
  return {};
}

}  // namespace qel_compiler
