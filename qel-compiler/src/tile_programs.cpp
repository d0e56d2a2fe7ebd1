// Tile program lowering: the last step of the compiler turns a schedule into one ordered step
// list per logical tile, exchange rows composed and every kernel tile address resolved.
#include "qel_compiler/lowering.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "exchange_composition.hpp"
#include "qel_compiler/lowered.hpp"
#include "qel_exchange/words.hpp"
#include "qel_support/check.hpp"
#include "qel_support/log.hpp"
#include "qel_support/prefault.hpp"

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
  return make_exchange_row(words);
}

// The rows of one exchange phase's active tiles, as composed, and a view of each.
struct PhaseRows {
  std::vector<std::uint32_t> words;
  std::vector<LoweredList<std::uint32_t>> rows;
};

// One tile's compute commands and the lists they view, each in one array. The arrays are
// reserved for the tile's exact totals before the first command is stored, so that the
// views taken into them never move.
struct TileCommands {
  std::vector<LoweredComputeCommand> commands;
  std::vector<TensorId> tensors;     // the commands' inputs, one list after another
  std::vector<std::uint32_t> words;  // their input addresses and arguments

  struct Totals {
    std::size_t commands = 0;
    std::size_t tensors = 0;
    std::size_t words = 0;
  };
  void reserve_lists(const Totals& totals) {
    tensors.reserve(totals.tensors);
    words.reserve(totals.words);
    qel_support::prefault_reserved(tensors);
    qel_support::prefault_reserved(words);
  }
};

// Lowering counts every tile's totals before storing anything, so running out of room is a
// fault of this file.
template <typename T>
void ensure_room(const std::vector<T>& storage, std::size_t more, const char* what) {
  QEL_CHECK(storage.capacity() - storage.size() >= more, "lowered command storage reserved too few",
            what, storage.capacity(), storage.size() + more);
}

template <typename T>
void append_list(std::vector<T>& storage, std::span<const T> values, const char* what) {
  ensure_room(storage, values.size(), what);
  storage.insert(storage.end(), values.begin(), values.end());
}

// Resolves the command's tile addresses and stores its lists at the end of the tile's arrays:
// input addresses and arguments in `words`, inputs in `tensors`. Returns the output address.
std::expected<std::uint32_t, CompileError> store_lists(const KernelCommand& command,
                                                       std::uint64_t phase,
                                                       const AllocationIndex& index,
                                                       TileCommands& tile) {
  auto output_address = index.home_address(command.output, command.tile);
  if (!output_address) return std::unexpected(output_address.error());
  ensure_room(tile.words, command.inputs.size(), "words");
  for (const TensorId input : command.inputs) {
    auto address = index.compute_input_address(input, command.tile, phase);
    if (!address) return std::unexpected(address.error());
    tile.words.push_back(*address);
  }
  append_list(tile.tensors, std::span<const TensorId>(command.inputs), "tensors");
  append_list(tile.words, std::span<const std::uint32_t>(command.arguments), "words");
  return *output_address;
}

// Where the next command's lists start in its tile's arrays; commands take them in the order
// store_lists stored them.
struct ListCursor {
  std::size_t tensors = 0;
  std::size_t words = 0;
};

// The command whose lists store_lists stored at `cursor`, which moves past them.
void store_command(const KernelCommand& command, OpId op, std::uint64_t phase,
                   std::uint32_t output_address, TileCommands& tile, ListCursor& cursor) {
  const std::size_t inputs = command.inputs.size();
  const std::size_t arguments = command.arguments.size();
  const std::span<const std::uint32_t> words(tile.words);
  ensure_room(tile.commands, 1, "commands");
  tile.commands.push_back(LoweredComputeCommand{
      op, phase, command.output,
      std::span<const TensorId>(tile.tensors).subspan(cursor.tensors, inputs), output_address,
      words.subspan(cursor.words, inputs), words.subspan(cursor.words + inputs, arguments),
      command.specialization, command.metadata});
  cursor.tensors += inputs;
  cursor.words += inputs + arguments;
}

}  // namespace

