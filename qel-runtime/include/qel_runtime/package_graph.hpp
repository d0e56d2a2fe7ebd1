// The packaging pipeline: an executable graph and the relocatable tile objects of the static
// runtime and the kernels become one validated application package, with a tile image for every
// tile of the card, the graph's bindings plus the "runtime-completion" output, and the "graph"
// entry point.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "qel_package/application.hpp"
#include "qel_runtime/error.hpp"
#include "qel_runtime/executable_graph.hpp"

namespace qel_runtime {

// The output through which a host run reads the completion word.
inline constexpr const char* kRuntimeCompletionBinding = "runtime-completion";
// The entry point that every package offers: one run of the graph per host call.
inline constexpr const char* kGraphEntryPoint = "graph";

// One invocation per "graph" call, no profile code, no templates; the schedule is lowered here.
// The pipeline itself (packaging_pipeline.hpp) takes profile code, lowered programs, templates and
// several invocations.
[[nodiscard]] Result<qel_package::Application> package_graph(
    const ExecutableGraph& graph, std::span<const std::vector<std::uint8_t>> objects);

}  // namespace qel_runtime
