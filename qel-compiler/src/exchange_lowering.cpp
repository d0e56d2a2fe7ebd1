// Exchange epoch composition: every exchange phase becomes one launch in which the phase's
// slots run one after another, each tile's sender and receiver rows merged in time order into
// one program that lasts exactly the phase's horizon.
#include "qel_compiler/lowering.hpp"

#include "exchange_composition.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "qel_exchange/plan_patches.hpp"
#include "qel_exchange/plan_program.hpp"
#include "qel_exchange/topology.hpp"
#include "qel_support/log.hpp"
#include "qel_support/prefault.hpp"

namespace qel_compiler {
namespace {

using qel_exchange::PlanProgram;
using qel_exchange::PlanProgramBuilder;

template <typename T>
using CompileResult = std::expected<T, CompileError>;

std::string hex_words(std::span<const std::uint32_t> words) {
  return fmt::format("[{:#010x}]", fmt::join(words, ", "));
}

std::string render_receivers(std::span<const PlanProgram> receivers) {
  std::string out = "[";
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    if (i != 0) out += ", ";
    out += hex_words(receivers[i]);
  }
  return out + "]";
}

std::string render_tile_rows(const exchange_detail::ComposedPhase& phase) {
  std::string out = "{";
  for (std::size_t i = 0; i < phase.tiles.size(); ++i) {
    if (out.size() > 1) out += ", ";
    out += fmt::format("{}: {}", phase.tiles[i], hex_words(phase.row(i)));
  }
  return out + "}";
}

// When each staged copy may be sent on: a copy written by exchange phase p is present from
// phase p + 1 (or its live_from, if later) until, not including, its live_until. Pairs can be
// staged by several allocations at once and stay present until the last of them ends.
class StagingAvailability {
 public:
  StagingAvailability(std::span<const Allocation> allocations, std::uint64_t phase_count)
      : additions_(phase_count + 1), removals_(phase_count + 1) {
    constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
    for (const Allocation& a : allocations) {
      const auto* staging = a.kind.exchange_staging();
      if (staging == nullptr) continue;
      const std::uint64_t written = staging->phase == kLast ? kLast : staging->phase + 1;
      const std::uint64_t available_from = std::max(a.live_from, written);
      if (available_from < a.live_until && available_from < phase_count) {
        additions_[available_from].push_back(TensorOnTile{a.tensor, a.tile});
        if (a.live_until < phase_count + 1) {
          removals_[a.live_until].push_back(TensorOnTile{a.tensor, a.tile});
        }
      }
    }
  }

  // Moves to phase `phase`; phases must be entered in ascending order, none skipped.
  void enter(std::uint64_t phase) {
    for (const TensorOnTile& pair : removals_[phase]) {
      const auto count = counts_.find(pair);
      if (--count->second == 0) {
        counts_.erase(count);
        present_.erase(pair);
      }
    }
    for (const TensorOnTile& pair : additions_[phase]) {
      ++counts_[pair];
      present_.insert(pair);
    }
  }

  [[nodiscard]] const AvailabilitySet& present() const { return present_; }

