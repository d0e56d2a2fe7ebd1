// Plans the blocked MLP of a given shape as the end-to-end program does, lowers it to per-tile
// programs as packaging does, and prints what the schedule and the programs hold, how long
// planning and lowering took and the process's peak resident memory.
//
//   qel_plan_mlp [--batch N] [--width N] [--layers N] [--row-block N] [--tiles N]
//
// Output is one "name: value" line per figure. The digest lines hash everything planning and
// lowering produce (every record field, metadata entry and row word, in order), so a change
// that should leave the output alone can be checked by comparing them before and after.
#include <fmt/format.h>
#include <sys/resource.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "qel_compiler/lowered.hpp"
#include "qel_compiler/lowering.hpp"
#include "qel_compiler/mlp.hpp"
#include "qel_compiler/row_block.hpp"
#include "qel_compiler_testing/default_mlp.hpp"
#include "qel_exchange/topology.hpp"
#include "qel_support/bytes.hpp"

namespace {

using qel_compiler::Allocation;
using qel_compiler::AllocationKind;
using qel_compiler::Phase;

// The network to plan: the default one with the given settings changed; the row block is chosen
// like the end-to-end program chooses it unless given.
struct Shape {
  // Starts from the default MLP, so any option not given on the command line keeps its default
  // value.
  qel_compiler::BlockedMlpConfig config = qel_compiler_testing::default_mlp_config();
  // Only --row-block sets this; while it is false, main replaces row_block_dimension with what
  // choose_gemm_row_block picks.
  bool row_block_given = false;
};

// Accepts only a whole decimal number from 0 to 65535. from_chars must consume every character, so
// "12x", an empty text or a leading sign fails, and so does "70000".
std::optional<std::uint16_t> parse_u16(std::string_view text) {
  unsigned long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value > UINT16_MAX) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Reads arguments as name/value pairs starting at argv[1]. Each value is parsed before its name is
// checked, so a bad value fails even under an unknown name. An unknown name, a value out of range
// or a name with no value yields nullopt.
std::optional<Shape> parse_arguments(int argc, char** argv) {
  Shape shape;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const auto value = parse_u16(argv[i + 1]);
    if (!value) return std::nullopt;
    if (name == "--batch") {
      shape.config.batch = *value;
    } else if (name == "--width") {
      shape.config.width = *value;
    } else if (name == "--layers") {
      shape.config.layers = *value;
    } else if (name == "--row-block") {
      shape.config.row_block_dimension = *value;
      shape.row_block_given = true;
    } else if (name == "--tiles") {
      shape.config.tile_count = *value;
    } else {
      return std::nullopt;
    }
  }
  // The program name plus whole pairs makes argc odd. For example, "qel_plan_mlp --batch" gives
  // argc 2: the loop never runs, and this check rejects the dangling name.
  if (argc % 2 == 0) return std::nullopt;
  return shape;
}

double peak_resident_megabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

struct Counts {
  std::uint64_t exchange_phases = 0;
  std::uint64_t compute_phases = 0;
  std::uint64_t transfers = 0;
  std::uint64_t commands = 0;
  std::uint64_t home = 0;
  std::uint64_t home_alias = 0;
  std::uint64_t exchange_staging = 0;
};

// Phases are counted by kind. An allocation is checked for exchange staging first, then for a home
// alias, and any other kind counts as home, so the three allocation counts always add up to the
// number of allocations.
Counts count(const qel_compiler::Schedule& schedule) {
  Counts counts;
  for (const Phase& phase : schedule.phases) {
    if (const auto* exchange = phase.exchange()) {
      ++counts.exchange_phases;
      counts.transfers += exchange->transfers.size();
    } else if (const auto* compute = phase.compute()) {
      ++counts.compute_phases;
      counts.commands += compute->commands.size();
    }
  }
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.kind.exchange_staging() != nullptr) {
      ++counts.exchange_staging;
    } else if (allocation.kind.home_alias() != nullptr) {
      ++counts.home_alias;
    } else {
      ++counts.home;
    }
  }
  return counts;
}

struct LoweredCounts {
  std::uint64_t steps = 0;
  std::uint64_t exchange_row_words = 0;  // every distinct row buffer once
};

