/*
 * Builds a per-tile memory profile from the schedule's allocations, turning each allocation into a
 * region with an address, a size, a category, a lifetime and a readable name. The name is taken,
 * in order of preference, from the host bindings whose slices overlap the allocation on its
 * physical tile, then from the first compute command that writes the tensor on that tile, then
 * from the kernel that reads a staged tensor in the next phase, and otherwise from the
 * allocation's kind. BindingIntervals and ProfileScheduleIndex are built once per graph, so each
 * allocation's lookups stay small. Logical tiles are mapped to physical ones through the k730
 * topology.
 */
#include "qel_runtime/memory_profile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "profile_schedule_index.hpp"
#include "qel_compiler/schedule.hpp"
#include "qel_exchange/topology.hpp"
#include "qel_runtime/executable_graph.hpp"
#include "qel_support/tile_memory_map.hpp"

namespace qel_runtime {
namespace {

using qel_compiler::Allocation;
using qel_compiler::KernelCommand;
using qel_compiler::Schedule;
using qel_package::memory_profile::MemoryProfile;
using qel_package::memory_profile::MemoryRegion;
using qel_package::memory_profile::TileMemory;

// This is the cap for saturating address arithmetic, so an end past 32 bits clamps instead of
// wrapping.
constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// Uses the command's "label" metadata when it is present, and otherwise the specialization's
// operation name.
std::string_view kernel_name(const KernelCommand& command) {
  return command.metadata.find("label").value_or(command.specialization.operation);
}

// The phase right after a staging allocation's exchange, where the staged tensor is read;
// none for other kinds or when the schedule ends there. Written so that a staging phase at the
// top of the range cannot wrap to phase 0.
std::optional<std::uint64_t> reading_phase(const Schedule& schedule, const Allocation& allocation) {
  const auto* staging = allocation.kind.exchange_staging();
  // For example, with 10 phases a staging phase of 4 gives reading phase 5, while a staging phase
  // of 9, or any out-of-range phase, gives none.
  if (staging == nullptr || staging->phase >= schedule.phases.size() ||
      staging->phase + 1 == schedule.phases.size()) {
    return std::nullopt;
  }
  return staging->phase + 1;
}

bool reads(const KernelCommand& command, const Allocation& allocation) {
  // Writing the tensor does not count as reading it: the tensor must appear among the command's
  // inputs, and the command must be on the allocation's tile.
  return command.tile == allocation.tile &&
         std::ranges::find(command.inputs, allocation.tensor) != command.inputs.end();
}

// The naming rules, with the staged tensor's reader already looked up.
std::string name_allocation(const Allocation& allocation,
                            std::span<const std::string> binding_names,
                            const OutputNames& output_names, const KernelCommand* staged_reader) {
  // Overlapping bindings take precedence over every other source of a name, for example "weights,
  // bias".
  if (!binding_names.empty()) return fmt::format("{}", fmt::join(binding_names, ", "));
  if (const auto named = output_names.find({allocation.tile, allocation.tensor});
      named != output_names.end()) {
    return named->second;
  }
  if (staged_reader != nullptr) return fmt::format("input to {}", kernel_name(*staged_reader));
  if (const auto* alias = allocation.kind.home_alias()) {
    return fmt::format("tensor {} alias of {}", allocation.tensor, alias->source);
  }
  if (const auto* staging = allocation.kind.exchange_staging()) {
    return fmt::format("tensor {} staging for phase {}", allocation.tensor, staging->phase);
  }
  return fmt::format("tensor {} home", allocation.tensor);
}

std::string category(const Allocation& allocation) {
  // Kinds are tested in the same order as in name_allocation: alias first, then staging, and home
  // otherwise.
  if (allocation.kind.home_alias() != nullptr) return "home_alias";
  if (allocation.kind.exchange_staging() != nullptr) return "exchange_staging";
  return "home";
}

// The binding slices on each physical tile, sorted by (start, end), with the largest end up to
// each position, so that the slices overlapping a range are found by walking back from the
// last slice that starts before the range's end.
class BindingIntervals {
 public:
  [[nodiscard]] static Result<BindingIntervals> of(const ExecutableGraph& graph,
                                                   std::size_t tile_count) {
    BindingIntervals out;
    out.tiles_.resize(tile_count);
    for (const auto* list :
         {&graph.host_weights, &graph.host_inputs, &graph.host_outputs, &graph.outputs}) {
      for (const qel_package::Binding& binding : *list) {
        for (const qel_package::RegionSlice& slice : binding.slices) {
          // overlapping indexes tiles_ directly by physical tile, so every slice that is stored
          // must be on a tile below tile_count.
          if (slice.tile >= tile_count) {
            return fail(fmt::format("binding {} has a slice on physical tile {} of a {}-tile card",
                                    binding.name, slice.tile, tile_count));
          }
          // Both the size and the end saturate at kMax32, so an interval never ends before it
          // starts. For example, address 0xFFFFFFF0 with size 0x20 gives end kMax32.
          const std::uint32_t size =
              slice.size > kMax32 ? kMax32 : static_cast<std::uint32_t>(slice.size);
          const std::uint32_t end =
              slice.tile_address > kMax32 - size ? kMax32 : slice.tile_address + size;
          out.tiles_[slice.tile].intervals.push_back({slice.tile_address, end, &binding.name});
        }
      }
    }
    for (Tile& tile : out.tiles_) {
      // Sorting by start lets partition_point find the slices that begin before a range's end.
      // Ties are broken by end so the order is fully determined.
      std::ranges::sort(tile.intervals, [](const Interval& a, const Interval& b) {
        return std::tie(a.start, a.end) < std::tie(b.start, b.end);
      });
      tile.running_max_end.reserve(tile.intervals.size());
      // running_max_end[k] is the largest end among intervals 0..k. It never decreases, which is
      // what lets the backward walk in overlapping stop early. For example, [0,100), [10,20),
      // [30,40) give 100, 100, 100.
      std::uint32_t max_end = 0;
      for (const Interval& interval : tile.intervals) {
        max_end = std::max(max_end, interval.end);
        tile.running_max_end.push_back(max_end);
      }
    }
    return out;
  }

