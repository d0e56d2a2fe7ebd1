// The steps of qel-mlp-e2e that turn its settings into a plan, host data and an
// executable graph; kept apart from the program's top-level road so that tests
// can run them with their own shapes and values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "qel_compiler/gemm.hpp"
#include "qel_compiler/mlp.hpp"
#include "qel_package/application.hpp"
#include "qel_runtime/blocked_data.hpp"
#include "qel_runtime/error.hpp"
#include "qel_runtime/executable_graph.hpp"

namespace qel_mlp_e2e {

// The card and kernels the program plans for.
inline constexpr std::uint16_t kBlockDimension = 64;
inline constexpr std::uint16_t kInnerBlockDimension = 64;
inline constexpr std::uint16_t kTileCount = 1472;

struct MlpShape {
  std::uint16_t batch = 0;
  std::uint16_t width = 0;
  std::uint16_t layers = 0;
  std::uint16_t row_block_dimension = 0;
};

// QEL_MLP_ROW_BLOCK when it holds text, else the planner's choice for `batch` ×
// `width`. Reads no other setting, so that an infeasible shape stops before any
// file or SDK is needed.
[[nodiscard]] qel_runtime::Result<std::uint16_t> row_block_setting(std::uint16_t batch,
                                                                   std::uint16_t width);

// The planner configuration: the shape on the card's 1472 tiles, F32 data in
// the resident data arena.
[[nodiscard]] qel_compiler::BlockedMlpConfig mlp_config(const MlpShape& shape);

struct RowRange {
  std::uint16_t minimum = 0;
  std::uint16_t maximum = 0;
};

// The smallest and largest `rows` over the output blocks, which fix the GEMM
// kernel's two row counts. An empty list is an error: the kernel would be built
// for no rows and verification would have nothing to check.
[[nodiscard]] qel_runtime::Result<RowRange> output_row_range(
    std::span<const qel_compiler::BlockPlacement> output);

// The value of layer `layer`'s weight matrix at (row, column).
using LayerValue = std::function<float(std::size_t layer, std::uint16_t row, std::uint16_t column)>;

// What one invocation streams to the tiles: the "input" binding then
// "layer_{l}_weight" for each layer, and the bytes of all of them back to back
// in the same order (the input in AmpA8, the weights in AmpB8x16).
struct MlpHostData {
  std::vector<qel_package::Binding> host_inputs;
  std::vector<std::uint8_t> input;
};

[[nodiscard]] qel_runtime::Result<MlpHostData> mlp_host_data(
    const qel_compiler::BlockedMlpPlan& plan, const MlpShape& shape,
    const qel_runtime::MatrixValue& input_value, const LayerValue& weight_value);

// The graph that packaging takes: the plan's schedule (moved out of `plan`),
// the host inputs and one host output, "output", over the plan's output blocks.
[[nodiscard]] qel_runtime::Result<qel_runtime::ExecutableGraph> mlp_graph(
    qel_compiler::BlockedMlpPlan& plan, const MlpShape& shape,
    std::vector<qel_package::Binding> host_inputs);

}  // namespace qel_mlp_e2e
