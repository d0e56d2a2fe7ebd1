// Static template planning: maps each template region onto the tile's steps, turns every
// epoch and kernel call of its instances into one body step reading from records, and lays out
// the record, patch and shared data.
#include "qel_runtime/static_templates.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "qel_exchange/words.hpp"
#include "qel_runtime/static_runtime.hpp"
#include "qel_support/checked.hpp"
#include "template_records_detail.hpp"

namespace qel_runtime::static_codegen {
namespace {

using qel_compiler::LoweredComputeCommand;
using qel_compiler::LoweredTileProgram;
using qel_compiler::LoweredTileStep;

// The Compute commands of one compute phase, per instance, in step order.
using InstanceCommands = std::vector<const LoweredComputeCommand*>;

// Everything planning knows of one Exchange step of the tile.
struct ExchangeData {
  // Absent when plan_addresses ran out before this Exchange step; plan_exchange_epoch refuses any
  // instance step without one.
  std::optional<std::uint32_t> plan_address;
  // Points into the plan_rows span given to plan_static_templates, so that span must outlive every
  // ExchangeData; null when the rows ran out, which plan_exchange_epoch refuses.
  const std::vector<std::uint32_t>* row = nullptr;
  // Absent for an Exchange step without a patch; that instance then puts 0 into the sender address
  // and sender instruction columns.
  std::optional<StaticPlanPatch> patch;
};

// Only a stored row whose first word is kInactiveRowWord is inactive; a null row also counts as
// active, although plan_exchange_epoch later refuses a null row.
bool row_active(const LoweredTileStep::Exchange& exchange) {
  // An empty row is not the inactive row.
  return exchange.row == nullptr || exchange.row->empty() ||
         exchange.row->front() != qel_exchange::kInactiveRowWord;
}

// Builds one record column with one word per instance, calling word_of(0) to word_of(count - 1) in
// instance order.
std::vector<std::uint32_t> instance_words(std::size_t count, auto word_of) {
  std::vector<std::uint32_t> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(word_of(i));
  return out;
}

// `cursor` aligned up to a multiple of 4, or absent on overflow.
std::optional<std::uint32_t> align_word(std::uint32_t cursor) {
  // Adding 3 and clearing the two low bits rounds up: 5 becomes 8 and 8 stays 8. A cursor above
  // 0xFFFFFFFC makes the add overflow and yields nothing.
  const auto raised = qel_support::checked_add<std::uint32_t>(cursor, 3);
  if (!raised) return std::nullopt;
  return *raised & ~std::uint32_t{3};
}

// cursor aligned, then advanced by 4 × words; the start and the new cursor.
Result<std::pair<std::uint32_t, std::uint32_t>> place_words(std::uint32_t cursor,
                                                            std::uint64_t words,
                                                            std::string_view size_overflow,
                                                            std::string_view address_overflow) {
  // A word count that does not fit in 32 bits fails with narrow's own error, not with either of
  // the given messages.
  const auto count = qel_support::narrow<std::uint32_t>(words);
  if (!count) return fail(count.error());
  const auto bytes = qel_support::checked_mul<std::uint32_t>(*count, 4);
  if (!bytes) return fail(std::string(size_overflow));
  const auto start = align_word(cursor);
  if (!start) return fail(std::string(address_overflow));
  // For example, cursor 10 and 3 words give start 12 and end 24; the end is also the next free
  // byte for the following placement.
  const auto end = qel_support::checked_add(*start, *bytes);
  if (!end) return fail(std::string(address_overflow));
  return std::pair{*start, *end};
}

// `steps` holds one step index per instance, all at the same epoch of the same relative phase.
// Every index must name an Exchange step, because exchange() is dereferenced unchecked. The result
// reads per instance from record columns: the active flag, the plan address, the sender patch and
// each plan word that differs.
Result<StaticTemplateStep> plan_exchange_epoch(const LoweredTileProgram& program,
                                               std::span<const ExchangeData> data_by_step,
                                               std::span<const std::uint64_t> steps,
                                               TemplateRecords& records) {
  const std::size_t instances = steps.size();
  StaticTemplateStep::Exchange out;

  std::vector<std::uint32_t> actives;
  std::vector<const StaticPlanPatch*> patches;
  for (const std::uint64_t s : steps) {
    // The 1/0 active flags are only gathered here; they are stored as a column at the end.
    actives.push_back(row_active(*program.steps[s].exchange()) ? 1 : 0);
    const auto& patch = data_by_step[s].patch;
    patches.push_back(patch ? &*patch : nullptr);
  }

  // The first patched instance fixes sender_word_offset. The offset is dynamic as soon as any
  // other patched instance uses another offset; unpatched instances are ignored here.
  bool dynamic_sender_offset = false;
  for (const StaticPlanPatch* patch : patches) {
    if (patch == nullptr) continue;
    if (!out.sender_word_offset) {
      out.sender_word_offset = patch->word_offset;
    } else if (patch->word_offset != *out.sender_word_offset) {
      dynamic_sender_offset = true;
    }
  }
  // Only differing offsets need the per-instance patch word address as a column. With one shared
  // offset, sender_address stays unset.
  if (dynamic_sender_offset) {
    const auto value = records.values(instance_words(instances, [&](std::size_t i) {
      return patches[i] == nullptr ? 0 : patches[i]->word_address;
    }));
    if (!value) return fail(value.error());
    out.sender_address = *value;
  }
  // The instruction column is stored whenever at least one instance has a patch, even when the
  // offset is shared.
  if (out.sender_word_offset) {
    const auto value = records.values(instance_words(instances, [&](std::size_t i) {
      return patches[i] == nullptr ? 0 : patches[i]->instruction;
    }));
    if (!value) return fail(value.error());
    out.sender_instruction = *value;
  }

  std::vector<const std::vector<std::uint32_t>*> rows;
  std::size_t longest = 0;
  for (const std::uint64_t s : steps) {
    const auto* row = data_by_step[s].row;
    // Every instance needs a stored row, whether or not it is active, because its words are
    // compared position by position below.
    if (row == nullptr) return fail("template exchange has no normalized row");
    rows.push_back(row);
    longest = std::max(longest, row->size());
  }
  // Shorter rows are padded with 0. For rows [A,B] and [A,C,D], word 0 is skipped, word 1 (B vs C)
  // gets a column and word 2 (0 vs D) gets a column.
  for (std::size_t w = 0; w < longest; ++w) {
    const auto word_of = [&](std::size_t i) { return w < rows[i]->size() ? (*rows[i])[w] : 0; };
    // Most words are equal in every instance; only a differing word is worth a column.
    bool equal = true;
    for (std::size_t i = 1; equal && i < instances; ++i) equal = word_of(i) == word_of(0);
    if (equal) continue;
    const auto words = instance_words(instances, word_of);
    // A differing word beyond position 65535 fails here, because plan word indices are 16-bit.
    const auto index = qel_support::narrow<std::uint16_t>(w);
    if (!index) return fail(index.error());
    const auto value = records.values(words);
    if (!value) return fail(value.error());
    out.plan_words.push_back({*index, *value});
  }

  // Unlike the plan words, the plan address and active flag are always stored as columns, even
  // when all instances agree.
  std::vector<std::uint32_t> addresses;
  for (const std::uint64_t s : steps) {
    if (!data_by_step[s].plan_address) return fail("template exchange has no plan address");
    addresses.push_back(*data_by_step[s].plan_address);
  }
  const auto plan_address = records.values(addresses);
  if (!plan_address) return fail(plan_address.error());
  out.plan_address = *plan_address;

  const auto active = records.values(actives);
  if (!active) return fail(active.error());
  out.active = *active;
  return StaticTemplateStep(std::move(out));
}

// The operand words of a kernel call: output, inputs, then argument words.
std::vector<std::uint32_t> operand_words(const LoweredComputeCommand& command) {
  // The word count is 1 + inputs + arguments. plan_template_compute_step turns position j of this
  // list into operand column j.
  std::vector<std::uint32_t> out;
  out.reserve(1 + command.input_addresses.size() + command.arguments.size());
  out.push_back(command.output_address);
  out.insert(out.end(), command.input_addresses.begin(), command.input_addresses.end());
  out.insert(out.end(), command.arguments.begin(), command.arguments.end());
  return out;
}

}  // namespace

// A Compute step's phase comes from its command, which is dereferenced without a check.
// check_compute_commands must run first for any program whose Compute steps may lack a command.
// Every other step kind carries its own phase.
std::uint64_t step_phase(const LoweredTileStep& step) {
  return std::visit(
      [](const auto& s) -> std::uint64_t {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, LoweredTileStep::Compute>) {
          return s.command->phase;
        } else {
          return s.phase;
        }
      },
      step.value);
}