// Several steps can point at one row buffer, so rows are keyed by buffer address and only the
// first sighting adds its words; two steps sharing a 40-word row add 40, not 80.
LoweredCounts count(const std::vector<qel_compiler::LoweredTileProgram>& programs) {
  LoweredCounts counts;
  std::unordered_set<const qel_compiler::ExchangeRow::element_type*> rows;
  for (const auto& program : programs) {
    counts.steps += program.steps.size();
    for (const auto& step : program.steps) {
      const auto* exchange = step.exchange();
      if (exchange != nullptr && rows.insert(exchange->row.get()).second) {
        counts.exchange_row_words += exchange->row->size();
      }
    }
  }
  return counts;
}

// FNV-1a over fixed-width values and length-prefixed texts.
class Digest {
 public:
  // Fixed-width values go in as their little-endian bytes, so the hash does not depend on the
  // host's byte order.
  void add(std::uint64_t value) {
    for (const std::uint8_t b : qel_support::le_bytes(value)) byte(b);
  }
  // The length prefix keeps the boundaries between texts apart: "ab" followed by "c" hashes
  // differently from "a" followed by "bc".
  void add(std::string_view text) {
    add(text.size());
    for (const char c : text) byte(static_cast<std::uint8_t>(c));
  }
  // Each element is widened to 64 bits before hashing, so the element type does not enter the
  // digest. The count goes first for the same reason texts carry a length prefix.
  template <typename T>
  void add_all(std::span<const T> values) {
    add(values.size());
    for (const T& v : values) add(static_cast<std::uint64_t>(v));
  }
  void add(qel_compiler::TensorId id) { add(id.value); }
  // Every field of the key, the shape list included, goes in a fixed order, so two keys that
  // differ in any field feed different bytes.
  void add(const qel_compiler::SpecializationKey& key) {
    add(key.operation.view());
    add_all(std::span<const std::uint64_t>(key.shape));
    add(key.worker_count);
    add(key.role.view());
    add(key.alignment);
  }
  void add(const qel_compiler::Metadata& metadata) {
    add(metadata.size());
    for (const auto entry : metadata) {
      add(entry.key);
      add(entry.value);
    }
  }
  void add_tensors(std::span<const qel_compiler::TensorId> tensors) {
    add(tensors.size());
    for (const auto t : tensors) add(t);
  }
  [[nodiscard]] std::uint64_t value() const { return hash_; }

 private:
  // One FNV-1a round: the byte is xored in first and then multiplied by the fixed factor, and the
  // unsigned product wraps modulo 2^64.
  void byte(std::uint8_t b) {
    hash_ ^= b;
    hash_ *= 0x100000001b3u;
  }
  std::uint64_t hash_ = 0xcbf29ce484222325u;
};

// Hashes the layouts, the per-tile peak SRAM, the phases and the allocations in schedule order,
// with each list preceded by its size. Exchange phases are tagged 0 and compute phases 1, so the
// two kinds cannot be confused.
std::uint64_t digest(const qel_compiler::Schedule& schedule) {
  Digest d;
  d.add(schedule.tile_count);
  d.add(schedule.layouts.size());
  for (const auto& layout : schedule.layouts) {
    d.add(layout.tensor);
    d.add_all(std::span<const std::uint16_t>(layout.tiles));
    d.add(static_cast<std::uint64_t>(layout.sharding));
    d.add(layout.alignment);
  }
  d.add(schedule.peak_sram.size());
  for (const auto& [tile, bytes] : schedule.peak_sram) {
    d.add(tile);
    d.add(bytes);
  }
  d.add(schedule.phases.size());
  for (const Phase& phase : schedule.phases) {
    if (const auto* exchange = phase.exchange()) {
      d.add(std::uint64_t{0});
      d.add(exchange->transfers.size());
      for (const auto& t : exchange->transfers) {
        d.add(t.source_tile);
        d.add(t.destination_tile);
        d.add(t.tensor);
        d.add(t.bytes);
      }
    } else if (const auto* compute = phase.compute()) {
      d.add(std::uint64_t{1});
      d.add(compute->op.value);
      d.add(compute->commands.size());
      for (const auto& c : compute->commands) {
        d.add(c.tile);
        d.add(c.output);
        d.add_tensors(c.inputs);
        d.add_all(std::span<const std::uint32_t>(c.arguments));
        d.add(c.specialization);
        d.add(c.metadata);
      }
    }
  }
  d.add(schedule.allocations.size());
  for (const Allocation& a : schedule.allocations) {
    d.add(a.tensor);
    d.add(a.tile);
    d.add(a.address);
    d.add(a.size);
    d.add(a.live_from);
    d.add(a.live_until);
    // The allocation kind enters through its debug text rather than through a numeric tag.
    d.add(a.kind.debug());
  }
  return d.value();
}

