// Lowered per-tile programs: each tile's ordered steps, with exchange rows and kernel tile
// addresses resolved.
//
// The default network lowers to about 340,000 compute commands and as many active exchange
// rows, so nothing here is one heap node per record: lowering stores a tile's commands, and the
// tensor and word lists they view, in contiguous arrays, and an exchange phase's rows in one
// block. Steps refer into that storage through shared_ptrs that share its ownership, so a step,
// a program or a copy of either keeps what it views alive, and packaging's workers may read and
// release them concurrently (shared_ptr's reference counts are atomic).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "qel_compiler/ids.hpp"
#include "qel_compiler/metadata.hpp"
#include "qel_compiler/schedule.hpp"

namespace qel_compiler {

// A read-only list that a lowered command views in storage kept alive elsewhere (see
// make_lowered_command). It is a span that compares by contents, and it refuses a temporary
// vector, which would leave it dangling.
template <typename T>
class LoweredList : public std::span<const T> {
 public:
  using std::span<const T>::span;
  LoweredList() = default;
  LoweredList(std::span<const T> view) : std::span<const T>(view) {}         // NOLINT
  LoweredList(const std::vector<T>& values) : std::span<const T>(values) {}  // NOLINT
  LoweredList(std::vector<T>&&) = delete;

  // A copy of the values, for callers that keep a list of their own.
  operator std::vector<T>() const { return {this->begin(), this->end()}; }  // NOLINT

  friend bool operator==(LoweredList a, LoweredList b) { return std::ranges::equal(a, b); }
};

// A tile's timed exchange program for one epoch of one phase, as 32-bit instruction words.
// Lowering keeps the rows of one exchange phase in one block, which the pointer keeps alive.
using ExchangeRow = std::shared_ptr<const LoweredList<std::uint32_t>>;

// A row with a block of its own holding a copy of `words`: for rows built one at a time.
[[nodiscard]] ExchangeRow make_exchange_row(std::span<const std::uint32_t> words);

// A KernelCommand with its tile addresses resolved. Its lists view storage that whoever holds
// the command keeps alive: the tile's command storage for lowered programs.
struct LoweredComputeCommand {
  OpId op;
  std::uint64_t phase = 0;
  TensorId output;
  LoweredList<TensorId> inputs;
  std::uint32_t output_address = 0;  // home address of `output` on the tile
  // One per input: the staging address for this phase if there is one, else the home.
  LoweredList<std::uint32_t> input_addresses;
  LoweredList<std::uint32_t> arguments;
  SpecializationKey specialization;
  Metadata metadata;
  friend bool operator==(const LoweredComputeCommand&, const LoweredComputeCommand&) = default;
};

// `command` copied, with copies of the lists it views, into one shared block: for steps built
// one at a time, as tests and tools do. The copy views only the block.
[[nodiscard]] std::shared_ptr<const LoweredComputeCommand> make_lowered_command(
    const LoweredComputeCommand& command);

struct LoweredTileStep {
  // The tile's part of one epoch of an exchange phase: its timed program, or the shared
  // inactive row when the tile takes no part.
  struct Exchange {
    std::uint64_t phase = 0;
    std::uint64_t epoch = 0;
    ExchangeRow row;
  };
  // One kernel invocation of the tile; the command is stored apart so steps stay small, in
  // its tile's command storage, which the pointer keeps alive.
  struct Compute {
    std::shared_ptr<const LoweredComputeCommand> command;
  };
  // The tile runs nothing in this compute phase.
  struct IdleCompute {
    OpId op;
    std::uint64_t phase = 0;
    friend bool operator==(const IdleCompute&, const IdleCompute&) = default;
  };

  LoweredTileStep(Exchange exchange) : value(std::move(exchange)) {}  // NOLINT: one of these
  LoweredTileStep(Compute compute) : value(std::move(compute)) {}     // NOLINT
  LoweredTileStep(IdleCompute idle) : value(idle) {}                  // NOLINT

  [[nodiscard]] const Exchange* exchange() const { return std::get_if<Exchange>(&value); }
  [[nodiscard]] const Compute* compute() const { return std::get_if<Compute>(&value); }
  [[nodiscard]] const IdleCompute* idle_compute() const { return std::get_if<IdleCompute>(&value); }

  std::variant<Exchange, Compute, IdleCompute> value;
};

struct LoweredTileProgram {
  std::uint16_t tile = 0;
  std::vector<LoweredTileStep> steps;  // execution order
};

}  // namespace qel_compiler