// Both bounds come from partition_point, which assumes steps are ordered by phase. start is the
// first step with phase >= phases.start and end the first with phase >= phases.end. For step
// phases [0,0,1,2,2,3] and phases [1,3), the result is [2,5).
Result<IndexRange> phase_range_to_step_range(const LoweredTileProgram& program, IndexRange phases) {
  if (phases.empty()) return fail("static template phase range is empty");
  const auto& steps = program.steps;
  const auto below = [](std::uint64_t bound) {
    return [bound](const LoweredTileStep& step) { return step_phase(step) < bound; };
  };
  const auto start = static_cast<std::uint64_t>(
      std::partition_point(steps.begin(), steps.end(), below(phases.start)) - steps.begin());
  const auto end = static_cast<std::uint64_t>(
      std::partition_point(steps.begin(), steps.end(), below(phases.end)) - steps.begin());
  // std::max keeps the scanned range valid when an unordered program makes end fall before start.
  // Any step inside whose phase lies outside `phases` shows the steps are not ordered.
  const bool foreign =
      std::any_of(steps.begin() + static_cast<std::ptrdiff_t>(start),
                  steps.begin() + static_cast<std::ptrdiff_t>(std::max(start, end)),
                  [&](const LoweredTileStep& step) { return !phases.contains(step_phase(step)); });
  // start == end means no step carries any phase in the range; this is also refused.
  if (start >= end || foreign) {
    return fail("static template phase range does not map to contiguous tile steps");
  }
  return IndexRange{start, end};
}