 private:
  std::vector<std::vector<TensorOnTile>> additions_;
  std::vector<std::vector<TensorOnTile>> removals_;
  std::unordered_map<TensorOnTile, std::uint64_t, TensorOnTileHash> counts_;
  AvailabilitySet present_;
};

// Where the sender reads the group's data. Data already on the tile when the phase starts is
// read from an earlier phase's staging copy, else its home; data that only arrives during
// the phase is read from where this phase's earlier slot wrote it.
CompileResult<std::uint32_t> source_address(const PendingGroup& group, std::uint64_t phase,
                                            const AvailabilitySet& available_before_phase,
                                            const AllocationIndex& index) {
  const Allocation* same_phase = nullptr;
  const Allocation* earlier = nullptr;
  const Allocation* home = nullptr;
  for (const Allocation& a : index.at(group.tensor, group.source)) {
    if (const auto* staging = a.kind.exchange_staging()) {
      if (staging->phase == phase) {
        if (same_phase == nullptr) same_phase = &a;
      } else if (staging->phase < phase && a.live_in(phase)) {
        if (earlier == nullptr) earlier = &a;
      }
    } else if (home == nullptr) {
      home = &a;
    }
  }
  // location_available, without a second walk of the candidates.
  const bool present_before =
      home != nullptr || available_before_phase.contains(TensorOnTile{group.tensor, group.source});
  const Allocation* const order_before[] = {earlier, home, same_phase};
  const Allocation* const order_during[] = {same_phase, earlier, home};
  for (const Allocation* chosen : present_before ? order_before : order_during) {
    if (chosen != nullptr) return chosen->address;
  }
  return std::unexpected(CompileError::memory(fmt::format(
      "missing source allocation for tensor {} on tile {}", group.tensor, group.source)));
}

CompileResult<std::vector<std::uint32_t>> destination_addresses(const PendingGroup& group,
                                                                std::uint64_t phase,
                                                                const AllocationIndex& index) {
  std::vector<std::uint32_t> addresses;
  addresses.reserve(group.destinations.size());
  // The destinations ascend, so one walk along the tensor's allocations finds them all.
  TensorAllocations allocations = index.of(group.tensor);
  for (const std::uint16_t d : group.destinations) {
    const Allocation* found = nullptr;
    for (const Allocation& a : allocations.on(d)) {
      const auto* staging = a.kind.exchange_staging();
      if (staging != nullptr && staging->phase == phase) {
        found = &a;
        break;
      }
    }
    if (found == nullptr) {
      return std::unexpected(CompileError::memory(
          fmt::format("missing staging allocation for tensor {} on tile {}", group.tensor, d)));
    }
    addresses.push_back(found->address);
  }
  return addresses;
}

struct GroupPrograms {
  PlanProgram sender{};
  std::vector<PlanProgram> receivers;
};

// A lone receiver in the first slot takes the point-to-point plan. Everything in a later slot
// goes through the multicast encoder, whose programs offset_plan can delay far beyond the
// multicast start-cycle range.
CompileResult<GroupPrograms> plan_group(const qel_exchange::Topology& topology,
                                        const PendingGroup& group, std::uint32_t words,
                                        std::uint32_t schedule_offset) {
  if (group.destinations.size() == 1 && schedule_offset == 0) {
    auto plan = topology.point_to_point(group.source, group.destinations.front(), words);
    if (!plan) return std::unexpected(plan.error());
    auto source_physical = topology.physical(group.source);
    if (!source_physical) return std::unexpected(source_physical.error());
    auto receiver = qel_exchange::finalize_point_receiver(plan->receiver, *source_physical);
    if (!receiver) return std::unexpected(receiver.error());
    return GroupPrograms{plan->sender, {*receiver}};
  }
  auto plan = topology.multicast(group.source, group.destinations, words, 0);
  if (!plan) return std::unexpected(plan.error());
  GroupPrograms out{plan->sender, std::move(plan->receivers)};
  if (auto moved = qel_exchange::offset_plan(out.sender, schedule_offset); !moved) {
    return std::unexpected(moved.error());
  }
  for (PlanProgram& receiver : out.receivers) {
    if (auto moved = qel_exchange::offset_plan(receiver, schedule_offset); !moved) {
      return std::unexpected(moved.error());
    }
  }
  return out;
}

// One program builder per tile, kept from phase to phase so that a phase pays only for the
// tiles that take part in it.
class TileBuilders {
 public:
  explicit TileBuilders(std::uint16_t tile_count) : builders_(tile_count), in_use_(tile_count, 0) {}

  PlanProgramBuilder& of(std::uint16_t tile) {
    if (in_use_[tile] == 0) {
      in_use_[tile] = 1;
      used_.push_back(tile);
      // A fresh program: the entry word and no cycles. The builder keeps its words'
      // capacity from phase to phase, so that rows cost no allocation of their own.
      PlanProgramBuilder& builder = builders_[tile];
      builder.words.clear();
      builder.words.reserve(kTypicalRowWords);
      builder.words.push_back(qel_exchange::kPlanEntryWord);
      builder.event_cycles = 0;
    }
    return builders_[tile];
  }

  // Finishes every builder in use, in ascending tile order, into the phase's rows, and
  // frees them for the next phase.
  CompileResult<void> finish(std::uint32_t horizon, exchange_detail::ComposedPhase& out) {
    // In ascending tile order: a walk of the flags costs less than sorting the phase's
    // thousand-odd tiles.
    std::size_t next = 0;
    for (std::uint16_t tile = 0; next < used_.size(); ++tile) {
      if (in_use_[tile] != 0) used_[next++] = tile;
    }
    // Finishing adds at most a delay and the return word to a row.
    std::size_t words = 0;
    for (const std::uint16_t tile : used_) words += builders_[tile].words.size() + 2;
    out.words.reserve(words);
    qel_support::prefault_reserved(out.words);  // the rows fill it
    out.row_starts.reserve(used_.size() + 1);
    for (const std::uint16_t tile : used_) {
      in_use_[tile] = 0;
      auto row = std::move(builders_[tile]).finish(horizon);
      if (!row) return std::unexpected(row.error());
      out.row_starts.push_back(out.words.size());
      out.words.insert(out.words.end(), row->begin(), row->end());
      builders_[tile].words = std::move(*row);  // its capacity serves the tile's next row
    }
    out.row_starts.push_back(out.words.size());
    out.tiles = std::move(used_);
    used_ = {};
    return {};
  }

