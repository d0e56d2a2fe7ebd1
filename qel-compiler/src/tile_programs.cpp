// Tile program lowering: the last step of the compiler turns a schedule into one ordered step
// list per logical tile, exchange rows composed and every kernel tile address resolved.
#include "qel_compiler/lowering.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "qel_compiler/lowered.hpp"
#include "qel_exchange/words.hpp"
#include "qel_support/log.hpp"

namespace qel_compiler {
namespace {

// How many commands ahead the index entries are fetched.
constexpr std::size_t kLookAhead = 8;

// The row of a tile that takes no part in an exchange epoch; consumers tell it by its first
// word, sans 0. One buffer serves every such step of the call.
ExchangeRow make_inactive_row() {
  std::vector<std::uint32_t> words(qel_exchange::kPlanWords, 0);
  words[0] = qel_exchange::sans(0);
  words[1] = 0x41800001;  // synchronisation selector 1
  words[2] = qel_exchange::kReturnWord;
  return std::make_shared<const std::vector<std::uint32_t>>(std::move(words));
}

std::expected<LoweredComputeCommand, CompileError> lower_command(const KernelCommand& command,
                                                                 OpId op, std::uint64_t phase,
                                                                 const AllocationIndex& index) {
  auto output_address = index.home_address(command.output, command.tile);
  if (!output_address) return std::unexpected(output_address.error());
  std::vector<std::uint32_t> input_addresses;
  input_addresses.reserve(command.inputs.size());
  for (const TensorId input : command.inputs) {
    auto address = index.compute_input_address(input, command.tile, phase);
    if (!address) return std::unexpected(address.error());
    input_addresses.push_back(*address);
  }
  return LoweredComputeCommand{op,
                               phase,
                               command.output,
                               command.inputs,
                               *output_address,
                               std::move(input_addresses),
                               command.arguments,
                               command.specialization,
                               command.metadata};
}

}  // namespace

std::expected<std::vector<LoweredTileProgram>, CompileError> Schedule::lower_tile_programs(
    const qel_exchange::Topology& topology) const {
  const AllocationIndex index(allocations);
  auto exchanges = lower_exchanges_with_index(topology, index);
  if (!exchanges) return std::unexpected(exchanges.error());

  const ExchangeRow inactive_row = make_inactive_row();
  std::vector<LoweredTileProgram> programs(tile_count);
  // Every tile gets one step per exchange epoch and at least one per compute phase.
  std::size_t steps_per_tile = 0;
  for (const LoweredExchangePhase& e : *exchanges) steps_per_tile += e.epochs.size();
  for (const Phase& p : phases) if (p.compute() != nullptr) ++steps_per_tile;
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    programs[tile].tile = tile;
    programs[tile].steps.reserve(steps_per_tile);
  }

  // The lowered exchange phases come in ascending phase order, one per exchange phase.
  auto lowered_exchange = exchanges->begin();
  std::vector<bool> active(tile_count);
  for (std::uint64_t i = 0; i < phases.size(); ++i) {
    if (phases[i].exchange() != nullptr) {
      LoweredExchangePhase& lowered = *lowered_exchange++;
      for (std::uint64_t e = 0; e < lowered.epochs.size(); ++e) {
        auto& rows = lowered.epochs[e].tile_rows;
        auto row = rows.begin();
        for (LoweredTileProgram& program : programs) {
          ExchangeRow shared = inactive_row;
          if (row != rows.end() && row->first == program.tile) {
            shared = std::make_shared<const std::vector<std::uint32_t>>(std::move(row->second));
            ++row;
          }
          program.steps.emplace_back(LoweredTileStep::Exchange{i, e, std::move(shared)});
        }
      }
      // Released now, so that the commands of the phases after it reuse the memory.
      lowered = LoweredExchangePhase{};
      continue;
    }

    const Phase::Compute& compute = *phases[i].compute();
    std::fill(active.begin(), active.end(), false);
    const std::vector<KernelCommand>& commands = compute.commands;
    // Every command looks its tensors up at random places of the index; asking for the
    // entries a few commands ahead lets those cache misses overlap.
    const auto prefetch = [&](std::size_t k) {
      if (k >= commands.size()) return;
      index.prefetch(commands[k].output, commands[k].tile);
      for (const TensorId input : commands[k].inputs) index.prefetch(input, commands[k].tile);
    };
    for (std::size_t k = 0; k < kLookAhead; ++k) prefetch(k);
    for (std::size_t k = 0; k < commands.size(); ++k) {
      prefetch(k + kLookAhead);
      const KernelCommand& command = commands[k];
      if (command.tile >= tile_count) {
        return std::unexpected(CompileError::graph(fmt::format(
            "compute command tile {} exceeds tile count {}", command.tile, tile_count)));
      }
      active[command.tile] = true;
      auto lowered = lower_command(command, compute.op, i, index);
      if (!lowered) return std::unexpected(lowered.error());
      programs[command.tile].steps.emplace_back(LoweredTileStep::Compute{
          std::make_shared<const LoweredComputeCommand>(std::move(*lowered))});
    }
    for (LoweredTileProgram& program : programs) {
      if (!active[program.tile]) {
        program.steps.emplace_back(LoweredTileStep::IdleCompute{compute.op, i});
      }
    }
  }
  QEL_INFO("qel_compiler", "lowered per-tile programs", {"tiles", programs.size()});
  return programs;
}

}  // namespace qel_compiler
