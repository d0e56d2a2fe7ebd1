// Compact exchange/compute run detection, run table placement and step code sizes.
#include "qel_runtime/static_codegen_runs.hpp"

#include <optional>

#include "qel_exchange/words.hpp"
#include "qel_support/checked.hpp"
#include "static_codegen_runs_detail.hpp"

namespace qel_runtime::static_codegen {
namespace {

using qel_compiler::LoweredComputeCommand;
using qel_compiler::LoweredTileStep;

// Null both for an exchange step and for a compute step without a command, so a single test both
// checks for a compute call and reads it.
const LoweredComputeCommand* command_of(const LoweredTileStep& step) {
  const auto* compute = step.compute();
  return compute != nullptr ? compute->command.get() : nullptr;
}

// The run at `start` can only be a pair chain whose first command passes exactly output and
// two inputs, since the run routine receives nothing else.
const LoweredComputeCommand* run_head(std::span<const LoweredTileStep> steps, std::size_t start) {
  // Callers keep start + 3 below steps.size(), so start + 1 is always a valid index here. A run
  // opens only on an exchange step followed by a compute step.
  if (steps[start].exchange() == nullptr) return nullptr;
  const LoweredComputeCommand* first = command_of(steps[start + 1]);
  if (first == nullptr || !first->arguments.empty() || first->input_addresses.size() != 2) {
    return nullptr;
  }
  return first;
}

// The end (exclusive) of the longest chain of pairs from `start` that share `first`'s ABI.
std::size_t run_end(std::span<const LoweredTileStep> steps, std::size_t start,
                    const LoweredComputeCommand& first) {
  // The first pair is taken as given. Each further pair needs an exchange at end and, at end + 1,
  // a call with first's ABI. For E C E C E X starting at 0, end goes from 2 to 4 and stops at X,
  // so the run covers two pairs.
  std::size_t end = start + 2;
  while (end + 1 < steps.size() && steps[end].exchange() != nullptr) {
    const LoweredComputeCommand* next = command_of(steps[end + 1]);
    if (next == nullptr || !same_compute_abi(first, *next)) break;
    end += 2;
  }
  return end;
}

}  // namespace

// A missing or empty row counts as active. Only a row whose first word is the inactive marker is
// treated as inactive.
bool is_active_row(const qel_compiler::ExchangeRow& row) {
  return row == nullptr || row->empty() || row->front() != qel_exchange::kInactiveRowWord;
}

bool same_compute_abi(const LoweredComputeCommand& left, const LoweredComputeCommand& right) {
  return left.specialization.operation == right.specialization.operation.view() &&
         left.output_address == right.output_address &&
         left.input_addresses == right.input_addresses && left.arguments == right.arguments;
}

// Expects one plan address per exchange step, in step order, and lays each run's table out from
// cursor upwards. The returned cursor is the first byte after the last table. When disabled, no
// runs are planned and the cursor comes back unchanged.
Result<ExchangeComputeRuns> plan_exchange_compute_runs(
    const qel_compiler::LoweredTileProgram& program, std::span<const std::uint32_t> plan_addresses,
    std::uint32_t cursor, bool enabled) {
  ExchangeComputeRuns out{.runs = {}, .cursor = cursor};
  if (!enabled) return out;

  const std::span<const LoweredTileStep> steps = program.steps;
  std::vector<std::optional<std::uint32_t>> plan_by_step(steps.size());
  std::size_t next_plan = 0;
  // Plan addresses are matched to exchange steps in order. If there are fewer addresses, the later
  // exchanges get no plan, and that fails only when one of them falls inside a run.
  for (std::size_t i = 0; i < steps.size() && next_plan < plan_addresses.size(); ++i) {
    if (steps[i].exchange() != nullptr) plan_by_step[i] = plan_addresses[next_plan++];
  }
  if (next_plan != plan_addresses.size()) {
    return fail("unused exchange plan while finding compact compute runs");
  }

  std::size_t step_index = 0;
  // A run needs at least two pairs, so fewer than four remaining steps can't start one.
  while (step_index + 3 < steps.size()) {
    const LoweredComputeCommand* first = run_head(steps, step_index);
    if (first == nullptr) {
      ++step_index;
      continue;
    }
    const std::size_t end = run_end(steps, step_index, *first);
    const std::size_t iterations = (end - step_index) / 2;
    // A lone pair stays an ordinary exchange and call, and the scan moves on by one step.
    if (iterations < 2) {
      ++step_index;
      continue;
    }

    // Rounds the cursor up to a word boundary: 13 becomes 16, and 16 stays 16. The + 3 is checked
    // so the rounding can't wrap.
    const auto padded = qel_support::checked_add<std::uint32_t>(out.cursor, 3);
    if (!padded) return fail("compact exchange/compute run table address overflow");
    ExchangeComputeRun run{.start_step = step_index,
                           .iterations = iterations,
                           .table_address = *padded & ~std::uint32_t{3},
                           .table_entries = {}};
    run.table_entries.reserve(iterations);
    // One table word per exchange: its word-aligned plan address, with bit 0 set when the row is
    // active. A plan at 0x200 gives 0x201 if active and 0x200 if not.
    for (std::size_t exchange = step_index; exchange < end; exchange += 2) {
      const auto& plan = plan_by_step[exchange];
      if (!plan) return fail("compact compute run exchange has no plan address");
      if (*plan % 4 != 0) return fail("exchange plan address is not word aligned");
      const bool active = is_active_row(steps[exchange].exchange()->row);
      run.table_entries.push_back(*plan | (active ? 1u : 0u));
    }

    const auto entries = qel_support::narrow<std::uint32_t>(run.table_entries.size());
    if (!entries) return fail(entries.error());
    const auto bytes = qel_support::checked_mul<std::uint32_t>(*entries, 4);
    if (!bytes) return fail("compact exchange/compute run table size overflow");
    // Each entry takes four bytes, so a three-entry table at 16 moves the cursor to 28.
    const auto next = qel_support::checked_add(run.table_address, *bytes);
    if (!next) return fail("compact exchange/compute run table address overflow");

    out.cursor = *next;
    out.runs.push_back(std::move(run));
    // Resuming after the run keeps runs apart and sorted by start_step, which is the order
    // step_code_size needs.
    step_index = end;
  }
  return out;
}

// Walks the steps once and takes each run as a whole where it starts. Steps that are neither an
// exchange nor a compute call add nothing.
StepCodeSize step_code_size(const qel_compiler::LoweredTileProgram& program,
                            std::span<const ExchangeComputeRun> runs) {
  // The counters are bounded by the size of the program in memory, far below 2^64.
  StepCodeSize size;
  std::size_t run_index = 0;
  std::uint64_t step_index = 0;
  while (step_index < program.steps.size()) {
    // Runs are matched only in order. A run whose start_step the walk has already passed is never
    // matched, and neither is any run after it.
    if (run_index < runs.size() && runs[run_index].start_step == step_index) {
      // A run costs one fixed call sequence whatever its length, and its calls are counted apart
      // from the ordinary ones.
      size.fused_run += kCompactRunCallBytes;
      size.fused_compute_calls += runs[run_index].iterations;
      step_index += 2 * runs[run_index].iterations;
      ++run_index;
      continue;
    }
    const LoweredTileStep& step = program.steps[step_index];
    if (const auto* exchange = step.exchange()) {
      size.exchange += is_active_row(exchange->row) ? 12u : 8u;
    } else if (const LoweredComputeCommand* command = command_of(step)) {
      // Four bytes per input and argument word, plus two more words. Two inputs and one argument
      // give 4 * (2 + 1 + 2) = 20 bytes.
      size.compute += 4 * (command->input_addresses.size() + command->arguments.size() + 2);
      size.compute_calls += 1;
      size.compute_argument_words += command->arguments.size();
    }
    ++step_index;
  }
  return size;
}

}  // namespace qel_runtime::static_codegen