 private:
  // A tile that receives two blocks in a phase ends with about a dozen words.
  static constexpr std::size_t kTypicalRowWords = 16;

  std::vector<PlanProgramBuilder> builders_;
  std::vector<std::uint8_t> in_use_;  // a byte per tile: asked for every row
  std::vector<std::uint16_t> used_;
};

// One exchange phase under composition.
class PhaseComposer {
 public:
  PhaseComposer(const qel_exchange::Topology& topology, const AllocationIndex& index,
                std::uint64_t phase, const AvailabilitySet& available_before_phase,
                TileBuilders& builders, bool keep_groups)
      : topology_(topology),
        index_(index),
        phase_(phase),
        available_before_phase_(available_before_phase),
        builders_(builders),
        keep_groups_(keep_groups) {}

  // Slots start one cycle after the last event of everything before them; the first at 0.
  CompileResult<void> add_slot(const ExchangeSlot& slot) {
    const std::uint32_t schedule_offset = horizon_ == 0 ? 0 : horizon_ + 1;
    std::uint32_t slot_horizon = horizon_;
    for (const PendingGroup& group : slot) {
      auto cycles = add_group(group, schedule_offset);
      if (!cycles) return std::unexpected(cycles.error());
      slot_horizon = std::max(slot_horizon, *cycles);
    }
    horizon_ = slot_horizon;
    return {};
  }

  CompileResult<exchange_detail::ComposedPhase> finish(bool any_slot) && {
    cost_.launches = any_slot ? 1 : 0;
    cost_.estimated_cycles = horizon_;
    exchange_detail::ComposedPhase out;
    out.phase = phase_;
    if (auto finished = builders_.finish(horizon_, out); !finished) {
      return std::unexpected(finished.error());
    }
    QEL_DEBUG("qel_compiler", "composed exchange programs", {"horizon", horizon_},
              {"tile_rows", render_tile_rows(out)});
    if (group_count_ != 0) {
      out.has_epoch = true;
      out.groups = std::move(groups_);
      out.cost = cost_;
    }
    return out;
  }

 private:
  // Returns the cycle at which the group's last event ends.
  CompileResult<std::uint32_t> add_group(const PendingGroup& group, std::uint32_t schedule_offset) {
    if (group.bytes % 4 != 0) {
      return std::unexpected(CompileError::graph(
          fmt::format("tensor {} exchange size is not whole words", group.tensor)));
    }
    const std::uint32_t words = group.bytes / 4;
    auto source = source_address(group, phase_, available_before_phase_, index_);
    if (!source) return std::unexpected(source.error());
    auto destinations = destination_addresses(group, phase_, index_);
    if (!destinations) return std::unexpected(destinations.error());

    auto programs = plan_group(topology_, group, words, schedule_offset);
    if (!programs) return std::unexpected(programs.error());
    if (auto patched = qel_exchange::patch_sender_address(programs->sender, *source); !patched) {
      return std::unexpected(patched.error());
    }
    for (std::size_t k = 0; k < programs->receivers.size(); ++k) {
      auto patched =
          qel_exchange::patch_receiver_address(programs->receivers[k], (*destinations)[k]);
      if (!patched) return std::unexpected(patched.error());
    }
    QEL_DEBUG("qel_compiler", "lowered multicast rows", {"source", group.source},
              {"destinations", fmt::format("[{}]", fmt::join(group.destinations, ", "))},
              {"destination_addresses", fmt::format("[{:#x}]", fmt::join(*destinations, ", "))},
              {"sender", hex_words(programs->sender)},
              {"receivers", render_receivers(programs->receivers)});

    // A row keeps its events at the cycles it was planned for, so once appended its tile's
    // program ends exactly where the row's own events end (plan programs hold no timed word
    // after their return word): the group ends at the latest of those.
    PlanProgramBuilder& sender = builders_.of(group.source);
    if (auto appended = sender.append_scheduled_row(programs->sender); !appended) {
      return std::unexpected(appended.error());
    }
    std::uint32_t group_cycles = sender.event_cycles;
    for (std::size_t k = 0; k < programs->receivers.size(); ++k) {
      PlanProgramBuilder& receiver = builders_.of(group.destinations[k]);
      if (auto appended = receiver.append_scheduled_row(programs->receivers[k]); !appended) {
        return std::unexpected(appended.error());
      }
      group_cycles = std::max(group_cycles, receiver.event_cycles);
    }
    cost_.payload_words += words;
    ++group_count_;
    if (keep_groups_) {
      groups_.push_back(LoweredExchangeGroup{group.source, group.destinations, group.tensor,
                                             group.bytes, ExchangeAddressing::Absolute,
                                             programs->sender, std::move(programs->receivers)});
    }
    return group_cycles;
  }

