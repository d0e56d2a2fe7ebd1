// MLP packages for runs on the card model: the program's own planning and host data steps with
// test data of any shape, packaged with or without layer templates, for one or several
// invocations and with the weights streamed by every invocation or once, as resident inputs;
// random data and their double-precision reference, and the output read back as a matrix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "mlp_steps.hpp"
#include "qel_compiler/mlp.hpp"
#include "qel_package/application.hpp"
#include "qel_runtime/error.hpp"
#include "qel_runtime/executable_graph.hpp"
#include "qel_runtime/static_templates.hpp"

namespace sim_mlp {

// Dense values of one network: the input and each layer's weights, row-major (a weight matrix
// by its inner index, so that weights[l][k * width + c] multiplies input column k into output
// column c).
struct MlpValues {
  std::uint16_t batch = 0;
  std::uint16_t width = 0;
  std::vector<float> input;
  std::vector<std::vector<float>> weights;
};

// Uniform input in [-1, 1) and weights in ±2/√width from `seed`: every output element depends
// on a whole input row and a whole weight column, and every layer's GELU works on its curved
// part rather than on zeros or a straight line.
[[nodiscard]] MlpValues random_values(std::uint16_t batch, std::uint16_t width,
                                      std::uint16_t layers, std::uint32_t seed);

// The program's own data (periodic input, scaled identity weights) as dense values.
[[nodiscard]] MlpValues program_values(std::uint16_t batch, std::uint16_t width,
                                       std::uint16_t layers);

// GELU(x × W) layer after layer in double precision, for one row of the batch (rows do not
// mix); `transposed` reads every W transposed instead, a routing fault for the check to see.
[[nodiscard]] std::vector<double> reference_row(const MlpValues& values, std::uint16_t row,
                                                bool transposed = false);

struct PackageOptions {
  // Layer templates: instance i covers the phases of layer first_layer + i.
  std::uint16_t template_layers = 0;
  std::uint32_t invocations = 1;
  // The weights as the graph's host weights, streamed once by "initialize".
  bool resident_weights = false;
};

struct PackagedMlp {
  qel_mlp_e2e::MlpShape shape;
  PackageOptions options;
  qel_compiler::BlockedMlpPlan plan;  // without its schedule, which went into the graph
  qel_runtime::ExecutableGraph graph;
  std::vector<std::vector<std::uint8_t>> objects;  // runtime, GEMM, GELU
  qel_package::Application app;
};

// Plans the shape as the program does, builds the kernels with the stand-in SDK and packages.
[[nodiscard]] qel_runtime::Result<PackagedMlp> package_mlp(std::uint16_t batch, std::uint16_t width,
                                                           std::uint16_t layers,
                                                           PackageOptions options = {});

// The host input of a run: each invocation's input (and weights, unless resident) in
// invocation order, then the resident weights, taken from values[0]. One set of values per
// invocation.
[[nodiscard]] qel_runtime::Result<std::vector<std::uint8_t>> host_input(
    const PackagedMlp& mlp, std::span<const MlpValues> values);

// One invocation's output matrix read back from the host result, row-major.
[[nodiscard]] qel_runtime::Result<std::vector<float>> output_matrix(
    const PackagedMlp& mlp, std::span<const std::uint8_t> result, std::uint32_t invocation = 0);

// Compares `rows` of `actual` with the double-precision reference within the program's
// tolerance; names the first element that differs.
[[nodiscard]] qel_runtime::Result<void> check_rows(const MlpValues& values,
                                                   std::span<const float> actual,
                                                   std::span<const std::uint16_t> rows,
                                                   bool transposed = false);

// Every row of a small network.
[[nodiscard]] std::vector<std::uint16_t> all_rows(std::uint16_t batch);

// The stand-in bootloader and configuration image.
[[nodiscard]] std::vector<std::uint8_t> standin_bootloader();
[[nodiscard]] std::vector<std::uint8_t> standin_configuration();

// Tiles that run at least one kernel.
[[nodiscard]] std::size_t busy_tiles(const qel_runtime::ExecutableGraph& graph);

}  // namespace sim_mlp
