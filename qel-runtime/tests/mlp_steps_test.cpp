// The end-to-end program's own steps on a small planned shape: the GEMM
// kernel's row range, the order and sizes of the host inputs, and the graph
// handed to packaging.
#include "mlp_steps.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qel_runtime/executable_graph.hpp"

namespace qel_mlp_e2e {
namespace {

qel_compiler::BlockPlacement block_of_rows(std::uint16_t rows) {
  qel_compiler::BlockPlacement block;
  block.rows = rows;
  block.columns = 64;
  return block;
}

TEST(MlpSteps, OutputRowRangeSpansTheBlocksAndRefusesAnEmptyPlan) {
  const std::vector<qel_compiler::BlockPlacement> uneven = {block_of_rows(13), block_of_rows(12),
                                                            block_of_rows(13), block_of_rows(5)};
  const auto range = output_row_range(uneven);
  ASSERT_TRUE(range.has_value()) << range.error().message();
  EXPECT_EQ(range->minimum, 5);
  EXPECT_EQ(range->maximum, 13);

  const auto empty = output_row_range({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "MLP plan has no output placement");
}

TEST(MlpSteps, HostInputsFollowTheirBytesInputFirstThenEachLayer) {
  const MlpShape shape{.batch = 32, .width = 128, .layers = 3, .row_block_dimension = 16};
  auto plan = qel_compiler::plan_blocked_mlp(mlp_config(shape));
  ASSERT_TRUE(plan.has_value()) << plan.error().message();

  // Values that say where they came from, so that a swapped layer or matrix
  // shows.
  const auto data = mlp_host_data(
      *plan, shape, [](std::uint16_t, std::uint16_t) { return 1.0F; },
      [](std::size_t layer, std::uint16_t, std::uint16_t) {
        return static_cast<float>(layer + 2);
      });
  ASSERT_TRUE(data.has_value()) << data.error().message();

  std::vector<std::string> names;
  std::uint64_t offset = 0;
  for (std::size_t index = 0; index < data->host_inputs.size(); ++index) {
    const auto& binding = data->host_inputs[index];
    names.push_back(binding.name);
    const auto size = qel_runtime::binding_size(binding);
    ASSERT_TRUE(size.has_value());
    // The first element of each binding's bytes carries its own value.
    ASSERT_LT(offset, data->input.size());
    float first = 0;
    std::memcpy(&first, data->input.data() + offset, sizeof first);
    EXPECT_EQ(first, index == 0 ? 1.0F : static_cast<float>(index + 1)) << binding.name;
    offset += *size;
  }
  EXPECT_THAT(
      names, ::testing::ElementsAre("input", "layer_0_weight", "layer_1_weight", "layer_2_weight"));
  EXPECT_EQ(offset, data->input.size());

  const auto output = plan->output;
  auto graph = mlp_graph(*plan, shape, data->host_inputs);
  ASSERT_TRUE(graph.has_value()) << graph.error().message();
  EXPECT_FALSE(graph->schedule.phases.empty());
  ASSERT_EQ(graph->host_outputs.size(), 1U);
  EXPECT_EQ(graph->host_outputs[0].name, "output");
  EXPECT_EQ(graph->host_outputs[0].slices.size(), output.size());
  EXPECT_TRUE(graph->host_weights.empty());
  EXPECT_TRUE(graph->initial_buffers.empty());
  EXPECT_TRUE(graph->outputs.empty());
}

}  // namespace
}  // namespace qel_mlp_e2e
