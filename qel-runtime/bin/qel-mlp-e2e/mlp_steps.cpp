// Planning configuration, host data and the executable graph of qel-mlp-e2e.
#include "mlp_steps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "qel_compiler/row_block.hpp"
#include "qel_runtime/environment.hpp"
#include "qel_support/environment.hpp"
#include "qel_support/tile_memory_map.hpp"

namespace qel_mlp_e2e {

// An explicit QEL_MLP_ROW_BLOCK is returned as given; only when it is unset does the row block
// come from the chooser, which weighs the batch and width against the fixed block sizes and tile
// count.
qel_runtime::Result<std::uint16_t> row_block_setting(std::uint16_t batch, std::uint16_t width) {
  // Bytes that are not UTF-8 count as unset, as for every text setting.
  if (const auto text = qel_support::env_text("QEL_MLP_ROW_BLOCK")) {
    // The 0xffff cap makes the parse reject anything that would not fit the u16, so the cast below
    // keeps every accepted value whole.
    const auto value = qel_runtime::parse_decimal(*text, 0xffff);
    if (!value) {
      return qel_runtime::fail(
          fmt::format("QEL_MLP_ROW_BLOCK must be a u16: {}", qel_runtime::describe(value.error())));
    }
    return static_cast<std::uint16_t>(*value);
  }
  // A shape for which the chooser finds nothing ends the run here, before main reads any SDK or
  // file setting.
  const auto chosen = qel_compiler::choose_gemm_row_block(batch, kInnerBlockDimension, width,
                                                          kBlockDimension, kTileCount);
  if (!chosen) {
    return qel_runtime::fail("MLP shape has no feasible row blocking");
  }
  return *chosen;
}

qel_compiler::BlockedMlpConfig mlp_config(const MlpShape& shape) {
  namespace memory = qel_support::tile_memory;
  return qel_compiler::BlockedMlpConfig{
      .batch = shape.batch,
      .width = shape.width,
      .layers = shape.layers,
      .block_dimension = kBlockDimension,
      .inner_block_dimension = kInnerBlockDimension,
      .row_block_dimension = shape.row_block_dimension,
      .tile_count = kTileCount,
      .data_base = memory::kDefaultDataBase,
      .data_limit = memory::kDefaultDataLimit,
      .data_type = qel_compiler::GemmDataType::F32{},
  };
}

// Gives the fewest and the most rows among the output blocks: rows of 64, 32 and 64 give minimum
// 32 and maximum 64, which main passes to the GEMM build as its small and large row counts.
qel_runtime::Result<RowRange> output_row_range(
    std::span<const qel_compiler::BlockPlacement> output) {
  // minmax_element over an empty span yields end iterators, which the dereferences below must not
  // see.
  if (output.empty()) {
    return qel_runtime::fail("MLP plan has no output placement");
  }
  const auto [smallest, largest] = std::ranges::minmax_element(
      output, {}, [](const qel_compiler::BlockPlacement& block) { return block.rows; });
  return RowRange{.minimum = smallest->rows, .maximum = largest->rows};
}

// The input binding is pushed first, so host_inputs[0] is the input and entry i+1 is layer i's
// weights, matching the order of the bytes in data.input.
qel_runtime::Result<MlpHostData> mlp_host_data(const qel_compiler::BlockedMlpPlan& plan,
                                               const MlpShape& shape,
                                               const qel_runtime::MatrixValue& input_value,
                                               const LayerValue& weight_value) {
  MlpHostData data;
  auto input_binding = qel_runtime::block_binding("input", shape.batch, shape.width, plan.input);
  if (!input_binding) return std::unexpected(input_binding.error());
  data.host_inputs.push_back(std::move(*input_binding));
  // Input blocks use the AmpA8 layout and weight blocks AmpB8x16; each layer's weights are laid
  // out as a width by width matrix.
  auto input_bytes =
      qel_runtime::blocked_matrix(plan.input, qel_runtime::BlockLayout::AmpA8, input_value);
  if (!input_bytes) return std::unexpected(input_bytes.error());
  data.input = std::move(*input_bytes);

  // Each weight binding and its bytes are appended together, so that the bytes
  // of binding i start where the sizes of bindings 0..i-1 end.
  for (std::size_t layer = 0; layer < plan.weights.size(); ++layer) {
    const auto& placements = plan.weights[layer];
    auto binding = qel_runtime::block_binding(fmt::format("layer_{}_weight", layer), shape.width,
                                              shape.width, placements);
    if (!binding) return std::unexpected(binding.error());
    data.host_inputs.push_back(std::move(*binding));
    auto bytes = qel_runtime::blocked_matrix(
        placements, qel_runtime::BlockLayout::AmpB8x16,
        [&](std::uint16_t row, std::uint16_t column) { return weight_value(layer, row, column); });
    if (!bytes) return std::unexpected(bytes.error());
    data.input.insert(data.input.end(), bytes->begin(), bytes->end());
  }
  return data;
}

qel_runtime::Result<qel_runtime::ExecutableGraph> mlp_graph(
    qel_compiler::BlockedMlpPlan& plan, const MlpShape& shape,
    std::vector<qel_package::Binding> host_inputs) {
  // The output binding is built before anything is moved, so a failure here returns with the plan
  // still whole.
  auto output_binding = qel_runtime::block_binding("output", shape.batch, shape.width, plan.output);
  if (!output_binding) return std::unexpected(output_binding.error());
  qel_runtime::ExecutableGraph graph;
  graph.schedule = std::move(plan.schedule);
  graph.host_inputs = std::move(host_inputs);
  graph.host_outputs.push_back(std::move(*output_binding));
  return graph;
}

}  // namespace qel_mlp_e2e
