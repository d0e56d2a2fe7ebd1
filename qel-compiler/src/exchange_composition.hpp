// The core of exchange lowering, shared by Schedule::lower_exchanges_with_index and tile
// program lowering. Tile program lowering keeps only the finished rows, so it asks for them
// without the send group records and without a map node per row.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "qel_compiler/error.hpp"
#include "qel_compiler/lowering.hpp"
#include "qel_compiler/schedule.hpp"

namespace qel_compiler::exchange_detail {

// One exchange phase, composed.
struct ComposedPhase {
  std::uint64_t phase = 0;
  bool has_epoch = false;                    // the phase has at least one send group
  std::vector<LoweredExchangeGroup> groups;  // empty unless asked for
  // The finished rows of the tiles that take part, in ascending tile order, one after
  // another in `words`: tile k's row is words[row_starts[k]..row_starts[k + 1]].
  std::vector<std::uint16_t> tiles;
  std::vector<std::uint32_t> words;
  std::vector<std::size_t> row_starts;

  [[nodiscard]] std::span<const std::uint32_t> row(std::size_t k) const {
    return std::span(words).subspan(row_starts[k], row_starts[k + 1] - row_starts[k]);
  }
  ExchangeCost cost;
};

// Working space of slot planning that lowering keeps from phase to phase, so that each phase
// reuses the memory of the one before instead of the allocator's fresh pages.
struct SlotScratch {
  std::vector<std::uint32_t> group_table;
  std::vector<std::uint32_t> group_of;
  std::vector<std::uint32_t> group_sizes;
  std::vector<std::uint32_t> tile_begin;
  std::vector<std::uint32_t> members;
  std::vector<std::uint32_t> fill;
  std::vector<std::uint32_t> met;
};

// plan_exchange_slots working in `scratch`.
[[nodiscard]] std::expected<ExchangeSlots, CompileError> plan_exchange_slots(
    std::uint64_t phase, std::span<const Transfer> transfers, std::uint64_t tile_count,
    const AvailabilitySet& available_staging, const AllocationIndex& index, SlotScratch& scratch);

// Composes every exchange phase of `schedule` in phase order and hands each to `sink`; the
// first failure ends the walk and is returned. Logs what lower_exchanges_with_index logs.
[[nodiscard]] std::expected<void, CompileError> compose_exchange_phases(
    const Schedule& schedule, const qel_exchange::Topology& topology,
    const AllocationIndex& allocation_index, bool keep_groups,
    const std::function<void(ComposedPhase&&)>& sink);

}  // namespace qel_compiler::exchange_detail
