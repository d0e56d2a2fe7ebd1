// Profiled packaging: a package whose control programs sample every tile's cycle counter into
// sample storage of the tile's own, carried back to the host as the last host output,
// "runtime-profile", together with the layout that finds the samples in a run's host result.
//
// The caller's graph is left as it is: the ordinary packaging pipeline packages it with the
// sample allocations and the binding as additions of its own, and the per-tile sampling code.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "qel_package/application.hpp"
#include "qel_runtime/error.hpp"
#include "qel_runtime/executable_graph.hpp"
#include "qel_runtime/profile_layout.hpp"
#include "qel_runtime/profile_regions.hpp"
#include "qel_runtime/profile_steps.hpp"
#include "qel_runtime/static_templates.hpp"

namespace qel_runtime {

// The host output that carries every tile's samples.
inline constexpr const char* kRuntimeProfileBinding = "runtime-profile";

// What the samples measure. The region lists are borrowed: they must outlive the packaging call.
struct ProfileSelection {
  // Steps by granularity; with regions, each step gains the "semantic_region" of its phase.
  struct Granularity {
    ProfileGranularity granularity = ProfileGranularity::Phase;
    std::optional<std::span<const StaticProfileRegion>> regions;
  };
  // One step per region; the regions must partition the schedule's phases.
  struct Regions {
    std::span<const StaticProfileRegion> regions;
  };

  ProfileSelection(Granularity granularity) : value(granularity) {}  // NOLINT: one of these
  ProfileSelection(Regions regions) : value(regions) {}              // NOLINT

  // One start and one end sample per tile around all of its steps: Graph granularity, whether
  // or not regions are given.
  [[nodiscard]] bool aggregate() const {
    const auto* by_granularity = std::get_if<Granularity>(&value);
    return by_granularity != nullptr && by_granularity->granularity == ProfileGranularity::Graph;
  }

  std::variant<Granularity, Regions> value;
};

struct ProfiledPackage {
  qel_package::Application application;
  ProfileLayout layout;
};

// The end-to-end program's call; the same as package_graph_with_profile.
[[nodiscard]] Result<ProfiledPackage> package_graph_profiled_with(
    const ExecutableGraph& graph, std::span<const std::vector<std::uint8_t>> objects,
    ProfileGranularity granularity);

// By granularity without regions, no templates, one invocation per "graph" call: the end-to-end
// program's call.
[[nodiscard]] Result<ProfiledPackage> package_graph_with_profile(
    const ExecutableGraph& graph, std::span<const std::vector<std::uint8_t>> objects,
    ProfileGranularity granularity);

// `objects`, `templates` and `invocations` go to the packaging pipeline unchanged. Every tile
// gets its sample storage as a permanent allocation, 8-byte aligned, as high as it fits in
// 0x60000..0xe8000; errors of the lowering, the region builders, the memory search and the
// pipeline come back unchanged.
[[nodiscard]] Result<ProfiledPackage> package_graph_with_profile_options(
    const ExecutableGraph& graph, std::span<const std::vector<std::uint8_t>> objects,
    const ProfileSelection& selection, std::span<const StaticTemplateRegion> templates,
    std::uint32_t invocations);

}  // namespace qel_runtime
