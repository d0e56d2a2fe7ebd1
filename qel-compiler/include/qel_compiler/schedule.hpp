// The schedule model: tensors placed in tile memory over ranges of phases, and the ordered
// phases (exchanges between tiles, or compute steps in which tiles run kernels).
//
// Every record is a plain value owned by its container; copying a Schedule copies it whole
// (command metadata, kernel shapes and texts are shared immutably, which copies cannot
// observe).
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "qel_compiler/error.hpp"
#include "qel_compiler/ids.hpp"
#include "qel_compiler/kernel_shape.hpp"
#include "qel_compiler/metadata.hpp"
#include "qel_compiler/tensor_list.hpp"
#include "qel_compiler/text.hpp"

namespace qel_exchange {
struct Topology;
}

namespace qel_compiler {

class AllocationIndex;
struct LoweredExchangePhase;
struct LoweredTileProgram;

// `live_until` of an allocation that lives to the end of the run, whatever the phase count.
inline constexpr std::uint64_t kForever = std::numeric_limits<std::uint64_t>::max();

enum class Sharding : std::uint8_t { Replicated = 0, Rows = 1, Columns = 2, Heads = 3 };

// Carried with a schedule and copied; nothing reads it and planners leave `tiles` empty.
struct Layout {
  TensorId tensor;
  std::vector<std::uint16_t> tiles;
  Sharding sharding = Sharding::Replicated;
  std::uint32_t alignment = 0;
  friend bool operator==(const Layout&, const Layout&) = default;
};

// One tile-to-tile copy inside an exchange phase: read at the tensor's address on the source
// tile, written into the tensor's staging area for that phase on the destination tile.
struct Transfer {
  std::uint16_t source_tile = 0;
  std::uint16_t destination_tile = 0;
  TensorId tensor;
  std::uint32_t bytes = 0;
  friend bool operator==(const Transfer&, const Transfer&) = default;
};

// How one kernel is specialised. The kernel's entry symbol is "qel_stack_" + operation.
// Every kernel command and its lowered copy hold one, so the members that follow a Text or a
// shape sit in that member's free last bytes: 48 bytes instead of 64.
struct SpecializationKey {
  [[no_unique_address]] Text operation;
  [[no_unique_address]] KernelShape shape;  // for profiles and reports; may be empty
  std::uint8_t worker_count = 0;
  [[no_unique_address]] Text role;  // e.g. "blocked-gemm", "layer-3"
  std::uint32_t alignment = 0;      // bytes the kernel requires of its buffers
  friend bool operator==(const SpecializationKey&, const SpecializationKey&) = default;
};
static_assert(sizeof(SpecializationKey) == 48);

// One kernel invocation on one tile inside a compute phase.
struct KernelCommand {
  std::uint16_t tile = 0;
  TensorId output;
  TensorList inputs;  // argument order; a tensor may repeat
  std::vector<std::uint32_t> arguments;
  SpecializationKey specialization;
  Metadata metadata;  // profile annotations ("label", "layer", "rows", ...)
  friend bool operator==(const KernelCommand&, const KernelCommand&) = default;
};

struct Phase {
  // All transfers run in one exchange launch; the list may be empty.
  struct Exchange {
    std::vector<Transfer> transfers;
    friend bool operator==(const Exchange&, const Exchange&) = default;
  };
  // Every command runs in this phase on its own tile; there may be none.
  struct Compute {
    OpId op;
    std::vector<KernelCommand> commands;
    friend bool operator==(const Compute&, const Compute&) = default;
  };

  Phase(Exchange exchange) : value(std::move(exchange)) {}  // NOLINT: a phase is one of these
  Phase(Compute compute) : value(std::move(compute)) {}     // NOLINT

  [[nodiscard]] const Exchange* exchange() const { return std::get_if<Exchange>(&value); }
  [[nodiscard]] Exchange* exchange() { return std::get_if<Exchange>(&value); }
  [[nodiscard]] const Compute* compute() const { return std::get_if<Compute>(&value); }
  [[nodiscard]] Compute* compute() { return std::get_if<Compute>(&value); }

