// Exchange lowering: each exchange phase's transfers merged into send groups, colored into
// conflict-free slots, and the slots composed one after another into one timed exchange
// program per taking-part tile. Schedule::lower_exchanges_with_index (declared with Schedule)
// returns these records; Schedule::lower_tile_programs turns them into per-tile steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <unordered_set>
#include <vector>

#include "qel_compiler/error.hpp"
#include "qel_compiler/ids.hpp"
#include "qel_compiler/memory.hpp"
#include "qel_compiler/schedule.hpp"
#include "qel_exchange/exchange_plan.hpp"

namespace qel_compiler {

// One send group of the phase being lowered: one tile sends one region of one tensor, of one
// size, to every tile of `destinations` (ascending, no repeats once grouping is complete).
struct PendingGroup {
  std::uint16_t source = 0;
  TensorId tensor;
  std::uint32_t bytes = 0;
  std::vector<std::uint16_t> destinations;
  friend bool operator==(const PendingGroup&, const PendingGroup&) = default;
};

// A tensor's data present on a tile.
struct TensorOnTile {
  TensorId tensor;
  std::uint16_t tile = 0;
  friend bool operator==(const TensorOnTile&, const TensorOnTile&) = default;
};

struct TensorOnTileHash {
  std::size_t operator()(const TensorOnTile& t) const noexcept {
    return std::hash<std::uint64_t>{}(t.tensor.value * 0x9e3779b97f4a7c15u ^ t.tile);
  }
};

// Only ever asked for membership, so its iteration order decides nothing.
using AvailabilitySet = std::unordered_set<TensorOnTile, TensorOnTileHash>;

// One color class: groups that share no tile, in ascending group index.
using ExchangeSlot = std::vector<PendingGroup>;

struct ExchangeSlots {
  std::vector<ExchangeSlot> slots;         // in an order in which every sender has its data
  AvailabilitySet available_before_phase;  // the staged data present when the phase starts
};

// Rejects a transfer to its own tile or of 0 bytes ("invalid exchange transfer") and a second
// transfer of one tensor to one tile ("multiple sends target one tensor region in an epoch");
// the first failing transfer in list order decides.
[[nodiscard]] std::expected<void, CompileError> validate_transfers(
    std::span<const Transfer> transfers);

// True when the pair is in `set`, or when the tensor has a Home or HomeAlias allocation on the
// tile, whatever that allocation's lifetime.
[[nodiscard]] bool location_available(const AvailabilitySet& set, TensorId tensor,
                                      std::uint16_t tile, const AllocationIndex& index);

// Validates, groups and colors the transfers of exchange phase `phase`, and orders the color
// classes so that data can be forwarded within the phase. Every transfer tile must be below
// `tile_count`, else "exchange transfer tile {} exceeds tile count {}".
[[nodiscard]] std::expected<ExchangeSlots, CompileError> plan_exchange_slots(
    std::uint64_t phase, std::span<const Transfer> transfers, std::uint64_t tile_count,
    const AvailabilitySet& available_staging, const AllocationIndex& index);

// Lowering patches absolute tile addresses into every program.
enum class ExchangeAddressing : std::uint8_t { Relative = 0, Absolute = 1 };

struct ExchangeCost {
  std::uint32_t launches = 0;          // 1 for a phase with at least one group
  std::uint64_t estimated_cycles = 0;  // the phase's horizon
  std::uint64_t payload_words = 0;     // each group counted once, however many receivers
  friend bool operator==(const ExchangeCost&, const ExchangeCost&) = default;
};

struct LoweredExchangeGroup {
  std::uint16_t source_tile = 0;
  std::vector<std::uint16_t> destination_tiles;  // ascending
  TensorId tensor;
  std::uint32_t bytes = 0;
  ExchangeAddressing addressing = ExchangeAddressing::Absolute;
  qel_exchange::PlanProgram sender{};                // patched
  std::vector<qel_exchange::PlanProgram> receivers;  // patched, one per destination tile
  friend bool operator==(const LoweredExchangeGroup&, const LoweredExchangeGroup&) = default;
};

// All slots of one exchange phase composed into one launch.
struct LoweredExchangeEpoch {
  std::vector<LoweredExchangeGroup> groups;  // slot by slot, group by group
  // One entry per tile that sends or receives in the phase: its finished program, which
  // starts with the plan entry word, ends with the return word and lasts the phase's horizon.
  std::map<std::uint16_t, std::vector<std::uint32_t>> tile_rows;
  ExchangeCost cost;
};

struct LoweredExchangePhase {
  std::uint64_t phase = 0;                   // index in the schedule's phase list
  std::vector<LoweredExchangeEpoch> epochs;  // empty without transfers, else exactly one
  ExchangeCost cost;                         // the epoch's cost, or zero
};

}  // namespace qel_compiler