// Walks forward from steps.start and consumes, for each phase in turn, the run of consecutive
// steps with that phase. A phase without steps gets an empty range. For phases [1,3) over steps
// [2,5) with phases 1,2,2, the result is [2,3) then [3,5).
Result<std::vector<IndexRange>> phase_step_ranges(const LoweredTileProgram& program,
                                                  IndexRange steps, IndexRange phases) {
  std::vector<IndexRange> out;
  out.reserve(phases.size());
  const std::uint64_t limit = std::min<std::uint64_t>(steps.end, program.steps.size());
  std::uint64_t position = steps.start;
  for (std::uint64_t phase = phases.start; phase < phases.end; ++phase) {
    const std::uint64_t begin = position;
    while (position < limit && step_phase(program.steps[position]) == phase) ++position;
    out.push_back({begin, position});
  }
  // An out-of-order step stops the walk early, so the walk fails to land exactly on steps.end and
  // the whole instance is refused.
  if (position != steps.end) return fail("static template steps are not ordered by phase");
  return out;
}

namespace {

// One call position of a compute phase across the instances.
Result<StaticTemplateStep> plan_template_compute_step(std::span<const InstanceCommands> commands,
                                                      std::size_t command_index,
                                                      TemplateRecords& records,
                                                      std::string_view template_name,
                                                      std::uint64_t relative_phase) {
  // Only instances that actually make this call decide the ABI checks and the kernel; the first of
  // them serves as the reference.
  std::vector<const LoweredComputeCommand*> active;
  for (const auto& instance : commands) {
    if (command_index < instance.size()) active.push_back(instance[command_index]);
  }
  if (active.empty()) {
    return fail(fmt::format("template {} has no call {} in phase {}", template_name, command_index,
                            relative_phase));
  }
  const LoweredComputeCommand& first = *active.front();
  for (const auto* command : active) {
    // Every active call must pass the same number of inputs and arguments, since one body step
    // loads one fixed set of operand columns.
    if (command->input_addresses.size() != first.input_addresses.size() ||
        command->arguments.size() != first.arguments.size()) {
      return fail(fmt::format("template {} changes compute ABI in phase {} call {}", template_name,
                              relative_phase, command_index));
    }
  }

  // The step is conditional when at least one instance has fewer calls than command_index + 1.
  const bool conditional = active.size() != commands.size();
  const bool dynamic_kernel = std::any_of(active.begin(), active.end(), [&](const auto* command) {
    return command->specialization.operation.view() != first.specialization.operation.view();
  });
  // For example, 2 inputs and 3 arguments give 5 value registers, which fits either way. 6 values
  // are refused only when the kernel is dynamic, and a call without inputs is always refused.
  const std::size_t value_registers = first.input_addresses.size() + first.arguments.size();
  // A kernel taken from the record is branched to through m8, which is also where a seventh
  // operand would go; such a call cannot keep both.
  const std::size_t limit = dynamic_kernel ? 5 : 7;
  if (first.input_addresses.empty() || value_registers > limit) {
    return fail(fmt::format("template {} has unsupported compute ABI in phase {} call {}",
                            template_name, relative_phase, command_index));
  }

  StaticTemplateStep::Compute out;
  out.operation = std::string(first.specialization.operation.view());
  // Returns null for an instance without this call; the condition, kernel and operand columns
  // below fill that instance with filler.
  const auto call_of = [&](std::size_t i) -> const LoweredComputeCommand* {
    return command_index < commands[i].size() ? commands[i][command_index] : nullptr;
  };
  if (conditional) {
    const auto value = records.values(instance_words(
        commands.size(), [&](std::size_t i) -> std::uint32_t { return call_of(i) ? 1 : 0; }));
    if (!value) return fail(value.error());
    out.condition = *value;
  }
  // The kernel column holds a kernel symbol per calling instance and the value 0 for an instance
  // that skips the call. It goes through records.words because it mixes symbols and plain values.
  if (dynamic_kernel) {
    std::vector<StaticTemplateRecordWord> kernels;
    for (std::size_t i = 0; i < commands.size(); ++i) {
      const auto* call = call_of(i);
      if (call == nullptr) {
        kernels.emplace_back(StaticTemplateRecordWord::Value{0});
      } else {
        kernels.emplace_back(
            StaticTemplateRecordWord::Symbol{kernel_symbol(call->specialization.operation.view())});
      }
    }
    const auto value = records.words(kernels);
    if (!value) return fail(value.error());
    out.kernel = *value;
  }

  const auto first_words = operand_words(first);
  std::vector<std::vector<std::uint32_t>> words_by_instance;
  // An instance without the call reuses the first active call's operand words, so its filler
  // matches a real call of the same shape.
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const auto* call = call_of(i);
    words_by_instance.push_back(call == nullptr ? first_words : operand_words(*call));
  }
  // Column 0 is the output address, then the inputs, then the arguments, following operand_words.
  for (std::size_t j = 0; j < first_words.size(); ++j) {
    const auto value = records.values(
        instance_words(commands.size(), [&](std::size_t i) { return words_by_instance[i][j]; }));
    if (!value) return fail(value.error());
    out.operands.push_back(*value);
  }
  return StaticTemplateStep(std::move(out));
}

}  // namespace

