// The packaging pipeline: an executable graph and the relocatable tile objects of the static
// runtime and the kernels become one validated application package, with a tile image for every
// tile of the card, the graph's bindings plus the "runtime-completion" output, and the "graph"
// entry point.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "qel_compiler/lowered.hpp"
#include "qel_package/application.hpp"
#include "qel_runtime/error.hpp"
#include "qel_runtime/executable_graph.hpp"
#include "qel_runtime/static_codegen_host.hpp"
#include "qel_runtime/static_templates.hpp"

namespace qel_runtime {

// The output through which a host run reads the completion word.
inline constexpr const char* kRuntimeCompletionBinding = "runtime-completion";
// The entry point that every package offers: one run of the graph per host call.
inline constexpr const char* kGraphEntryPoint = "graph";

// One invocation per "graph" call, no profile code, no templates; the schedule is lowered here.
[[nodiscard]] Result<qel_package::Application> package_graph(
    const ExecutableGraph& graph, std::span<const std::vector<std::uint8_t>> objects);

// The packaging pipeline (packaging_pipeline.hpp) run once. `objects` reach every link whole, in
// this order. `profile_code` is empty or one entry per tile program. `lowered_programs`, when
// given, are the tile programs: one per schedule tile, in logical tile order. `invocations` is how
// many times one "graph" call runs the graph.
[[nodiscard]] Result<qel_package::Application> package_graph_impl(
    const ExecutableGraph& graph, std::span<const std::vector<std::uint8_t>> objects,
    std::span<const static_codegen::ProfileCode> profile_code,
    std::optional<std::vector<qel_compiler::LoweredTileProgram>> lowered_programs,
    std::span<const StaticTemplateRegion> template_regions, std::uint32_t invocations);

}  // namespace qel_runtime
