// The packaging entry points: thin calls into the pipeline.
#include "qel_runtime/package_graph.hpp"

#include <utility>

#include "packaging_pipeline.hpp"

namespace qel_runtime {

// The plain entry point: no profile code, programs lowered from the graph's own schedule, no
// template regions, and a single invocation.
Result<qel_package::Application> package_graph(const ExecutableGraph& graph,
                                               std::span<const std::vector<std::uint8_t>> objects) {
  // The empty optional makes plan() lower the schedule itself instead of taking programs from the
  // caller.
  return package_graph_impl(graph, objects, {}, std::nullopt, {}, 1);
}

// Puts the caller's settings into the options, builds a pipeline from them and runs it at once.
Result<qel_package::Application> package_graph_impl(
    const ExecutableGraph& graph, std::span<const std::vector<std::uint8_t>> objects,
    std::span<const static_codegen::ProfileCode> profile_code,
    std::optional<std::vector<qel_compiler::LoweredTileProgram>> lowered_programs,
    std::span<const StaticTemplateRegion> template_regions, std::uint32_t invocations) {
  // The pipeline is a temporary because run() may only be called on an rvalue, and it moves the
  // given lowered programs out of these options.
  return PackagingPipeline(graph, objects,
                           {.profile_code = profile_code,
                            .lowered_programs = std::move(lowered_programs),
                            .template_regions = template_regions,
                            .invocations = invocations})
      .run();
}

}  // namespace qel_runtime