  // The names of the bindings with a slice overlapping [address, address + size) on the tile,
  // each once, in byte order.
  [[nodiscard]] std::vector<std::string> overlapping(std::uint16_t physical, std::uint32_t address,
                                                     std::uint32_t size) const {
    std::vector<std::string> names;
    const Tile& tile = tiles_[physical];
    const std::uint32_t end = address > kMax32 - size ? kMax32 : address + size;
    // k is the number of intervals that start before `end`; only these can overlap the range.
    auto k = static_cast<std::size_t>(
        std::ranges::partition_point(tile.intervals,
                                     [&](const Interval& i) { return i.start < end; }) -
        tile.intervals.begin());
    // The walk continues while some interval at or before k − 1 still reaches past `address`, and
    // each interval is tested on its own. For the intervals above, a query of [50,60) walks all
    // three and keeps only [0,100). A query of [200,210) stops at once, because 100 ≤ 200.
    while (k > 0 && tile.running_max_end[k - 1] > address) {
      --k;
      const Interval& interval = tile.intervals[k];
      // A binding can have several slices on one tile, so its name is added only once.
      if (interval.end > address && std::ranges::find(names, *interval.name) == names.end()) {
        names.push_back(*interval.name);
      }
    }
    std::ranges::sort(names);
    return names;
  }