namespace {

// Each Exchange step's plan address, stored row and patch; a list that runs out leaves the
// later steps without, a list longer than the Exchange steps is refused.
Result<std::vector<ExchangeData>> index_exchange_data(
    const LoweredTileProgram& program, std::span<const std::uint32_t> plan_addresses,
    std::span<const std::vector<std::uint32_t>> plan_rows,
    std::span<const std::optional<StaticPlanPatch>> plan_patches) {
  // Sized to the whole program so it can be indexed by step number; steps other than Exchange keep
  // empty defaults. The k-th Exchange step gets the k-th entry of each list.
  std::vector<ExchangeData> data_by_step(program.steps.size());
  std::size_t exchange_count = 0;
  for (std::size_t s = 0; s < program.steps.size(); ++s) {
    if (program.steps[s].exchange() == nullptr) continue;
    auto& data = data_by_step[s];
    if (exchange_count < plan_addresses.size()) data.plan_address = plan_addresses[exchange_count];
    if (exchange_count < plan_rows.size()) data.row = &plan_rows[exchange_count];
    if (exchange_count < plan_patches.size()) data.patch = plan_patches[exchange_count];
    ++exchange_count;
  }
  // Surplus entries can only be detected once every Exchange step has been counted, so these
  // checks follow the loop.
  if (plan_addresses.size() > exchange_count) {
    return fail("unused exchange plan while planning static templates");
  }
  if (plan_rows.size() > exchange_count) {
    return fail("unused exchange plan row while planning static templates");
  }
  if (plan_patches.size() > exchange_count) {
    return fail("unused exchange plan patch while planning static templates");
  }
  return data_by_step;
}

// Mapping phases to steps reads the phase of any step, a Compute step's from its command.
Result<void> check_compute_commands(const LoweredTileProgram& program) {
  for (std::size_t s = 0; s < program.steps.size(); ++s) {
    const auto* compute = program.steps[s].compute();
    // A Compute step with a null command would make step_phase dereference null, so such a step is
    // refused before any phase is read.
    if (compute != nullptr && compute->command == nullptr) {
      return fail(fmt::format("compute step {} has no command", s));
    }
  }
  return {};
}

// Where a region's instances lie among the tile's steps.
struct InstanceSteps {
  std::vector<IndexRange> steps;                  // per instance
  std::vector<std::vector<IndexRange>> by_phase;  // per instance, per relative phase
  // The number of relative phases, the same in every instance.
  std::uint64_t phase_count = 0;
};

// The instances must follow the previous template (ending at step `previous_end`) and one
// another without gap or overlap, over the same non-zero number of phases.
Result<InstanceSteps> map_instances(const LoweredTileProgram& program,
                                    const StaticTemplateRegion& region,
                                    std::uint64_t previous_end) {
  const auto& name = region.name;
  const std::size_t instances = region.phase_instances.size();
  // A single instance is refused; a template needs at least two instances.
  if (instances < 2) {
    return fail(fmt::format("template {} requires at least two instances", name));
  }
  InstanceSteps out;
  for (const auto& phases : region.phase_instances) {
    const auto steps = phase_range_to_step_range(program, phases);
    if (!steps) return fail(steps.error());
    out.steps.push_back(*steps);
  }
  // The first instance may not start before `previous_end`, and each instance must end exactly
  // where the next begins. With previous_end 4, [4,7) then [7,10) passes, while [4,7) then [8,10)
  // fails.
  bool ordered = out.steps.front().start >= previous_end;
  for (std::size_t i = 0; i + 1 < instances; ++i) {
    ordered = ordered && out.steps[i].end == out.steps[i + 1].start;
  }
  if (!ordered) {
    return fail(fmt::format(
        "template {} instances must be ordered, contiguous, and non-overlapping", name));
  }
  // Every instance must span the same number of phases, and at least one, so that relative phase k
  // lines up across instances.
  out.phase_count = region.phase_instances.front().size();
  if (out.phase_count == 0 ||
      std::any_of(region.phase_instances.begin(), region.phase_instances.end(),
                  [&](const IndexRange& r) { return r.size() != out.phase_count; })) {
    return fail(fmt::format("template {} instances have different phase counts", name));
  }
  for (std::size_t i = 0; i < instances; ++i) {
    auto ranges = phase_step_ranges(program, out.steps[i], region.phase_instances[i]);
    if (!ranges) return fail(ranges.error());
    out.by_phase.push_back(std::move(*ranges));
  }
  return out;
}

// One body step per epoch of an exchange phase, the same number of epochs in every instance.
Result<void> plan_exchange_phase(const LoweredTileProgram& program,
                                 std::span<const ExchangeData> data_by_step,
                                 std::span<const IndexRange> phase_steps, std::string_view name,
                                 std::uint64_t relative_phase, TemplateRecords& records,
                                 std::vector<StaticTemplateStep>& steps) {
  // The first instance's epoch count is the reference. Epoch k pairs step start + k of each
  // instance: ranges [10,12) and [20,22) give epochs {10,20} and {11,21}.
  const std::uint64_t epoch_count = phase_steps.front().size();
  if (std::any_of(phase_steps.begin(), phase_steps.end(),
                  [&](const IndexRange& r) { return r.size() != epoch_count; })) {
    return fail(
        fmt::format("template {} changes exchange epoch count in phase {}", name, relative_phase));
  }
  for (std::uint64_t epoch = 0; epoch < epoch_count; ++epoch) {
    std::vector<std::uint64_t> epoch_steps;
    for (const auto& r : phase_steps) epoch_steps.push_back(r.start + epoch);
    auto step = plan_exchange_epoch(program, data_by_step, epoch_steps, records);
    if (!step) return fail(step.error());
    steps.push_back(std::move(*step));
  }
  return {};
}

// One body step per call position of a compute phase, as many as the instance with the most
// calls has; an Idle step when no instance calls anything.
Result<void> plan_compute_phase(const LoweredTileProgram& program,
                                std::span<const IndexRange> phase_steps, std::string_view name,
                                std::uint64_t relative_phase, TemplateRecords& records,
                                std::vector<StaticTemplateStep>& steps) {
  // Collects each instance's Compute commands in step order. Other non-exchange steps of the phase
  // are skipped and add no body step.
  std::vector<InstanceCommands> commands(phase_steps.size());
  std::size_t most = 0;
  for (std::size_t i = 0; i < phase_steps.size(); ++i) {
    for (std::uint64_t s = phase_steps[i].start; s < phase_steps[i].end; ++s) {
      if (const auto* call = program.steps[s].compute()) {
        commands[i].push_back(call->command.get());
      }
    }
    most = std::max(most, commands[i].size());
  }
  // A phase with no calls in any instance still gets one Idle body step, so every relative phase
  // yields at least one body step.
  if (most == 0) steps.emplace_back(StaticTemplateStep::Idle{});
  // For example, if one instance makes 2 calls and another makes 1, the phase yields 2 body steps,
  // and the second one is conditional.
  for (std::size_t command_index = 0; command_index < most; ++command_index) {
    auto step = plan_template_compute_step(commands, command_index, records, name, relative_phase);
    if (!step) return fail(step.error());
    steps.push_back(std::move(*step));
  }
  return {};
}

// The template body, phase by phase; each phase is an exchange phase in every instance or a
// compute phase in every instance. Fills `records` with the values the body reads.
Result<std::vector<StaticTemplateStep>> plan_body(const LoweredTileProgram& program,
                                                  std::span<const ExchangeData> data_by_step,
                                                  const InstanceSteps& instances,
                                                  std::string_view name, TemplateRecords& records) {
  std::vector<StaticTemplateStep> steps;
  for (std::uint64_t relative_phase = 0; relative_phase < instances.phase_count; ++relative_phase) {
    // One step range per instance for this relative phase, in instance order.
    std::vector<IndexRange> phase_steps;
    for (const auto& ranges : instances.by_phase) phase_steps.push_back(ranges[relative_phase]);
    const auto all_steps = [&](auto predicate) {
      return std::all_of(phase_steps.begin(), phase_steps.end(), [&](const IndexRange& r) {
        for (std::uint64_t s = r.start; s < r.end; ++s) {
          if (!predicate(program.steps[s])) return false;
        }
        return true;
      });
    };
    // An exchange phase needs at least one step in every instance, and all of those steps must be
    // Exchange steps. A compute phase only needs no Exchange step, so all-empty ranges count as
    // compute and become Idle.
    const bool exchange =
        std::none_of(phase_steps.begin(), phase_steps.end(),
                     [](const IndexRange& r) { return r.empty(); }) &&
        all_steps([](const LoweredTileStep& s) { return s.exchange() != nullptr; });
    const bool compute =
        !exchange && all_steps([](const LoweredTileStep& s) { return s.exchange() == nullptr; });
    // The phase is refused when Exchange steps are mixed with other steps, or appear in some
    // instances but not others.
    if (!exchange && !compute) {
      return fail(fmt::format("template {} changes phase kind in phase {}", name, relative_phase));
    }
    const auto planned =
        exchange ? plan_exchange_phase(program, data_by_step, phase_steps, name, relative_phase,
                                       records, steps)
                 : plan_compute_phase(program, phase_steps, name, relative_phase, records, steps);
    if (!planned) return fail(planned.error());
  }
  return steps;
}

// Patch set 0 is empty; set i turns record i - 1 into record i, and with `cyclic` one more set
// turns the last record back into the first.
Result<std::vector<StaticTemplatePatch>> patch_records(std::span<const StaticTemplateRecord> rows,
                                                       bool cyclic) {
  // Set 0 is empty, since the first instance runs on the records as laid out. Three rows give sets
  // 0, 1 and 2; with cyclic, set 3 turns row 2 back into row 0.
  std::vector<StaticTemplatePatch> patches(1);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    auto patch = template_record_patch(rows[i - 1], rows[i]);
    if (!patch) return fail(patch.error());
    patches.push_back(std::move(*patch));
  }
  if (cyclic) {
    auto patch = template_record_patch(rows.back(), rows.front());
    if (!patch) return fail(patch.error());
    patches.push_back(std::move(*patch));
  }
  return patches;
}

