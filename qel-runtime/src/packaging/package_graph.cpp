// The unprofiled packaging entry point: the pipeline with one invocation, no profile code and no
// templates.
#include "qel_runtime/package_graph.hpp"

#include "packaging_pipeline.hpp"

namespace qel_runtime {

Result<qel_package::Application> package_graph(
    const ExecutableGraph& graph, std::span<const std::vector<std::uint8_t>> objects) {
  return PackagingPipeline(graph, objects, {}).run();
}

}  // namespace qel_runtime
