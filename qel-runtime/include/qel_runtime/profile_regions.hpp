// Named stretches of the schedule's phases (the layers of a network, say), used either as the
// measurement itself, one profile step per region and tile, or as labels on the steps of a
// granularity profile.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "qel_runtime/error.hpp"
#include "qel_runtime/profile_steps.hpp"
#include "qel_runtime/template_records.hpp"

namespace qel_runtime {

struct StaticProfileRegion {
  std::string name;
  IndexRange phases;  // schedule phases
  friend bool operator==(const StaticProfileRegion&, const StaticProfileRegion&) = default;
};

// One Compute step per region, ending after the tile's last lowered step inside the region.
// The regions must partition the schedule's phases: nonempty, in order, meeting end to start,
// from phase 0 to the phase count. Fails when a region holds no lowered step of the tile or
// two regions would end at the same step.
[[nodiscard]] Result<TileProfileSteps> region_profile_steps(
    const qel_compiler::Schedule& schedule, const qel_compiler::LoweredTileProgram& program,
    std::span<const StaticProfileRegion> regions);

// Appends "semantic_region" with the name of the region that holds each step's phase. The
// regions must be ascending and disjoint; they need not cover every phase, but every step's
// phase must lie in one. On failure the steps before the failing one keep their entry.
[[nodiscard]] Result<void> annotate_semantic_regions(std::span<qel_package::ProfileStep> steps,
                                                     std::span<const StaticProfileRegion> regions);

}  // namespace qel_runtime
