/*
 * Turns one tile's lowered program into its profile steps, plus one boundary entry per lowered
 * step that flags after which lowered steps a sample is taken. The granularity, read from the
 * environment, decides the mapping. Graph granularity produces no steps. Step granularity gives
 * one step per lowered compute or idle step and a sync step plus an exchange step per exchange
 * epoch. Phase granularity gives one step per run of compute steps of a phase and keeps the
 * exchange pairs, compacted. Each pushed step sets exactly one flag, which the packaging code
 * checks against the step count.
 */
#include "qel_runtime/profile_steps.hpp"

#include <fmt/format.h>

#include "profile_schedule_index.hpp"
#include "profile_step_builders.hpp"
#include "qel_compiler/lowered.hpp"
#include "qel_compiler/schedule.hpp"
#include "qel_support/check.hpp"
#include "qel_support/debug_quoted.hpp"
#include "qel_support/environment.hpp"

namespace qel_runtime {
namespace {

using qel_compiler::LoweredTileProgram;
using qel_compiler::LoweredTileStep;

// The first word of the shared row that lowering gives a tile with nothing to do in an epoch.
constexpr std::uint32_t kInactiveRowFirstWord = 0x40C00000;

}  // namespace

Result<ProfileGranularity> ProfileGranularity::from_environment() {
  // When raw_env yields a value for QEL_PROFILE_AGGREGATE, Graph is chosen before
  // QEL_PROFILE_GRANULARITY is read.
  if (qel_support::raw_env("QEL_PROFILE_AGGREGATE")) return ProfileGranularity::Graph;
  // An unset granularity defaults to "phase". Matching is exact, so "Phase" fails with the quoted
  // value in the message.
  const std::string value = qel_support::env_text("QEL_PROFILE_GRANULARITY").value_or("phase");
  if (value == "graph") return ProfileGranularity::Graph;
  if (value == "phase") return ProfileGranularity::Phase;
  if (value == "step") return ProfileGranularity::Step;
  return fail(fmt::format("QEL_PROFILE_GRANULARITY must be graph, phase, or step; got {}",
                          qel_support::debug_quoted(value)));
}

std::string_view ProfileGranularity::name() const {
  switch (value_) {
    case Graph:
      return "Graph";
    case Phase:
      return "Phase";
    case Step:
      return "Step";
  }
  // Reached only for a value outside the three enumerators.
  return "";
}

std::uint64_t lowered_step_phase(const LoweredTileStep& step) {
  if (const auto* exchange = step.exchange()) return exchange->phase;
  if (const auto* compute = step.compute()) return compute->command->phase;
  // A step that is neither exchange nor compute is read as idle compute.
  return step.idle_compute()->phase;
}

void append_exchange_profile(const ProfileScheduleIndex& schedule,
                             const LoweredTileProgram& program, TileProfileSteps& profile,
                             std::size_t step_index, bool compact) {
  const auto* exchange = program.steps[step_index].exchange();
  QEL_CHECK(exchange != nullptr, "expected a lowered exchange step", program.tile, step_index);
  const auto& row = *exchange->row;
  // An empty row counts as active. Otherwise, a first word equal to kInactiveRowFirstWord marks
  // the tile as taking no part in this epoch.
  const bool active = row.empty() || row.front() != kInactiveRowFirstWord;
  // The sync step gets index local; the exchange step gets local + 1.
  const std::size_t local = profile.steps.size();

  profile.steps.push_back(synchronization_profile_step(schedule, program.tile, local,
                                                       exchange->phase, exchange->epoch, active));
  // The sync flag and the step flag match the two steps in the order they were pushed.
  profile.boundaries[step_index].after_sync = true;

  profile.steps.push_back(
      compact ? compact_exchange_profile_step(schedule, program.tile, local + 1, exchange->phase,
                                              exchange->epoch, active)
              : exchange_profile_step(schedule, program.tile, local + 1, exchange->phase,
                                      exchange->epoch, active));
  profile.boundaries[step_index].after_step = true;
}

TileProfileSteps profile_steps(const qel_compiler::Schedule& schedule,
                               const LoweredTileProgram& program, ProfileGranularity granularity) {
  // Builds an index for this one call. The other overload lets many tiles share a single index.
  return profile_steps(ProfileScheduleIndex(schedule), program, granularity);
}

TileProfileSteps profile_steps(const ProfileScheduleIndex& schedule,
                               const LoweredTileProgram& program, ProfileGranularity granularity) {
  const std::size_t count = program.steps.size();
  // One boundary per lowered step, all false until a step is pushed for it.
  TileProfileSteps profile{{}, std::vector<ProfileBoundary>(count)};
  switch (granularity) {
    case ProfileGranularity::Graph:
      // Graph granularity pushes no steps and flags no boundaries.
      break;

    case ProfileGranularity::Step:
      for (std::size_t i = 0; i < count; ++i) {
        const LoweredTileStep& step = program.steps[i];
        if (step.exchange() != nullptr) {
          append_exchange_profile(schedule, program, profile, i, false);
          continue;
        }
        if (const auto* compute = step.compute()) {
          // The local index is the count of steps pushed so far, which keeps indices contiguous
          // across sync and exchange pairs.
          profile.steps.push_back(compute_profile_step(profile.steps.size(), *compute->command));
        } else {
          const auto& idle = *step.idle_compute();
          profile.steps.push_back(
              idle_compute_profile_step(schedule, profile.steps.size(), idle.op, idle.phase));
        }
        profile.boundaries[i].after_step = true;
      }
      break;

    case ProfileGranularity::Phase:
      // Runs of steps of one phase: a compute phase's steps (one per kernel command of the
      // tile) become one step ending after the last of them; an exchange phase's epochs keep
      // their own sync and exchange steps.
      for (std::size_t start = 0; start < count;) {
        // Groups maximal runs of consecutive lowered steps with the same phase. Example: phases
        // 0,0,0,1,1,2 give runs [0,3), [3,5) and [5,6).
        const std::uint64_t phase = lowered_step_phase(program.steps[start]);
        std::size_t end = start + 1;
        while (end < count && lowered_step_phase(program.steps[end]) == phase) ++end;
        // The run's first step decides its kind. A compute run, idle steps included, becomes one
        // step sampled after its last lowered step: for [0,3), only boundary 2 is flagged.
        if (program.steps[start].exchange() == nullptr) {
          profile.steps.push_back(
              phase_compute_profile_step(schedule, program.tile, profile.steps.size(), phase));
          profile.boundaries[end - 1].after_step = true;
        } else {
          for (std::size_t j = start; j < end; ++j) {
            // Every step of an exchange run must be an exchange; a mix stops the program.
            QEL_CHECK(program.steps[j].exchange() != nullptr,
                      "one phase lowered to mixed step kinds", program.tile, phase, j);
            // Phase granularity uses the compacted exchange step.
            append_exchange_profile(schedule, program, profile, j, true);
          }
        }
        start = end;
      }
      break;
  }
  return profile;
}

}  // namespace qel_runtime