// Steps are tagged 0 for exchange, 1 for compute and 2 for idle compute. An exchange step hashes
// its row's words by value, so a shared row is hashed once for each step that uses it.
std::uint64_t digest(const std::vector<qel_compiler::LoweredTileProgram>& programs) {
  Digest d;
  d.add(programs.size());
  for (const auto& program : programs) {
    d.add(program.tile);
    d.add(program.steps.size());
    for (const auto& step : program.steps) {
      if (const auto* exchange = step.exchange()) {
        d.add(std::uint64_t{0});
        d.add(exchange->phase);
        d.add(exchange->epoch);
        d.add_all(std::span<const std::uint32_t>(*exchange->row));
      } else if (const auto* compute = step.compute()) {
        // Compute steps hash the command they point at, including the output and input addresses
        // that lowering assigned, which the schedule digest does not cover.
        const auto& c = *compute->command;
        d.add(std::uint64_t{1});
        d.add(c.op.value);
        d.add(c.phase);
        d.add(c.output);
        d.add_tensors(c.inputs);
        d.add(c.output_address);
        d.add_all(std::span<const std::uint32_t>(c.input_addresses));
        d.add_all(std::span<const std::uint32_t>(c.arguments));
        d.add(c.specialization);
        d.add(c.metadata);
      } else if (const auto* idle = step.idle_compute()) {
        d.add(std::uint64_t{2});
        d.add(idle->op.value);
        d.add(idle->phase);
      }
    }
  }
  return d.value();
}

// Covers the cost of each phase and epoch, every send group with its sender and receiver words,
// and the per-tile rows, so cost estimates are part of what must stay unchanged.
std::uint64_t digest(const std::vector<qel_compiler::LoweredExchangePhase>& phases) {
  Digest d;
  d.add(phases.size());
  // Shared by phase costs and epoch costs, so both hash their three fields in the same order.
  const auto add_cost = [&](const qel_compiler::ExchangeCost& cost) {
    d.add(cost.launches);
    d.add(cost.estimated_cycles);
    d.add(cost.payload_words);
  };
  for (const auto& phase : phases) {
    d.add(phase.phase);
    add_cost(phase.cost);
    d.add(phase.epochs.size());
    for (const auto& epoch : phase.epochs) {
      add_cost(epoch.cost);
      d.add(epoch.groups.size());
      for (const auto& g : epoch.groups) {
        d.add(g.source_tile);
        d.add_all(std::span<const std::uint16_t>(g.destination_tiles));
        d.add(g.tensor);
        d.add(g.bytes);
        d.add(static_cast<std::uint64_t>(g.addressing));
        d.add_all(std::span<const std::uint32_t>(g.sender));
        d.add(g.receivers.size());
        for (const auto& r : g.receivers) d.add_all(std::span<const std::uint32_t>(r));
      }
      d.add(epoch.tile_rows.size());
      for (const auto& [tile, words] : epoch.tile_rows) {
        d.add(tile);
        d.add_all(std::span<const std::uint32_t>(words));
      }
    }
  }
  return d.value();
}

double milliseconds(std::chrono::steady_clock::duration elapsed) {
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

}  // namespace

