// A small MLP packaged by the pipeline and run on the card model through the host run: the
// kernels built with the stand-in SDK, the stand-in bootloader and configuration image, the
// output checked against the host reference, and random data against a double-precision
// product.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "mlp_steps.hpp"
#include "qel_compiler/mlp.hpp"
#include "qel_elf/inspect.hpp"
#include "qel_elf/toolchain.hpp"
#include "qel_package/application.hpp"
#include "qel_runtime/host_run.hpp"
#include "qel_runtime/package_graph.hpp"
#include "qel_standin/card/sim_card.hpp"
#include "qel_support_testing/scoped_env.hpp"
#include "qel_support_testing/temp_dir.hpp"
#include "reference.hpp"
#include "verify.hpp"

namespace {

using namespace qel_runtime;
using qel_mlp_e2e::MlpShape;

const std::filesystem::path kSdk = QEL_STANDIN_SDK_DIR;
const std::filesystem::path kDevice = QEL_DEVICE_DIR;

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  auto bytes = qel_elf::read_file(path);
  EXPECT_TRUE(bytes.has_value()) << path;
  return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

// What the end-to-end program hands the host run for one shape: the package, its host input
// and the output blocks that verification reads.
struct SmallMlp {
  MlpShape shape;
  qel_package::Application app;
  std::vector<std::uint8_t> input;
  std::vector<qel_compiler::BlockPlacement> output;
};

// The program's own input and weights unless others are given.
Result<SmallMlp> package_small_mlp(
    std::uint16_t batch, std::uint16_t width, std::uint16_t layers,
    const MatrixValue& input_value = qel_mlp_e2e::input_value,
    const qel_mlp_e2e::LayerValue& weight_value = qel_mlp_e2e::weight_value) {
  const qel_support_testing::TempDir dir("qel_sim_run_");
  const qel_support_testing::ScopedEnv cache("QEL_KERNEL_CACHE", (dir / "cache").string());
  SmallMlp mlp;
  auto row_block = qel_mlp_e2e::row_block_setting(batch, width);
  if (!row_block) return std::unexpected(row_block.error());
  mlp.shape = {.batch = batch, .width = width, .layers = layers, .row_block_dimension = *row_block};
  auto plan = qel_compiler::plan_blocked_mlp(qel_mlp_e2e::mlp_config(mlp.shape));
  if (!plan) return std::unexpected(Error(plan.error()));
  mlp.output = plan->output;
  const auto rows = qel_mlp_e2e::output_row_range(mlp.output);
  if (!rows) return std::unexpected(rows.error());

  const auto toolchain = qel_elf::Toolchain::from_sdk(kSdk);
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
  std::vector<std::vector<std::uint8_t>> objects;
  for (const auto& kernel : kernels) {
    auto artifact = toolchain.compile(kDevice / kernel.source, dir / "artifacts", kernel.source, kernel.flags);
    if (!artifact) return std::unexpected(Error(artifact.error()));
    auto bytes = qel_elf::read_file(artifact->object);
    if (!bytes) return std::unexpected(Error(bytes.error()));
    objects.push_back(std::move(*bytes));
  }

  auto host_data = qel_mlp_e2e::mlp_host_data(*plan, mlp.shape, input_value, weight_value);
  if (!host_data) return std::unexpected(host_data.error());
  mlp.input = std::move(host_data->input);
  auto graph = qel_mlp_e2e::mlp_graph(*plan, mlp.shape, std::move(host_data->host_inputs));
  if (!graph) return std::unexpected(graph.error());
  auto app = package_graph(*graph, objects);
  if (!app) return std::unexpected(app.error());
  mlp.app = std::move(*app);
  return mlp;
}

// Random input and weights from a fixed seed, and their reference in double precision: unlike
// the program's identity weights, every output element then depends on a whole row of the
// input and a whole column of each layer's weights, so a block sent to the wrong tile, a block
// read transposed or a partial sum left out changes the result.
struct RandomMlpData {
  std::uint16_t batch = 0;
  std::uint16_t width = 0;
  std::vector<float> input;                 // batch x width, row-major
  std::vector<std::vector<float>> weights;  // per layer, width x width, row-major by inner index
};

RandomMlpData random_mlp_data(std::uint16_t batch, std::uint16_t width, std::uint16_t layers) {
  std::mt19937 generator(20261212);
  RandomMlpData data{.batch = batch, .width = width, .input = {}, .weights = {}};
  std::uniform_real_distribution<float> input(-1.0f, 1.0f);
  data.input.resize(std::size_t{batch} * width);
  for (float& value : data.input) value = input(generator);
  // A product of `width` such terms stays of the order of the input, so that every layer's
  // GELU works on its curved part rather than on zeros or on a straight line.
  const float bound = 2.0f / std::sqrt(static_cast<float>(width));
  std::uniform_real_distribution<float> weight(-bound, bound);
  data.weights.resize(layers);
  for (auto& matrix : data.weights) {
    matrix.resize(std::size_t{width} * width);
    for (float& value : matrix) value = weight(generator);
  }
  return data;
}

double gelu_double(double value) {
  const double outer = std::sqrt(2.0 / std::numbers::pi);
  return 0.5 * value * (1.0 + std::tanh(outer * (value + 0.044715 * value * value * value)));
}

// Each layer's GELU(x × W) in double; `transposed` takes W's transpose instead, for the check
// that the comparison tells the two apart.
std::vector<double> reference_output(const RandomMlpData& data, bool transposed = false) {
  const std::size_t width = data.width;
  std::vector<double> x(data.input.begin(), data.input.end());
  std::vector<double> y(x.size());
  for (const auto& w : data.weights) {
    for (std::size_t row = 0; row < data.batch; ++row) {
      for (std::size_t column = 0; column < width; ++column) {
        double sum = 0.0;
        for (std::size_t k = 0; k < width; ++k) {
          const float weight = transposed ? w[column * width + k] : w[k * width + column];
          sum += x[row * width + k] * weight;
        }
        y[row * width + column] = gelu_double(sum);
      }
    }
    std::swap(x, y);
  }
  return x;
}

// Packaged once per process: the kernel builds and packaging take most of a second.
const Result<SmallMlp>& small_mlp() {
  static const Result<SmallMlp> mlp = package_small_mlp(64, 128, 2);
  return mlp;
}

class SimRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(small_mlp().has_value()) << small_mlp().error().message();
  }
  const SmallMlp& mlp() const { return *small_mlp(); }

  Result<std::vector<std::uint8_t>> run(const qel_package::Application& app, HostRunOptions options = {}) {
    return run_host_with_options(app, bootloader_, configuration_, "sim:", mlp().input, std::move(options));
  }

  std::vector<std::uint8_t> bootloader_ = file_bytes(kSdk / "bin/qel/tile_bootloader_qel2.elf");
  std::vector<std::uint8_t> configuration_ = file_bytes(kSdk / "qel-config.bin");
};

