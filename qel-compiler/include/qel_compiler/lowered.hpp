// Lowered per-tile programs: each tile's ordered steps, with exchange rows and kernel tile
// addresses resolved.
//
// Exchange rows are immutable and shared by the steps of many tiles (every tile that takes no
// part in a phase refers to one inactive row); packaging's workers read and release them
// concurrently, which shared_ptr's atomic reference counts allow.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "qel_compiler/ids.hpp"
#include "qel_compiler/metadata.hpp"
#include "qel_compiler/schedule.hpp"

namespace qel_compiler {

// A tile's timed exchange program for one epoch of one phase, as 32-bit instruction words.
using ExchangeRow = std::shared_ptr<const std::vector<std::uint32_t>>;

// A KernelCommand with its tile addresses resolved.
struct LoweredComputeCommand {
  OpId op;
  std::uint64_t phase = 0;
  TensorId output;
  std::vector<TensorId> inputs;
  std::uint32_t output_address = 0;  // home address of `output` on the tile
  // One per input: the staging address for this phase if there is one, else the home.
  std::vector<std::uint32_t> input_addresses;
  std::vector<std::uint32_t> arguments;
  SpecializationKey specialization;
  Metadata metadata;
  friend bool operator==(const LoweredComputeCommand&, const LoweredComputeCommand&) = default;
};

struct LoweredTileStep {
  // The tile's part of one epoch of an exchange phase: its timed program, or the shared
  // inactive row when the tile takes no part.
  struct Exchange {
    std::uint64_t phase = 0;
    std::uint64_t epoch = 0;
    ExchangeRow row;
  };
  // One kernel invocation of the tile; the command is stored apart so steps stay small.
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