std::expected<std::vector<LoweredTileProgram>, CompileError> Schedule::lower_tile_programs(
    const qel_exchange::Topology& topology) const {
  std::optional<AllocationIndex> index(std::in_place, allocations);
  // Only the rows are kept: each phase's rows stay in one block that the steps of its
  // active tiles share.
  struct ExchangeRows {
    bool has_epoch = false;
    std::vector<std::uint16_t> tiles;  // ascending
    std::shared_ptr<const PhaseRows> rows;
  };
  std::vector<ExchangeRows> exchanges;
  auto composed = exchange_detail::compose_exchange_phases(
      *this, topology, *index, false, [&](exchange_detail::ComposedPhase&& phase) {
        auto rows = std::make_shared<PhaseRows>();
        rows->words = std::move(phase.words);
        rows->rows.reserve(phase.tiles.size());
        qel_support::prefault_reserved(rows->rows);
        for (std::size_t k = 0; k < phase.tiles.size(); ++k) {
          rows->rows.emplace_back(
              std::span<const std::uint32_t>(rows->words)
                  .subspan(phase.row_starts[k], phase.row_starts[k + 1] - phase.row_starts[k]));
        }
        exchanges.push_back(ExchangeRows{phase.has_epoch, std::move(phase.tiles), std::move(rows)});
      });
  if (!composed) return std::unexpected(composed.error());

  const ExchangeRow inactive_row = make_inactive_row();
  std::vector<LoweredTileProgram> programs(tile_count);
  // Every tile gets one step per exchange epoch, and per compute phase one step for each of
  // its commands or one idle step: counted first, so that each tile's steps, commands and
  // lists are allocated once, at their final size.
  std::size_t epochs = 0;
  for (const ExchangeRows& e : exchanges) epochs += e.has_epoch ? 1 : 0;
  std::size_t compute_phases = 0;
  std::vector<TileCommands::Totals> totals(tile_count);
  std::vector<std::size_t> active_phases(tile_count);
  std::vector<bool> active(tile_count);
  for (const Phase& p : phases) {
    const Phase::Compute* compute = p.compute();
    if (compute == nullptr) continue;
    ++compute_phases;
    std::fill(active.begin(), active.end(), false);
    // A command beyond the tile count fails below, in its turn among the other failures.
    for (const KernelCommand& command : compute->commands) {
      if (command.tile >= tile_count) continue;
      if (!active[command.tile]) {
        active[command.tile] = true;
        ++active_phases[command.tile];
      }
      TileCommands::Totals& t = totals[command.tile];
      ++t.commands;
      t.tensors += command.inputs.size();
      t.words += command.inputs.size() + command.arguments.size();
    }
  }
  std::vector<std::shared_ptr<TileCommands>> commands(tile_count);
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    commands[tile] = std::make_shared<TileCommands>();
    commands[tile]->reserve_lists(totals[tile]);
  }

  // Every address first, in phase and command order, so that the first failure is the one
  // reported: the index goes before the commands and steps, the bulk of the programs, are
  // built (its six megabytes would otherwise add to the peak).
  std::vector<std::uint32_t> output_addresses;  // one per command, in that order
  std::size_t command_total = 0;
  for (const TileCommands::Totals& t : totals) command_total += t.commands;
  output_addresses.reserve(command_total);
  qel_support::prefault_reserved(output_addresses);
  for (std::uint64_t i = 0; i < phases.size(); ++i) {
    const Phase::Compute* compute = phases[i].compute();
    if (compute == nullptr) continue;
    const std::vector<KernelCommand>& phase_commands = compute->commands;
    // Every command looks its tensors up at random places of the index; asking for the
    // entries a few commands ahead lets those cache misses overlap.
    const auto prefetch = [&](std::size_t k) {
      if (k >= phase_commands.size()) return;
      index->prefetch(phase_commands[k].output, phase_commands[k].tile);
      for (const TensorId input : phase_commands[k].inputs) {
        index->prefetch(input, phase_commands[k].tile);
      }
    };
    for (std::size_t k = 0; k < kLookAhead; ++k) prefetch(k);
    for (std::size_t k = 0; k < phase_commands.size(); ++k) {
      prefetch(k + kLookAhead);
      const KernelCommand& command = phase_commands[k];
      if (command.tile >= tile_count) {
        return std::unexpected(CompileError::graph(fmt::format(
            "compute command tile {} exceeds tile count {}", command.tile, tile_count)));
      }
      auto output_address = store_lists(command, i, *index, *commands[command.tile]);
      if (!output_address) return std::unexpected(output_address.error());
      output_addresses.push_back(*output_address);
    }
  }
  index.reset();

  // From here on the index's memory serves the commands and steps.
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    programs[tile].tile = tile;
    programs[tile].steps.reserve(epochs + compute_phases - active_phases[tile] +
                                 totals[tile].commands);
    commands[tile]->commands.reserve(totals[tile].commands);
    // Both are filled to exactly this size: their pages are mapped in one go.
    qel_support::prefault_reserved(programs[tile].steps);
    qel_support::prefault_reserved(commands[tile]->commands);
  }

  // The composed exchange phases come in ascending phase order, one per exchange phase, each
  // lowered into at most one epoch (epoch 0).
  auto exchange = exchanges.begin();
  auto output_address = output_addresses.begin();
  std::vector<ListCursor> cursors(tile_count);
  for (std::uint64_t i = 0; i < phases.size(); ++i) {
    if (phases[i].exchange() != nullptr) {
      ExchangeRows& rows = *exchange++;
      if (!rows.has_epoch) continue;
      std::size_t next = 0;
      for (LoweredTileProgram& program : programs) {
        // Each step takes one reference, to its own row or to the inactive one.
        if (next < rows.tiles.size() && rows.tiles[next] == program.tile) {
          program.steps.emplace_back(
              LoweredTileStep::Exchange{i, 0, ExchangeRow(rows.rows, &rows.rows->rows[next])});
          ++next;
        } else {
          program.steps.emplace_back(LoweredTileStep::Exchange{i, 0, inactive_row});
        }
      }
      // The steps hold the rows now.
      rows = ExchangeRows{};
      continue;
    }

    const Phase::Compute& compute = *phases[i].compute();
    std::fill(active.begin(), active.end(), false);
    for (const KernelCommand& command : compute.commands) {
      active[command.tile] = true;
      TileCommands& tile = *commands[command.tile];
      store_command(command, compute.op, i, *output_address++, tile, cursors[command.tile]);
      programs[command.tile].steps.emplace_back(
          LoweredTileStep::Compute{std::shared_ptr<const LoweredComputeCommand>(
              commands[command.tile], &tile.commands.back())});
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
