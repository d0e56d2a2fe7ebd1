/*
 * Turns schedule information into ProfileStep records. Each builder picks an operation text, a
 * step kind and a kernel name, then appends metadata entries in a fixed order through
 * profile_metadata. Compute steps come from one lowered command, or at phase granularity from the
 * first of the tile's commands in the phase as read from the ProfileScheduleIndex. Idle steps
 * describe the phase by its first command plus the metadata common to all its commands. The
 * exchange variants share exchange_step, which takes a name filter and never formats a value whose
 * name the filter rejects. The synchronisation variant then relabels that step.
 */
#include "profile_step_builders.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "profile_schedule_index.hpp"
#include "qel_compiler/lowered.hpp"
#include "qel_compiler/schedule.hpp"
#include "qel_support/check.hpp"

namespace qel_runtime {
namespace {

using qel_compiler::KernelCommand;
using qel_compiler::Phase;
using qel_compiler::Schedule;
using qel_compiler::SpecializationKey;
using qel_package::ProfileMetadata;
using qel_package::ProfileStep;
using qel_package::ProfileStepKind;

// Lowered programs only name phases of their own schedule.
const Phase& phase_at(const Schedule& schedule, std::uint64_t phase) {
  // A phase beyond the schedule stops the program through QEL_CHECK, with both numbers reported,
  // instead of returning an error.
  QEL_CHECK(phase < schedule.phases.size(), "profile step names a phase past the schedule", phase,
            schedule.phases.size());
  return schedule.phases[phase];
}

// Extents joined by "x": 64x2048; empty for an empty shape.
std::string shape_text(const SpecializationKey& key) {
  // fmt::join formats each extent and puts "x" between them: shape {64, 2048} gives "64x2048", and
  // a one-extent shape gives just that number.
  return fmt::format("{}", fmt::join(key.shape, "x"));
}

// Truncates: 2^32 + 5 becomes 5.
std::uint32_t low32(std::uint64_t value) { return static_cast<std::uint32_t>(value); }

// Sets only the identity fields, kind and texts; metadata starts empty for the caller to fill.
ProfileStep make_step(std::uint64_t local_index, std::uint64_t phase, std::uint64_t epoch,
                      std::string operation, ProfileStepKind kind, std::string kernel) {
  ProfileStep step;
  step.local_index = low32(local_index);
  step.phase = low32(phase);
  step.epoch = low32(epoch);
  step.operation = std::move(operation);
  step.kind = kind;
  step.kernel = std::move(kernel);
  return step;
}

// The command's "label", or its kernel (the specialisation's operation).
template <typename Command>
std::string label_or_kernel(const Command& command) {
  // value_or falls back to the specialisation's operation when find reports no label. The result
  // is turned into an owned string.
  return std::string(command.metadata.find("label").value_or(command.specialization.operation));
}

void append_command_metadata(std::vector<ProfileMetadata>& out,
                             const qel_compiler::Metadata& metadata, std::string_view prefix,
                             bool with_label) {
  // Entries come out in the metadata's iteration order. with_label false skips "label", which
  // callers use when the label already forms the step's operation text.
  for (const auto [key, value] : metadata) {
    if (!with_label && key == "label") continue;
    std::string name;
    // Reserving the joined length lets the prefix and the key be appended without a reallocation.
    name.reserve(prefix.size() + key.size());
    name.append(prefix).append(key);
    out.push_back({std::move(name), std::string(value)});
  }
}

const KernelCommand* first_command(const Phase& phase) {
  const auto* compute = phase.compute();
  // A non-compute phase, or a compute phase without commands, has no first command.
  if (compute == nullptr || compute->commands.empty()) return nullptr;
  return &compute->commands.front();
}

// The first command of the phase after `phase` for `tile`, else that phase's first command;
// none when the next phase is not a compute phase or runs nothing.
const KernelCommand* next_command(const ProfileScheduleIndex& index, std::uint16_t tile,
                                  std::uint64_t phase) {
  const Schedule& schedule = index.schedule();
  // The last phase has no next phase.
  if (phase + 1 >= schedule.phases.size()) return nullptr;
  // The tile's own first command in the next phase is preferred. A tile idle there falls back to
  // the phase's first command, so its exchange still names what that phase runs.
  if (const auto mine = index.commands(phase + 1, tile); !mine.empty()) return mine.front();
  return first_command(schedule.phases[phase + 1]);
}

// Keeps, in order, the entries whose name `keep` accepts.
template <typename Keep>
void filter_metadata(ProfileStep& step, Keep keep) {
  // erase_if keeps the surviving entries in their relative order.
  std::erase_if(step.metadata.edit(),
                [&](const ProfileMetadata& entry) { return !keep(std::string_view(entry.name)); });
}

}  // namespace

std::string hex_address(std::uint32_t address) { return fmt::format("{:#x}", address); }

ProfileStep compute_profile_step(std::uint64_t local_index,
                                 const qel_compiler::LoweredComputeCommand& command) {
  const SpecializationKey& key = command.specialization;
  std::string operation;
  // Operation text, in order of precedence: the label; else "op (role)" when a role is set; else
  // the operation alone.
  if (const auto label = command.metadata.find("label")) {
    operation = std::string(*label);
  } else if (!key.role.empty()) {
    operation = fmt::format("{} ({})", key.operation, key.role);
  } else {
    operation = std::string(key.operation);
  }
  ProfileStep step = make_step(local_index, command.phase, 0, std::move(operation),
                               ProfileStepKind::Compute, std::string(key.operation));
  // Only positions present in both inputs and input_addresses get entries, so the shorter list
  // decides how many operands are listed.
  const std::size_t operands = std::min(command.inputs.size(), command.input_addresses.size());
  auto& m = step.metadata.edit();
  // Six fixed entries, two per listed operand, one per argument and one per command metadata
  // entry.
  m.reserve(6 + 2 * operands + command.arguments.size() + command.metadata.size());
  m.push_back(profile_metadata("role", key.role));
  m.push_back(profile_metadata("shape", shape_text(key)));
  m.push_back(profile_metadata("worker_count", unsigned{key.worker_count}));
  m.push_back(profile_metadata("alignment", key.alignment));
  m.push_back(profile_metadata("output_tensor", command.output));
  m.push_back(profile_metadata("output_address", hex_address(command.output_address)));
  for (std::size_t i = 0; i < operands; ++i) {
    m.push_back(profile_metadata(fmt::format("input_{}_tensor", i), command.inputs[i]));
    m.push_back(profile_metadata(fmt::format("input_{}_address", i),
                                 hex_address(command.input_addresses[i])));
  }
  for (std::size_t i = 0; i < command.arguments.size(); ++i) {
    m.push_back(profile_metadata(fmt::format("argument_{}", i), command.arguments[i]));
  }
  // with_label true: at step granularity the label is listed too, after the operand and argument
  // entries.
  append_command_metadata(m, command.metadata, "", true);
  return step;
}

ProfileStep phase_compute_profile_step(const ProfileScheduleIndex& schedule, std::uint16_t tile,
                                       std::uint64_t local_index, std::uint64_t phase) {
  const auto* compute = phase_at(schedule.schedule(), phase).compute();
  // Asking for a compute step of an exchange phase stops the program.
  QEL_CHECK(compute != nullptr, "expected a compute phase", tile, phase);
  const auto commands = schedule.commands(phase, tile);
  // A tile with no commands in this phase gets the idle step, named with the phase's op.
  if (commands.empty()) return idle_compute_profile_step(schedule, local_index, compute->op, phase);
  const KernelCommand* first = commands.front();

  const SpecializationKey& key = first->specialization;
  // The first command stands for the whole run: its label or kernel names the step, and its
  // specialisation supplies role, shape and worker count.
  ProfileStep step = make_step(local_index, phase, 0, label_or_kernel(*first),
                               ProfileStepKind::Compute, std::string(key.operation));
  auto& m = step.metadata.edit();
  m.reserve(4 + first->metadata.size());
  m.push_back(profile_metadata("role", key.role));
  m.push_back(profile_metadata("shape", shape_text(key)));
  m.push_back(profile_metadata("worker_count", unsigned{key.worker_count}));
  // Records how many of the tile's commands this single step covers, since only the first one is
  // described.
  m.push_back(profile_metadata("active_commands", commands.size()));
  append_command_metadata(m, first->metadata, "", false);
  return step;
}

ProfileStep idle_compute_profile_step(const ProfileScheduleIndex& schedule,
                                      std::uint64_t local_index, qel_compiler::OpId op,
                                      std::uint64_t phase) {
  const KernelCommand* first = first_command(phase_at(schedule.schedule(), phase));
  // A phase with no commands at all gives a bare idle step named by the op id, carrying only
  // active=false.
  if (first == nullptr) {
    ProfileStep step = make_step(local_index, phase, 0, fmt::format("idle compute op {}", op),
                                 ProfileStepKind::Idle, "");
    step.metadata.push_back(profile_metadata("active", false));
    return step;
  }

  const SpecializationKey& key = first->specialization;
  ProfileStep step =
      make_step(local_index, phase, 0, fmt::format("idle during {} ({})", key.operation, key.role),
                ProfileStepKind::Idle, "");
  auto& m = step.metadata.edit();
  m.reserve(4 + schedule.common_metadata(phase).size());
  m.push_back(profile_metadata("active", false));
  m.push_back(profile_metadata("scheduled_kernel", key.operation));
  m.push_back(profile_metadata("scheduled_role", key.role));
  m.push_back(profile_metadata("scheduled_shape", shape_text(key)));
  // Only what every command of the phase agrees on describes the phase as a whole.
  for (const auto& [name, value] : schedule.common_metadata(phase)) {
    m.push_back(profile_metadata(std::string(name), value));
  }
  return step;
}

namespace {

// What a synchronisation step keeps of its exchange step: whether the tile takes part and what
// runs next.
bool sync_entry(std::string_view name) {
  // Only next_ names starting "next_layer" pass besides next_kernel and next_role. Other copied
  // next_ entries are dropped.
  return name == "active" || name == "next_kernel" || name == "next_role" ||
         name.starts_with("next_layer");
}

// What a compacted exchange step keeps: the counts, the byte sums and what runs next.
bool compact_entry(std::string_view name) {
  // Every "next_" entry passes, including next_kernel, next_role and the next command's copied
  // metadata.
  return name == "active" || name == "send_count" || name == "receive_count" ||
         name == "send_bytes" || name == "receive_bytes" || name.starts_with("next_");
}

// Accepts every name, giving the full exchange step.
bool every_entry(std::string_view) { return true; }

// The exchange step with the entries that `keep` accepts, in their order. The sync and
// compacted steps drop most of them: on the default network, formatting and interning
// entries only to drop them took a third of the time of all tiles' steps.
ProfileStep exchange_step(const ProfileScheduleIndex& schedule, std::uint16_t tile,
                          std::uint64_t local_index, std::uint64_t phase, std::uint64_t epoch,
                          bool active, bool (*keep)(std::string_view)) {
  (void)phase_at(schedule.schedule(), phase);  // stops on a phase beyond the schedule
  const KernelCommand* next = next_command(schedule, tile, phase);
  // With a next command, the text names its kernel and role. When the next phase is missing, not
  // compute, or without commands, the text names just the phase number.
  std::string operation = next != nullptr
                              ? fmt::format("exchange for {} ({})", next->specialization.operation,
                                            next->specialization.role)
                              : fmt::format("exchange phase {}", phase);
  ProfileStep step =
      make_step(local_index, phase, epoch, std::move(operation), ProfileStepKind::Exchange, "");

  // Every epoch of the phase lists all of the tile's transfers of the phase: lowering does not
  // say which epoch carries which.
  const auto sends = schedule.sends(phase, tile);
  const auto receives = schedule.receives(phase, tile);
  // Sums the bytes in 64 bits; an empty span gives 0.
  const auto total_bytes = [](std::span<const qel_compiler::Transfer* const> transfers) {
    std::uint64_t sum = 0;
    for (const auto* transfer : transfers) sum += transfer->bytes;
    return sum;
  };

  auto& m = step.metadata.edit();
  // Names that `keep` rejects are never given a value.
  const auto add = [&](std::string name, const auto& value) {
    // value is a callable, so formatting happens only after keep accepts the name. The name itself
    // is still built before the test.
    if (keep(name)) m.push_back(profile_metadata(std::move(name), value()));
  };
  // Probes the filter with a per-transfer name; only every_entry accepts it. When it is rejected,
  // the send_ and receive_ loops do not run at all, so even their names are never formatted.
  const bool per_transfer = keep("send_0");  // no filter keeps some transfers and not others
  const std::size_t transfers = per_transfer ? sends.size() + receives.size() : 0;
  // Five fixed entries, one per transfer when listed, and for a next command two more plus one per
  // metadata entry. With a filter this may exceed what is kept.
  m.reserve(5 + transfers + (next != nullptr ? 2 + next->metadata.size() : 0));
  add("active", [&] { return active; });
  add("send_count", [&] { return sends.size(); });
  add("receive_count", [&] { return receives.size(); });
  add("send_bytes", [&] { return total_bytes(sends); });
  add("receive_bytes", [&] { return total_bytes(receives); });
  for (std::size_t i = 0; per_transfer && i < sends.size(); ++i) {
    // Each per-transfer value is one text, e.g. "tensor=7,destination_tile=12,bytes=4096".
    add(fmt::format("send_{}", i), [&] {
      return fmt::format("tensor={},destination_tile={},bytes={}", sends[i]->tensor,
                         sends[i]->destination_tile, sends[i]->bytes);
    });
  }
  for (std::size_t i = 0; per_transfer && i < receives.size(); ++i) {
    add(fmt::format("receive_{}", i), [&] {
      return fmt::format("tensor={},source_tile={},bytes={}", receives[i]->tensor,
                         receives[i]->source_tile, receives[i]->bytes);
    });
  }
  if (next != nullptr) {
    add("next_kernel", [&] { return std::string_view(next->specialization.operation); });
    add("next_role", [&] { return std::string_view(next->specialization.role); });
    for (const auto [key, value] : next->metadata) {
      // The next command's label is skipped. Other keys get a "next_" prefix: key "layer" becomes
      // "next_layer", which sync steps keep.
      if (key == "label") continue;
      std::string name;
      name.reserve(5 + key.size());
      name.append("next_").append(key);
      // The lambda captures the loop's value by reference. add calls it at once, so it never
      // outlives the iteration.
      add(std::move(name), [&] { return value; });
    }
  }
  return step;
}

}  // namespace

ProfileStep exchange_profile_step(const ProfileScheduleIndex& schedule, std::uint16_t tile,
                                  std::uint64_t local_index, std::uint64_t phase,
                                  std::uint64_t epoch, bool active) {
  return exchange_step(schedule, tile, local_index, phase, epoch, active, every_entry);
}

ProfileStep compact_exchange_profile_step(const ProfileScheduleIndex& schedule, std::uint16_t tile,
                                          std::uint64_t local_index, std::uint64_t phase,
                                          std::uint64_t epoch, bool active) {
  return exchange_step(schedule, tile, local_index, phase, epoch, active, compact_entry);
}

ProfileStep synchronization_profile_step(const ProfileScheduleIndex& schedule, std::uint16_t tile,
                                         std::uint64_t local_index, std::uint64_t phase,
                                         std::uint64_t epoch, bool active) {
  // Built with sync_entry, then the text becomes e.g. "sync before exchange phase 3" and the kind
  // changes from Exchange to Synchronization.
  ProfileStep step = exchange_step(schedule, tile, local_index, phase, epoch, active, sync_entry);
  step.operation.insert(0, "sync before ");
  step.kind = ProfileStepKind::Synchronization;
  return step;
}

// Applies the same rule as compact_exchange_profile_step, to a step that was already built in
// full.
void compact_exchange_profile(ProfileStep& step) { filter_metadata(step, compact_entry); }

}  // namespace qel_runtime
