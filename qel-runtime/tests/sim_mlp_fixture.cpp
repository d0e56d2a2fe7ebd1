/*
 * Builds MLP packages for tests and checks what they compute. package_mlp plans a shape with the
 * program's own planning steps, compiles three device kernels with the SDK toolchain into a
 * temporary directory, and packages them with an executable graph, optionally with layer templates
 * and resident weights. host_input then turns dense per-invocation values into host bytes, in the
 * order of the bindings package_mlp declared. output_matrix reads one invocation's blocked output
 * back into a row-major matrix. check_rows compares that matrix with reference_row, which
 * recomputes every layer in double precision; the other helpers make test data, row lists, SDK
 * file images and a count of busy tiles.
 */
#include "sim_mlp_fixture.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <set>
#include <string>
#include <utility>

#include "packaging_pipeline.hpp"
#include "qel_elf/inspect.hpp"
#include "qel_elf/toolchain.hpp"
#include "qel_runtime/blocked_data.hpp"
#include "qel_support_testing/scoped_env.hpp"
#include "qel_support_testing/temp_dir.hpp"
#include "reference.hpp"
#include "verify.hpp"

namespace sim_mlp {
namespace {

using qel_runtime::Error;
using qel_runtime::Result;

// Both directories come from build definitions: kSdk supplies the toolchain, the bootloader and
// the configuration image, and kDevice holds the kernel sources that package_mlp compiles.
const std::filesystem::path kSdk = QEL_STANDIN_SDK_DIR;
const std::filesystem::path kDevice = QEL_DEVICE_DIR;

// Row-major index into a width-wide matrix. Widening row to size_t before the multiply keeps large
// shapes out of int arithmetic; e.g. width 64, row 2, column 3 gives 131.
std::size_t at(std::uint16_t width, std::uint16_t row, std::uint16_t column) {
  return std::size_t{row} * width + column;
}

// Tanh form of GELU, 0.5·v·(1 + tanh(√(2/π)·(v + 0.044715·v³))). It is 0 at 0, tends to v for
// large positive v and tends to 0 for large negative v.
double gelu_double(double value) {
  const double outer = std::sqrt(2.0 / std::numbers::pi);
  return 0.5 * value * (1.0 + std::tanh(outer * (value + 0.044715 * value * value * value)));
}

// A failed read yields an empty vector rather than an error, so callers see an unreadable file as
// zero bytes.
std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  auto bytes = qel_elf::read_file(path);
  return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

// Phases of one layer: a product and a GELU step per inner block, then the transition.
std::uint64_t layer_phases(std::uint16_t width) {
  // Integer division drops any partial inner block. If the inner block dimension were 64, width
  // 256 would give 2·4 + 2 = 10 phases.
  return 2 * (std::uint64_t{width} / qel_mlp_e2e::kInnerBlockDimension) + 2;
}

}  // namespace

// Every draw comes from one generator in a fixed order, the input first and then each layer's
// matrix. The same seed and shape therefore always give the same values, while a different batch
// shifts every weight.
MlpValues random_values(std::uint16_t batch, std::uint16_t width, std::uint16_t layers,
                        std::uint32_t seed) {
  std::mt19937 generator(seed);
  MlpValues values{.batch = batch, .width = width, .input = {}, .weights = {}};
  std::uniform_real_distribution<float> input(-1.0f, 1.0f);
  values.input.resize(std::size_t{batch} * width);
  for (float& value : values.input) value = input(generator);
  // Example: width 64 gives a bound of 0.25.
  const float bound = 2.0f / std::sqrt(static_cast<float>(width));
  std::uniform_real_distribution<float> weight(-bound, bound);
  values.weights.resize(layers);
  for (auto& matrix : values.weights) {
    matrix.resize(std::size_t{width} * width);
    for (float& value : matrix) value = weight(generator);
  }
  return values;
}

MlpValues program_values(std::uint16_t batch, std::uint16_t width, std::uint16_t layers) {
  MlpValues values{.batch = batch, .width = width, .input = {}, .weights = {}};
  values.input.resize(std::size_t{batch} * width);
  for (std::uint16_t row = 0; row < batch; ++row) {
    for (std::uint16_t column = 0; column < width; ++column) {
      values.input[at(width, row, column)] = qel_mlp_e2e::input_value(row, column);
    }
  }
  // Only entry (k, k) of each layer is set, to that layer's scale, so each output column depends
  // on the same input column alone.
  values.weights.assign(layers, std::vector<float>(std::size_t{width} * width, 0.0f));
  for (std::uint16_t layer = 0; layer < layers; ++layer) {
    for (std::uint16_t k = 0; k < width; ++k) {
      values.weights[layer][at(width, k, k)] = qel_mlp_e2e::layer_scale(layer);
    }
  }
  return values;
}

// Requires row < values.batch. The row's floats are widened to double before any arithmetic, and
// with no layers the input row comes back unchanged.
std::vector<double> reference_row(const MlpValues& values, std::uint16_t row, bool transposed) {
  const std::size_t width = values.width;
  std::vector<double> x(values.input.begin() + static_cast<std::ptrdiff_t>(row * width),
                        values.input.begin() + static_cast<std::ptrdiff_t>((row + 1) * width));
  std::vector<double> y(width);
  for (const auto& w : values.weights) {
    // y accumulates over k, so it must start at zero for every layer.
    std::ranges::fill(y, 0.0);
    // k outside, c inside: the weight matrix is read row by row.
    for (std::size_t k = 0; k < width; ++k) {
      const double xk = x[k];
      if (!transposed) {
        const float* w_row = w.data() + k * width;
        for (std::size_t c = 0; c < width; ++c) y[c] += xk * w_row[c];
      } else {
        // The transposed read takes w[c][k] where the normal path takes w[k][c].
        for (std::size_t c = 0; c < width; ++c) y[c] += xk * w[c * width + k];
      }
    }
    // The GELU result replaces x and becomes the next layer's input.
    for (std::size_t c = 0; c < width; ++c) x[c] = gelu_double(y[c]);
  }
  return x;
}

Result<PackagedMlp> package_mlp(std::uint16_t batch, std::uint16_t width, std::uint16_t layers,
                                PackageOptions options) {
  // The temporary directory holds both the kernel cache and the compiled artifacts. Both objects
  // live until package_mlp returns, so every compile and read below happens while the directory
  // exists.
  const qel_support_testing::TempDir dir("qel_sim_mlp_");
  const qel_support_testing::ScopedEnv cache("QEL_KERNEL_CACHE", (dir / "cache").string());
  PackagedMlp mlp;
  mlp.options = options;
  // Each step from here on fails fast: its error is passed up either as it stands or wrapped in
  // Error.
  auto row_block = qel_mlp_e2e::row_block_setting(batch, width);
  if (!row_block) return std::unexpected(row_block.error());
  mlp.shape = {.batch = batch, .width = width, .layers = layers, .row_block_dimension = *row_block};
  auto plan = qel_compiler::plan_blocked_mlp(qel_mlp_e2e::mlp_config(mlp.shape));
  if (!plan) return std::unexpected(Error(plan.error()));
  // The smallest and largest output row counts become the GEMM kernel's build flags below.
  const auto rows = qel_mlp_e2e::output_row_range(plan->output);
  if (!rows) return std::unexpected(rows.error());

  const auto toolchain = qel_elf::Toolchain::from_sdk(kSdk);
  // The sources compile in this order, so objects holds the runtime, GEMM and GELU objects in that
  // order.
  const struct {
    const char* source;
    std::vector<std::string> flags;
  } kernels[] = {
      {"static_runtime.S", {}},
      {"gemm_f32_64_amp.S",
       {"-DGEMM_INNER_BLOCK_DIMENSION=64", "-DGEMM_SMALL_ROWS=" + std::to_string(rows->minimum),
        "-DGEMM_LARGE_ROWS=" + std::to_string(rows->maximum)}},
      {"gelu_relayout_f32.S", {}},
  };
  for (const auto& kernel : kernels) {
    auto artifact =
        toolchain.compile(kDevice / kernel.source, dir / "artifacts", kernel.source, kernel.flags);
    if (!artifact) return std::unexpected(Error(artifact.error()));
    auto bytes = qel_elf::read_file(artifact->object);
    if (!bytes) return std::unexpected(Error(bytes.error()));
    mlp.objects.push_back(std::move(*bytes));
  }

  // The program's bindings, without the bytes that mlp_host_data would make with them.
  std::vector<qel_package::Binding> inputs;
  std::vector<qel_package::Binding> weights;
  // The input binding goes first and the layer weights follow in layer order. This is the byte
  // order of mlp_host_data, which host_input splits at the end of the input.
  auto input_binding = qel_runtime::block_binding("input", batch, width, plan->input);
  if (!input_binding) return std::unexpected(input_binding.error());
  inputs.push_back(std::move(*input_binding));
  // With resident_weights set, each weight binding moves from the per-invocation inputs to the
  // graph's host weights.
  for (std::size_t layer = 0; layer < plan->weights.size(); ++layer) {
    auto binding = qel_runtime::block_binding(fmt::format("layer_{}_weight", layer), width, width,
                                              plan->weights[layer]);
    if (!binding) return std::unexpected(binding.error());
    (options.resident_weights ? weights : inputs).push_back(std::move(*binding));
  }
  // The graph is built from *plan before the plan is moved into mlp. The resident weight bindings
  // are attached only after the graph exists.
  auto graph = qel_mlp_e2e::mlp_graph(*plan, mlp.shape, std::move(inputs));
  if (!graph) return std::unexpected(graph.error());
  mlp.graph = std::move(*graph);
  mlp.graph.host_weights = std::move(weights);
  mlp.plan = std::move(*plan);

  std::vector<qel_runtime::StaticTemplateRegion> templates;
  if (options.template_layers > 0) {
    // The schedule must hold per_layer phases for each layer plus 2 more. For example, 10 phases
    // per layer and 3 layers expect 32, and any other count is rejected before templates are made.
    const std::uint64_t per_layer = layer_phases(width);
    const std::uint64_t expected = per_layer * layers + 2;
    if (mlp.graph.schedule.phases.size() != expected) {
      return std::unexpected(Error(fmt::format("the network has {} phases, not {}",
                                               mlp.graph.schedule.phases.size(), expected)));
    }
    qel_runtime::StaticTemplateRegion region{.name = "layer", .phase_instances = {}};
    // Instance l spans phases per_layer·l to per_layer·(l+1), starting at phase 0. With 10 phases
    // per layer and two template layers, the instances are {0, 10} and {10, 20}.
    for (std::uint64_t l = 0; l < options.template_layers; ++l) {
      region.phase_instances.push_back({per_layer * l, per_layer * (l + 1)});
    }
    templates.push_back(std::move(region));
  }
  // The pipeline receives the graph, the compiled objects, the template regions and the invocation
  // count. The region list is empty when template_layers is 0.
  auto app = qel_runtime::PackagingPipeline(
                 mlp.graph, mlp.objects,
                 {.template_regions = templates, .invocations = options.invocations})
                 .run();
  if (!app) return std::unexpected(app.error());
  mlp.app = std::move(*app);
  return mlp;
}

Result<std::vector<std::uint8_t>> host_input(const PackagedMlp& mlp,
                                             std::span<const MlpValues> values) {
  // The lambdas below index each set of values directly, so every set must have the dimensions of
  // mlp.shape.
  if (values.size() != mlp.options.invocations) {
    return std::unexpected(Error("one set of values per invocation"));
  }
  std::vector<std::uint8_t> invocations;
  std::vector<std::uint8_t> resident;
  for (const MlpValues& v : values) {
    const auto data = qel_mlp_e2e::mlp_host_data(
        mlp.plan, mlp.shape,
        [&](std::uint16_t row, std::uint16_t column) { return v.input[at(v.width, row, column)]; },
        [&](std::size_t layer, std::uint16_t row, std::uint16_t column) {
          return v.weights[layer][at(v.width, row, column)];
        });
    if (!data) return std::unexpected(data.error());
    // The input binding comes first in the bytes, the weights after it.
    const std::size_t input_bytes = std::size_t{mlp.shape.batch} * mlp.shape.width * 4;
    const auto weights_begin = data->input.begin() + static_cast<std::ptrdiff_t>(input_bytes);
    // In resident mode, each invocation contributes only its input, and the weights come from the
    // first set alone because resident stays filled after that. Otherwise each invocation
    // contributes its input followed by its weights.
    if (mlp.options.resident_weights) {
      invocations.insert(invocations.end(), data->input.begin(), weights_begin);
      if (resident.empty()) resident.assign(weights_begin, data->input.end());
    } else {
      invocations.insert(invocations.end(), data->input.begin(), data->input.end());
    }
  }
  // The resident weights are appended once, after all invocations.
  invocations.insert(invocations.end(), resident.begin(), resident.end());
  return invocations;
}

Result<std::vector<float>> output_matrix(const PackagedMlp& mlp,
                                         std::span<const std::uint8_t> result,
                                         std::uint32_t invocation) {
  const std::uint16_t width = mlp.shape.width;
  // Each invocation's output is batch·width four-byte floats, packed one invocation after another.
  // For example, batch 8 and width 64 put invocation 2 at byte 4096.
  const std::size_t bytes = std::size_t{mlp.shape.batch} * width * 4;
  if (result.size() < (std::size_t{invocation} + 1) * bytes) {
    return std::unexpected(Error(
        fmt::format("host result of {} bytes holds no invocation {}", result.size(), invocation)));
  }
  const auto output = result.subspan(invocation * bytes, bytes);
  // The NaN fill marks elements that no block writes, so check_rows reports them as mismatches.
  std::vector<float> matrix(std::size_t{mlp.shape.batch} * width,
                            std::numeric_limits<float>::quiet_NaN());
  std::size_t offset = 0;
  // Blocks are read in plan order, and each block's elements in linear order. block_coordinates
  // maps each linear index in the AmpA8 layout to a position inside the block, which is then
  // shifted by the block's start.
  for (const qel_compiler::BlockPlacement& block : mlp.plan.output) {
    for (std::uint32_t linear = 0; linear < std::uint32_t{block.rows} * block.columns; ++linear) {
      const auto rc = qel_runtime::block_coordinates(qel_runtime::BlockLayout::AmpA8, block.rows,
                                                     block.columns, linear);
      if (!rc) return std::unexpected(rc.error());
      if (offset + 4 > output.size()) return std::unexpected(Error("output blocks overrun"));
      float value = 0;
      std::memcpy(&value, output.data() + offset, 4);
      offset += 4;
      matrix[at(width, block.row_start + rc->row, block.column_start + rc->column)] = value;
    }
  }
  return matrix;
}

Result<void> check_rows(const MlpValues& values, std::span<const float> actual,
                        std::span<const std::uint16_t> rows, bool transposed) {
  // Rows do not mix: their references are computed side by side, then checked in order.
  std::vector<std::vector<double>> references(rows.size());
  // The loop index is signed for the OpenMP loop. Each iteration writes only its own slot of
  // references, so no locking is needed, and without OpenMP the loop simply runs serially.
  const auto count = static_cast<long long>(rows.size());
#pragma omp parallel for schedule(dynamic, 1)
  for (long long i = 0; i < count; ++i) {
    const auto index = static_cast<std::size_t>(i);
    references[index] = reference_row(values, rows[index], transposed);
  }
  // The serial check returns at the first bad element, taking rows in the order given and columns
  // from left to right.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint16_t row = rows[i];
    const auto& expected = references[i];
    for (std::uint16_t column = 0; column < values.width; ++column) {
      // The reference is rounded to float before the comparison, and the tolerance comes from that
      // rounded value. A NaN or infinite observation always fails.
      const auto reference = static_cast<float>(expected[column]);
      const float observed = actual[at(values.width, row, column)];
      const float tolerance = qel_mlp_e2e::verification_tolerance(reference);
      if (!std::isfinite(observed) || std::fabs(observed - reference) > tolerance) {
        return std::unexpected(Error(fmt::format("mismatch at [{}, {}]: observed={}, expected={}",
                                                 row, column, observed, reference)));
      }
    }
  }
  return {};
}

std::vector<std::uint16_t> all_rows(std::uint16_t batch) {
  // Batch 3 gives {0, 1, 2}; batch 0 gives an empty list.
  std::vector<std::uint16_t> rows(batch);
  for (std::uint16_t row = 0; row < batch; ++row) rows[row] = row;
  return rows;
}

std::vector<std::uint8_t> standin_bootloader() {
  // The image is empty if the file can't be read.
  return file_bytes(kSdk / "bin/qel/tile_bootloader_qel2.elf");
}

std::vector<std::uint8_t> standin_configuration() { return file_bytes(kSdk / "qel-config.bin"); }

std::size_t busy_tiles(const qel_runtime::ExecutableGraph& graph) {
  // Only compute phases count, and the set counts each tile once however many commands it runs.
  std::set<std::uint16_t> tiles;
  for (const auto& phase : graph.schedule.phases) {
    if (const auto* compute = std::get_if<qel_compiler::Phase::Compute>(&phase.value)) {
      for (const auto& command : compute->commands) tiles.insert(command.tile);
    }
  }
  return tiles.size();
}

}  // namespace sim_mlp