  const qel_exchange::Topology& topology_;
  const AllocationIndex& index_;
  std::uint64_t phase_;
  const AvailabilitySet& available_before_phase_;
  TileBuilders& builders_;
  bool keep_groups_;
  std::size_t group_count_ = 0;
  std::vector<LoweredExchangeGroup> groups_;
  ExchangeCost cost_;
  std::uint32_t horizon_ = 0;
};

}  // namespace

namespace exchange_detail {

std::expected<void, CompileError> compose_exchange_phases(
    const Schedule& schedule, const qel_exchange::Topology& topology,
    const AllocationIndex& allocation_index, bool keep_groups,
    const std::function<void(ComposedPhase&&)>& sink) {
  if (topology.tile_count() < schedule.tile_count) {
    return std::unexpected(CompileError::graph("exchange topology has too few tiles"));
  }
  const std::vector<Phase>& phases = schedule.phases;
  StagingAvailability staging(schedule.allocations, phases.size());
  TileBuilders builders(schedule.tile_count);
  SlotScratch slot_scratch;
  std::uint64_t lowered = 0;
  std::uint64_t launches = 0;
  for (std::uint64_t i = 0; i < phases.size(); ++i) {
    staging.enter(i);
    const Phase::Exchange* exchange = phases[i].exchange();
    if (exchange == nullptr) continue;

    // Bounded by the schedule's tiles rather than the topology's: a row for a tile beyond
    // tile_count would have no program to land in.
    auto slots = plan_exchange_slots(i, exchange->transfers, schedule.tile_count, staging.present(),
                                     allocation_index, slot_scratch);
    if (!slots) return std::unexpected(slots.error());
    PhaseComposer composer(topology, allocation_index, i, slots->available_before_phase, builders,
                           keep_groups);
    for (const ExchangeSlot& slot : slots->slots) {
      if (auto added = composer.add_slot(slot); !added) return std::unexpected(added.error());
    }
    auto phase = std::move(composer).finish(!slots->slots.empty());
    if (!phase) return std::unexpected(phase.error());
    ++lowered;
    launches += phase->cost.launches;
    sink(std::move(*phase));
  }
  QEL_INFO("qel_compiler", "lowered exchange schedule", {"phases", lowered},
           {"launches", launches});
  return {};
}

}  // namespace exchange_detail

std::expected<std::vector<LoweredExchangePhase>, CompileError> Schedule::lower_exchanges_with_index(
    const qel_exchange::Topology& topology, const AllocationIndex& allocation_index) const {
  std::vector<LoweredExchangePhase> lowered;
  auto composed = exchange_detail::compose_exchange_phases(
      *this, topology, allocation_index, true, [&](exchange_detail::ComposedPhase&& phase) {
        LoweredExchangePhase out{phase.phase, {}, {}};
        if (phase.has_epoch) {
          std::map<std::uint16_t, std::vector<std::uint32_t>> tile_rows;
          for (std::size_t k = 0; k < phase.tiles.size(); ++k) {
            const auto row = phase.row(k);
            tile_rows.emplace_hint(tile_rows.end(), phase.tiles[k],
                                   std::vector<std::uint32_t>(row.begin(), row.end()));
          }
          out.cost = phase.cost;
          out.epochs.push_back(
              LoweredExchangeEpoch{std::move(phase.groups), std::move(tile_rows), phase.cost});
        }
        lowered.push_back(std::move(out));
      });
  if (!composed) return std::unexpected(composed.error());
  return lowered;
}

}  // namespace qel_compiler
