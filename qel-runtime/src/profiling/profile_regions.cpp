/*
 * Turns named static profile regions into profile steps for one lowered tile program. The regions
 * must tile the schedule's phases contiguously from 0 to the end. Each region yields one Compute
 * step and marks a boundary after the last lowered step whose phase falls inside it. A separate
 * routine tags existing profile steps with the semantic region that contains their phase, found by
 * binary search on the regions' phase ends.
 */
#include "qel_runtime/profile_regions.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "profile_step_builders.hpp"
#include "qel_compiler/lowered.hpp"
#include "qel_compiler/schedule.hpp"
#include "qel_support/checked.hpp"

namespace qel_runtime {
namespace {

bool partitions_phases(std::span<const StaticProfileRegion> regions, std::size_t phase_count) {
  // Accepts only nonempty, gap-free regions in order, such as [0,3), [3,7), [7,10) for 10 phases.
  if (regions.empty() || regions.front().phases.start != 0 ||
      regions.back().phases.end != phase_count) {
    return false;
  }
  if (std::ranges::any_of(regions, [](const auto& r) { return r.phases.empty(); })) return false;
  return std::ranges::adjacent_find(regions, [](const auto& a, const auto& b) {
           return a.phases.end != b.phases.start;
         }) == regions.end();
}

}  // namespace

Result<TileProfileSteps> region_profile_steps(const qel_compiler::Schedule& schedule,
                                              const qel_compiler::LoweredTileProgram& program,
                                              std::span<const StaticProfileRegion> regions) {
  if (!partitions_phases(regions, schedule.phases.size())) {
    return fail("profile regions must be nonempty and exactly partition the graph phases");
  }
  // The boundaries get one unmarked entry per lowered step, and the step list starts empty.
  TileProfileSteps profile{{}, std::vector<ProfileBoundary>(program.steps.size())};
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const StaticProfileRegion& region = regions[i];
    // Lowered steps come in ascending phase order.
    const auto after = std::ranges::partition_point(program.steps, [&](const auto& step) {
      return lowered_step_phase(step) < region.phases.end;
    });
    if (after == program.steps.begin()) return fail("profile region has no lowered tile step");
    const auto last = static_cast<std::size_t>(after - program.steps.begin() - 1);
    // For example, with steps in phases 0, 0 and 5 and a region [2,4), the last candidate is in
    // phase 0, which is below 2, so the region fails.
    if (lowered_step_phase(program.steps[last]) < region.phases.start) {
      return fail(fmt::format("profile region {} has no lowered tile step", region.name));
    }
    if (profile.boundaries[last].after_step) {
      return fail("multiple profile regions end at the same tile step");
    }
    profile.boundaries[last].after_step = true;

    // Fails when the region's index or start phase does not fit in 32 bits.
    const auto index = qel_support::narrow<std::uint32_t>(i);
    if (!index) return fail(index.error());
    const auto start = qel_support::narrow<std::uint32_t>(region.phases.start);
    if (!start) return fail(start.error());
    qel_package::ProfileStep step;
    step.local_index = *index;
    step.phase = *start;
    step.epoch = 0;
    step.operation = region.name;
    step.kind = qel_package::ProfileStepKind::Compute;
    step.kernel = region.name;
    step.metadata = {profile_metadata("phase_start", region.phases.start),
                     profile_metadata("phase_end", region.phases.end)};
    profile.steps.push_back(std::move(step));
  }
  return profile;
}

Result<void> annotate_semantic_regions(std::span<qel_package::ProfileStep> steps,
                                       std::span<const StaticProfileRegion> regions) {
  for (auto& step : steps) {
    const std::uint64_t phase = step.phase;
    // upper_bound returns the first region whose end exceeds the phase, which requires the regions
    // to be sorted by end. contains then rejects phases that fall in a gap or past the last
    // region. For example, with regions [0,3) and [5,8), phase 4 finds [5,8) and fails.
    const auto region =
        std::ranges::upper_bound(regions, phase, {}, [](const auto& r) { return r.phases.end; });
    if (region == regions.end() || !region->phases.contains(phase)) {
      return fail(fmt::format("profile phase {} is outside the semantic regions", phase));
    }
    // The tag is appended, so the step's existing metadata is kept.
    step.metadata.push_back(profile_metadata("semantic_region", region->name));
  }
  return {};
}

}  // namespace qel_runtime
