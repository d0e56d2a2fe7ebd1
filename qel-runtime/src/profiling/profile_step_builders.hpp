// The builders of one profile step each: what a cycle-sample span measures (a kernel, a compute
// phase, an idle wait, an exchange epoch or the synchronisation before it), with its operation
// text, kernel name and metadata, and the filters that shorten exchange metadata.
//
// Builders read the schedule through its ProfileScheduleIndex and never fail on what lowering
// produces; a phase index past the schedule, or a compute step asked of an exchange phase, is a
// bug that stops the program.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "qel_package/profile.hpp"

namespace qel_compiler {
struct LoweredComputeCommand;
struct OpId;
}  // namespace qel_compiler

namespace qel_runtime {

class ProfileScheduleIndex;

// One metadata entry; the value in its text form: integers in decimal, booleans as "true" or
// "false", texts unchanged. Tile addresses are formatted by the caller (see hex_address).
template <typename Value>
requires fmt::is_formattable<Value>::value [[nodiscard]] qel_package::ProfileMetadata
profile_metadata(std::string name, const Value& value) {
  // Profiles of large networks hold millions of entries: texts and numbers skip the format
  // string.
  if constexpr (std::is_convertible_v<const Value&, std::string_view>) {
    return {std::move(name), std::string(std::string_view(value))};
  } else if constexpr (std::is_same_v<Value, bool>) {
    return {std::move(name), value ? "true" : "false"};
  } else if constexpr (std::is_integral_v<Value>) {
    return {std::move(name), fmt::format_int(value).str()};
  } else {
    return {std::move(name), fmt::format("{}", value)};
  }
}

// "0x" and lowercase digits without leading zeros: 0x50180.
[[nodiscard]] std::string hex_address(std::uint32_t address);

// Index, phase and epoch arrive pointer-sized; the step stores their low 32 bits.

// Step granularity: one kernel command of the tile, with every operand and argument.
[[nodiscard]] qel_package::ProfileStep compute_profile_step(
    std::uint64_t local_index, const qel_compiler::LoweredComputeCommand& command);

// Phase granularity: the tile's commands of one compute phase as one step, described by the
// first of them; the idle step when the tile has none there.
[[nodiscard]] qel_package::ProfileStep phase_compute_profile_step(
    const ProfileScheduleIndex& schedule, std::uint16_t tile, std::uint64_t local_index,
    std::uint64_t phase);

// A compute phase in which the tile runs nothing, described by the phase's first command.
[[nodiscard]] qel_package::ProfileStep idle_compute_profile_step(
    const ProfileScheduleIndex& schedule, std::uint64_t local_index, qel_compiler::OpId op,
    std::uint64_t phase);

// One exchange epoch of the tile: its sends and receives of the whole phase and the kernel
// that the next phase runs on it.
[[nodiscard]] qel_package::ProfileStep exchange_profile_step(const ProfileScheduleIndex& schedule,
                                                             std::uint16_t tile,
                                                             std::uint64_t local_index,
                                                             std::uint64_t phase,
                                                             std::uint64_t epoch, bool active);

// The wait before that exchange: the exchange step's text prefixed "sync before ", keeping only
// what says whether the tile takes part and what runs next.
[[nodiscard]] qel_package::ProfileStep synchronization_profile_step(
    const ProfileScheduleIndex& schedule, std::uint16_t tile, std::uint64_t local_index,
    std::uint64_t phase, std::uint64_t epoch, bool active);

// Drops an exchange step's per-transfer entries, keeping the counts, byte sums and "next_"
// entries.
void compact_exchange_profile(qel_package::ProfileStep& step);

// exchange_profile_step compacted, without formatting the entries that compaction drops.
[[nodiscard]] qel_package::ProfileStep compact_exchange_profile_step(
    const ProfileScheduleIndex& schedule, std::uint16_t tile, std::uint64_t local_index,
    std::uint64_t phase, std::uint64_t epoch, bool active);

}  // namespace qel_runtime