// Fills in where the template's primary and secondary record tables and each patch set's four
// groups lie, laid out from `cursor`, which ends after them.
Result<void> place_template_data(StaticTemplatePlan& plan, std::uint64_t width,
                                 std::uint32_t& cursor) {
  // The primary table holds record_split words and the secondary table holds the rest. Each table
  // is placed word-aligned, one after the other.
  constexpr std::string_view kRecordOverflow = "static template record address overflow";
  const auto primary = place_words(cursor, plan.record_split, kRecordOverflow, kRecordOverflow);
  if (!primary) return fail(primary.error());
  const auto secondary =
      place_words(primary->second, width - plan.record_split, kRecordOverflow, kRecordOverflow);
  if (!secondary) return fail(secondary.error());
  cursor = secondary->second;
  const auto groups = template_patch_ranges(width, plan.record_split).groups();
  // Each patch set's groups are placed in turn, each word-aligned, so the cursor runs through all
  // sets. Any entries beyond groups.size() in the address array stay 0.
  for (const auto& patch : plan.patches) {
    std::array<std::uint32_t, 4> addresses{};
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const auto placed = place_words(cursor, template_patch_storage_words_range(groups[g], patch),
                                      "static template patch size overflow",
                                      "static template patch address overflow");
      if (!placed) return fail(placed.error());
      addresses[g] = placed->first;
      cursor = placed->second;
    }
    plan.patch_addresses.push_back(addresses);
  }
  const std::size_t instances = plan.instance_steps.size();
  // Every instance gets the same table addresses: one pair of tables is patched in place from one
  // instance's record to the next.
  plan.record_addresses.assign(instances, primary->first);
  plan.record_secondary_addresses.assign(instances, secondary->first);
  return {};
}