 private:
  struct Interval {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    const std::string* name = nullptr;  // the graph's binding, which outlives the profile
  };
  struct Tile {
    std::vector<Interval> intervals;
    std::vector<std::uint32_t> running_max_end;
  };
  std::vector<Tile> tiles_;
};

// Maps (tile, output tensor) to the name from the first command that writes it, in phase and
// command order. Later writers of the same tensor do not replace that name.
OutputNames command_output_names(const Schedule& schedule) {
  OutputNames names;
  for (const auto& phase : schedule.phases) {
    const auto* compute = phase.compute();
    if (compute == nullptr) continue;
    for (const KernelCommand& command : compute->commands) {
      const auto key = std::pair(command.tile, command.output);
      if (!names.contains(key)) names.emplace(key, allocation_command_name(command));
    }
  }
  return names;
}

}  // namespace

std::string allocation_command_name(const KernelCommand& command) {
  const auto row = command.metadata.find("output_block_row");
  const auto column = command.metadata.find("output_block_column");
  // A GEMM kernel that carries both block-row and block-column metadata is named by its block, for
  // example "GEMM accumulator block (2, 3)"; any other kernel is named "output of <kernel>".
  if (command.specialization.operation.view().starts_with("gemm_") && row && column) {
    return fmt::format("GEMM accumulator block ({}, {})", *row, *column);
  }
  return fmt::format("output of {}", kernel_name(command));
}

std::string allocation_profile_name(const ExecutableGraph& graph, const Allocation& allocation,
                                    std::span<const std::string> binding_names,
                                    const OutputNames& output_names) {
  // Finds the staged reader by scanning every command of the reading phase, whereas
  // allocator_memory_profile uses the per-tile index instead.
  const KernelCommand* reader = nullptr;
  if (const auto phase = reading_phase(graph.schedule, allocation)) {
    // reading_phase only returns indices below phases.size(), so this index stays in range.
    if (const auto* compute = graph.schedule.phases[*phase].compute()) {
      const auto found = std::ranges::find_if(
          compute->commands, [&](const KernelCommand& c) { return reads(c, allocation); });
      if (found != compute->commands.end()) reader = &*found;
    }
  }
  return name_allocation(allocation, binding_names, output_names, reader);
}

Result<MemoryProfile> allocator_memory_profile(const ExecutableGraph& graph) {
  // Physical tile numbers come from the k730 topology whatever the graph is.
  const auto topology = qel_exchange::Topology::k730();
  const Schedule& schedule = graph.schedule;
  auto bindings = BindingIntervals::of(graph, topology.tile_count());
  // A binding slice on a nonexistent physical tile fails the whole profile.
  if (!bindings) return std::unexpected(bindings.error());
  const OutputNames output_names = command_output_names(schedule);
  // A staged tensor's reader is looked up among its tile's commands of the reading phase only;
  // scanning the whole phase for each of the default network's 660,000 staging allocations
  // would take minutes.
  const ProfileScheduleIndex index(schedule);
  const auto staged_reader = [&](const Allocation& allocation) -> const KernelCommand* {
    const auto phase = reading_phase(schedule, allocation);
    if (!phase) return nullptr;
    for (const KernelCommand* command : index.commands(*phase, allocation.tile)) {
      if (reads(*command, allocation)) return command;
    }
    return nullptr;
  };

  // Allocations by logical tile, each list in schedule order.
  std::vector<std::vector<const Allocation*>> by_tile(schedule.tile_count);
  for (const Allocation& allocation : schedule.allocations) {
    // Allocations on logical tiles at or beyond schedule.tile_count are left out of the profile.
    if (allocation.tile < schedule.tile_count) by_tile[allocation.tile].push_back(&allocation);
  }

  MemoryProfile profile{.memory_base = qel_support::tile_memory::kBase,
                        .memory_size = qel_support::tile_memory::kSize,
                        .tiles = {}};
  profile.tiles.reserve(schedule.tile_count);
  for (std::uint16_t logical = 0; logical < schedule.tile_count; ++logical) {
    const auto physical = topology.physical(logical);
    if (!physical) return fail(physical.error());
    TileMemory& tile = profile.tiles.emplace_back(TileMemory{logical, *physical, {}});
    tile.regions.reserve(by_tile[logical].size());
    for (const Allocation* allocation : by_tile[logical]) {
      // Binding slices are recorded by physical tile, so the lookup uses the mapped tile rather
      // than the logical one.
      const auto names = bindings->overlapping(*physical, allocation->address, allocation->size);
      tile.regions.push_back(MemoryRegion{
          .address = allocation->address,
          .size = allocation->size,
          .category = category(*allocation),
          .name = name_allocation(*allocation, names, output_names, staged_reader(*allocation)),
          .tensor = allocation->tensor.value,
          .live_from = allocation->live_from,
          .live_until = allocation->live_until});
    }
    // A stable sort keeps schedule order among regions with equal address and lifetime, so the
    // output order is fully determined.
    std::ranges::stable_sort(tile.regions, [](const MemoryRegion& a, const MemoryRegion& b) {
      return std::tie(a.address, a.live_from, a.live_until) <
             std::tie(b.address, b.live_from, b.live_until);
    });
  }
  return profile;
}

}  // namespace qel_runtime