TEST_F(SimRun, OutputMatchesTheReference) {
  const auto output = run(mlp().app);
  ASSERT_TRUE(output.has_value()) << output.error().message();
  const auto verified = qel_mlp_e2e::verify_output(mlp().shape.batch, mlp().shape.width, mlp().shape.layers,
                                                   *output, mlp().output);
  EXPECT_TRUE(verified.has_value()) << verified.error().message();
}

TEST_F(SimRun, RandomInputsAndWeightsMatchADoublePrecisionProduct) {
  const auto data = random_mlp_data(64, 128, 2);
  const auto at = [&](std::uint16_t row, std::uint16_t column) {
    return std::size_t{row} * data.width + column;
  };
  const auto random = package_small_mlp(
      data.batch, data.width, 2,
      [&](std::uint16_t row, std::uint16_t column) { return data.input[at(row, column)]; },
      [&](std::size_t layer, std::uint16_t row, std::uint16_t column) {
        return data.weights[layer][at(row, column)];
      });
  ASSERT_TRUE(random.has_value()) << random.error().message();
  const auto output = run_host_with_options(random->app, bootloader_, configuration_, "sim:",
                                            random->input, {});
  ASSERT_TRUE(output.has_value()) << output.error().message();

  const auto verify_against = [&](const std::vector<double>& reference) {
    return qel_mlp_e2e::verify_output_against(
        data.batch, data.width, *output, random->output,
        [&](std::uint16_t row, std::uint16_t column) {
          return static_cast<float>(reference[at(row, column)]);
        });
  };
  const auto verified = verify_against(reference_output(data));
  EXPECT_TRUE(verified.has_value()) << verified.error().message();
  // The same data with each weight matrix read transposed must not pass: the check sees how
  // the blocks were routed, not only that numbers came back.
  EXPECT_FALSE(verify_against(reference_output(data, /*transposed=*/true)).has_value());
}

}  // namespace