// One region's plan, its data laid out from `cursor`.
Result<StaticTemplatePlan> plan_template(const LoweredTileProgram& program,
                                         std::span<const ExchangeData> data_by_step,
                                         const StaticTemplateRegion& region,
                                         std::uint64_t previous_end, bool cyclic,
                                         std::uint32_t& cursor) {
  // Instance mapping comes first; the records builder is sized by its instance count before
  // plan_body fills it.
  auto instances = map_instances(program, region, previous_end);
  if (!instances) return fail(instances.error());
  TemplateRecords records(instances->steps.size());
  auto steps = plan_body(program, data_by_step, *instances, region.name, records);
  if (!steps) return fail(steps.error());
  // The records are complete: from here on, only their patches and addresses are derived.

  const std::uint64_t width = records.rows().front().size();
  // The primary table takes the larger half: width 7 gives split 4, leaving 3 words for the
  // secondary table. The split fails if it exceeds 16 bits.
  const auto split = qel_support::narrow<std::uint16_t>(width / 2 + width % 2);
  if (!split) return fail(split.error());
  auto patches = patch_records(records.rows(), cyclic);
  if (!patches) return fail(patches.error());

  StaticTemplatePlan plan;
  plan.name = region.name;
  plan.instance_steps = std::move(instances->steps);
  plan.record_split = *split;
  plan.patches = std::move(*patches);
  // Placement needs record_split and the patches, so it follows their assignment, and it advances
  // the caller's cursor.
  if (auto placed = place_template_data(plan, width, cursor); !placed) return fail(placed.error());
  plan.shared_address = 0;
  // shared_words is read before take_rows consumes the builder; after that, `records` must not be
  // used.
  plan.shared = records.shared_words();
  plan.records = std::move(records).take_rows();  // the builder is done with
  plan.steps = std::move(*steps);
  return plan;
}

}  // namespace