int main(int argc, char** argv) {
  const auto shape = parse_arguments(argc, argv);
  if (!shape) {
    std::fputs(
        "usage: qel_plan_mlp [--batch N] [--width N] [--layers N] [--row-block N] [--tiles N]\n",
        stderr);
    return 2;
  }
  qel_compiler::BlockedMlpConfig config = shape->config;
  // Without --row-block, the block is chosen from the batch, block and inner dimensions, the width
  // and the tile count. If no choice is feasible the run ends with status 1, while bad arguments
  // end it with status 2.
  if (!shape->row_block_given) {
    const auto chosen =
        qel_compiler::choose_gemm_row_block(config.batch, config.block_dimension, config.width,
                                            config.inner_block_dimension, config.tile_count);
    if (!chosen) {
      std::fputs("MLP shape has no feasible row blocking\n", stderr);
      return 1;
    }
    config.row_block_dimension = *chosen;
  }

  // Only plan_blocked_mlp runs between the two clock reads, so the plan time leaves out argument
  // parsing and the choice of row block.
  const auto start = std::chrono::steady_clock::now();
  const auto plan = qel_compiler::plan_blocked_mlp(config);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (!plan) {
    std::fprintf(stderr, "%s\n", plan.error().message().c_str());
    return 1;
  }

  const auto topology = qel_exchange::Topology::k730();
  const auto lowering_start = std::chrono::steady_clock::now();
  auto programs = plan->schedule.lower_tile_programs(topology);
  const auto lowering_elapsed = std::chrono::steady_clock::now() - lowering_start;
  if (!programs) {
    std::fprintf(stderr, "%s\n", programs.error().message().c_str());
    return 1;
  }
  // This is read before the second, untimed lowering of the exchanges and before any printing, so
  // the reported peak is that of planning and lowering the programs.
  const double lowered_peak = peak_resident_megabytes();
  const LoweredCounts lowered = count(*programs);
  const std::uint64_t programs_digest = digest(*programs);
  // Clearing frees the programs before the exchanges are lowered again, so their counts and digest
  // must be taken first, as they are above.
  programs->clear();

  // Send groups are not kept in the programs: lower the exchanges once more, untimed.
  const qel_compiler::AllocationIndex index(plan->schedule.allocations);
  const auto exchanges = plan->schedule.lower_exchanges_with_index(topology, index);
  if (!exchanges) {
    std::fprintf(stderr, "%s\n", exchanges.error().message().c_str());
    return 1;
  }
  std::uint64_t lowered_exchange_phases = 0;
  std::uint64_t send_groups = 0;
  for (const auto& phase : *exchanges) {
    // A phase counts as lowered only if it has at least one epoch; send groups are summed over
    // every epoch of every phase.
    if (!phase.epochs.empty()) ++lowered_exchange_phases;
    for (const auto& epoch : phase.epochs) send_groups += epoch.groups.size();
  }

  const Counts counts = count(plan->schedule);
  fmt::print("row_block: {}\n", config.row_block_dimension);
  fmt::print("phases: {}\n", plan->schedule.phases.size());
  fmt::print("exchange_phases: {}\n", counts.exchange_phases);
  fmt::print("compute_phases: {}\n", counts.compute_phases);
  fmt::print("allocations: {}\n", plan->schedule.allocations.size());
  fmt::print("allocations_home: {}\n", counts.home);
  fmt::print("allocations_home_alias: {}\n", counts.home_alias);
  fmt::print("allocations_exchange_staging: {}\n", counts.exchange_staging);
  fmt::print("transfers: {}\n", counts.transfers);
  fmt::print("kernel_commands: {}\n", counts.commands);
  fmt::print("lowered_exchange_phases: {}\n", lowered_exchange_phases);
  fmt::print("send_groups: {}\n", send_groups);
  fmt::print("lowered_steps: {}\n", lowered.steps);
  fmt::print("exchange_row_words: {}\n", lowered.exchange_row_words);
  // The schedule digest needs only the plan, so computing it here, after the programs were
  // cleared, is fine; the programs digest was taken before the clear.
  fmt::print("schedule_digest: {:016x}\n", digest(plan->schedule));
  fmt::print("programs_digest: {:016x}\n", programs_digest);
  fmt::print("exchanges_digest: {:016x}\n", digest(*exchanges));
  fmt::print("plan_wall_ms: {:.1f}\n", milliseconds(elapsed));
  fmt::print("lowering_wall_ms: {:.1f}\n", milliseconds(lowering_elapsed));
  // This is the sum of the two timed spans only; the untimed exchange lowering is left out.
  fmt::print("plan_and_lower_wall_ms: {:.1f}\n", milliseconds(elapsed + lowering_elapsed));
  fmt::print("peak_resident_mb: {:.1f}\n", lowered_peak);
  return 0;
}