  std::variant<Exchange, Compute> value;
  friend bool operator==(const Phase&, const Phase&) = default;
};

struct AllocationKind {
  // The tensor's own storage on the tile.
  struct Home {
    friend bool operator==(const Home&, const Home&) = default;
  };
  // A view of part of the storage of `source` on the same tile, owned by the source's
  // allocations.
  struct HomeAlias {
    TensorId source;
    friend bool operator==(const HomeAlias&, const HomeAlias&) = default;
  };
  // The receive area into which exchange phase `phase` copies the tensor.
  struct ExchangeStaging {
    std::uint64_t phase = 0;
    friend bool operator==(const ExchangeStaging&, const ExchangeStaging&) = default;
  };

  AllocationKind() = default;
  AllocationKind(Home home) : value(home) {}                   // NOLINT: a kind is one of these
  AllocationKind(HomeAlias alias) : value(alias) {}            // NOLINT
  AllocationKind(ExchangeStaging staging) : value(staging) {}  // NOLINT

  // Home and HomeAlias name a tensor's home address; staging areas do not.
  [[nodiscard]] bool has_home_address() const {
    return !std::holds_alternative<ExchangeStaging>(value);
  }
  [[nodiscard]] const HomeAlias* home_alias() const { return std::get_if<HomeAlias>(&value); }
  [[nodiscard]] const ExchangeStaging* exchange_staging() const {
    return std::get_if<ExchangeStaging>(&value);
  }

  // "Home", "HomeAlias { source: TensorId(4) }", "ExchangeStaging { phase: 7 }".
  [[nodiscard]] std::string debug() const;

  std::variant<Home, HomeAlias, ExchangeStaging> value;
  friend bool operator==(const AllocationKind&, const AllocationKind&) = default;
};

// One tensor in one tile's memory over phases live_from <= p < live_until. An allocation with
// size 0 or an empty lifetime occupies nothing but still names the tensor's address.
struct Allocation {
  TensorId tensor;
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::uint64_t live_from = 0;
  std::uint64_t live_until = 0;
  AllocationKind kind;

  [[nodiscard]] bool live_in(std::uint64_t phase) const {
    return live_from <= phase && phase < live_until;
  }
  [[nodiscard]] bool is_permanent() const { return live_from == 0 && live_until == kForever; }
  friend bool operator==(const Allocation&, const Allocation&) = default;
};

struct Schedule {
  std::vector<Layout> layouts;          // carried only
  std::vector<Phase> phases;            // execution order; a phase's index is its number
  std::vector<Allocation> allocations;  // creation order, which decides lookups and reports
  std::uint16_t tile_count = 0;
  std::map<std::uint16_t, std::uint32_t> peak_sram;  // carried only

  // Proves the memory plan consistent before packaging: every allocation on a tile of the
  // schedule and inside the 32-bit address space, every alias backed by an allocation of
  // its source, and no two allocations in use in one phase sharing bytes of one tile. The
  // first failure is returned as CompileError::Memory.
  [[nodiscard]] std::expected<void, CompileError> validate_allocations() const;
  // The same for `allocations` in place of the schedule's own list (a caller's additions after
  // them, say); the schedule's phases still name each tensor's users in the messages.
  [[nodiscard]] std::expected<void, CompileError> validate_allocations(
      std::span<const Allocation> allocations) const;

  // One cycle-timed exchange program per taking-part tile for every exchange phase, with
  // tile addresses taken from `allocation_index` (see qel_compiler/lowering.hpp).
  [[nodiscard]] std::expected<std::vector<LoweredExchangePhase>, CompileError>
  lower_exchanges_with_index(const qel_exchange::Topology& topology,
                             const AllocationIndex& allocation_index) const;

  // One program per logical tile 0..tile_count-1, in tile order (see qel_compiler/lowered.hpp).
  [[nodiscard]] std::expected<std::vector<LoweredTileProgram>, CompileError> lower_tile_programs(
      const qel_exchange::Topology& topology) const;

  friend bool operator==(const Schedule&, const Schedule&) = default;
};

}  // namespace qel_compiler