Result<StaticTemplatePlans> plan_static_templates(
    const LoweredTileProgram& program, std::span<const std::uint32_t> plan_addresses,
    std::span<const std::vector<std::uint32_t>> plan_rows,
    std::span<const std::optional<StaticPlanPatch>> plan_patches,
    std::span<const StaticTemplateRegion> regions, std::uint32_t cursor, bool cyclic) {
  // Exchange data is indexed for the whole program before any region is planned, so surplus plan
  // lists fail even when there are no regions.
  const auto data_by_step = index_exchange_data(program, plan_addresses, plan_rows, plan_patches);
  if (!data_by_step) return fail(data_by_step.error());
  // Compute commands are only checked when there are regions to plan, since only planning reads
  // step phases.
  if (!regions.empty()) {
    if (auto checked = check_compute_commands(program); !checked) return fail(checked.error());
  }
  // Every step's exchange data and phase can be read from here on.

  StaticTemplatePlans out;
  std::uint64_t previous_end = 0;
  for (const auto& region : regions) {
    // The cursor is threaded through the regions, so each template's data is laid out after the
    // previous one's. The same cyclic flag applies to every template.
    auto plan = plan_template(program, *data_by_step, region, previous_end, cyclic, cursor);
    if (!plan) return fail(plan.error());
    // The next region's instances must start at or after this template's last step, which keeps
    // templates in step order without overlap.
    previous_end = plan->instance_steps.back().end;
    out.plans.push_back(std::move(*plan));
  }
  // The final cursor lies just past the last template's data, for whatever the caller places next.
  out.cursor = cursor;
  return out;
}

}  // namespace qel_runtime::static_codegen
