// The default network's executable graph, formed once per process.
#include "qel_runtime_testing/default_mlp_graph.hpp"

#include <fmt/format.h>

#include "qel_compiler_testing/default_mlp.hpp"
#include "qel_runtime/blocked_data.hpp"

namespace qel_runtime_testing {
namespace {

using qel_runtime::Error;
using qel_runtime::ExecutableGraph;
using qel_runtime::Result;

// Builds the graph from the compiled default plan: it copies the plan's schedule, then appends
// bindings in a fixed order, and returns the first error it meets, dropping the partly built
// graph.
Result<ExecutableGraph> form_graph() {
  const auto& plan = qel_compiler_testing::default_mlp_plan();
  // The plan's error is wrapped in a runtime Error, so every failure here comes back as the same
  // Result type.
  if (!plan) return std::unexpected(Error(plan.error()));
  const auto config = qel_compiler_testing::default_mlp_config();
  ExecutableGraph graph;
  graph.schedule = plan->schedule;
  auto input = qel_runtime::block_binding("input", config.batch, config.width, plan->input);
  if (!input) return std::unexpected(input.error());
  graph.host_inputs.push_back(std::move(*input));
  // host_inputs ends up as the batch × width input followed by one width × width binding for each
  // weight matrix in the plan, named layer_0_weight, layer_1_weight and so on in plan order.
  for (std::size_t layer = 0; layer < plan->weights.size(); ++layer) {
    auto weights = qel_runtime::block_binding(fmt::format("layer_{}_weight", layer), config.width,
                                              config.width, plan->weights[layer]);
    if (!weights) return std::unexpected(weights.error());
    graph.host_inputs.push_back(std::move(*weights));
  }
  auto output = qel_runtime::block_binding("output", config.batch, config.width, plan->output);
  if (!output) return std::unexpected(output.error());
  graph.host_outputs.push_back(std::move(*output));
  return graph;
}

}  // namespace

const Result<ExecutableGraph>& default_mlp_graph() {
  // A function-local static is initialised once, on the first call, so every caller gets the same
  // stored Result, a failed one included.
  static const Result<ExecutableGraph> graph = form_graph();
  return graph;
}

}  // namespace qel_runtime_testing
