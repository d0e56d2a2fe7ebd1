// Packages run on the card model with dense random data and checked against a double-precision
// product: the default network at full shape, layer templates, several invocations of one
// "graph" call, resident weights streamed once by "initialize", and the worker pool's size.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "qel_runtime/host_run.hpp"
#include "sim_mlp_fixture.hpp"
#include "tile_image_assembly.hpp"

namespace {

using namespace sim_mlp;
using qel_runtime::Result;

Result<std::vector<std::uint8_t>> run_on_card(const PackagedMlp& mlp,
                                              std::span<const std::uint8_t> input) {
  return qel_runtime::run_host_with_options(mlp.app, standin_bootloader(), standin_configuration(),
                                            "sim:", input, {});
}

// One set of random values per invocation from seeds seed, seed + 1, ...; with resident
// weights every invocation multiplies by the first set's weights, which is all the card holds.
std::vector<MlpValues> invocation_values(const PackagedMlp& mlp, std::uint32_t seed) {
  std::vector<MlpValues> values;
  for (std::uint32_t i = 0; i < mlp.options.invocations; ++i) {
    values.push_back(random_values(mlp.shape.batch, mlp.shape.width, mlp.shape.layers, seed + i));
    if (mlp.options.resident_weights) values.back().weights = values.front().weights;
  }
  return values;
}

// Runs `mlp` on `values` and checks `rows` of every invocation's output against its own
// reference; returns the host result.
std::vector<std::uint8_t> run_and_check(const PackagedMlp& mlp, std::span<const MlpValues> values,
                                        std::span<const std::uint16_t> rows) {
  const auto input = host_input(mlp, values);
  EXPECT_TRUE(input.has_value()) << input.error().message();
  if (!input) return {};
  const auto output = run_on_card(mlp, *input);
  EXPECT_TRUE(output.has_value()) << output.error().message().substr(0, 2000);
  if (!output) return {};
  EXPECT_EQ(output->size(),
            std::size_t{mlp.options.invocations} * mlp.shape.batch * mlp.shape.width * 4);
  for (std::uint32_t i = 0; i < mlp.options.invocations; ++i) {
    SCOPED_TRACE(testing::Message() << "invocation " << i);
    const auto matrix = output_matrix(mlp, *output, i);
    EXPECT_TRUE(matrix.has_value()) << matrix.error().message();
    if (!matrix) continue;
    const auto checked = check_rows(values[i], *matrix, rows);
    EXPECT_TRUE(checked.has_value()) << checked.error().message();
  }
  return *output;
}

bool has_template_data(const qel_package::Application& app) {
  return std::ranges::any_of(app.tiles, [](const qel_package::TileImage& tile) {
    return std::ranges::any_of(tile.segments, [](const qel_package::Segment& segment) {
      return segment.flags == qel_runtime::kTemplateDataSegmentFlags;
    });
  });
}

// The default network with dense random data: with the program's identity weights most
// routing mistakes would still pass, so here every output element sums 2048 products of every
// layer. The reference is a double-precision product per row (rows do not mix): one row of
// every row block of the output, the first and the last row.
TEST(CardRuns, DefaultNetworkWithRandomDataMatchesADoublePrecisionProduct) {
  const auto mlp = package_mlp(512, 2048, 8);
  ASSERT_TRUE(mlp.has_value()) << mlp.error().message();
  const MlpValues values[] = {random_values(512, 2048, 8, 20261212)};

  std::map<std::uint16_t, std::uint16_t> row_blocks;  // row_start → rows
  for (const auto& block : mlp->plan.output) row_blocks.emplace(block.row_start, block.rows);
  ASSERT_GT(row_blocks.size(), 1u);
  std::set<std::uint16_t> rows = {0, 511};
  std::uint16_t turn = 0;
  // A different row of each block, so that a fault at one position inside every block shows.
  for (const auto& [start, count] : row_blocks) {
    rows.insert(static_cast<std::uint16_t>(start + (turn++ * 5) % count));
  }
  const std::vector<std::uint16_t> checked_rows(rows.begin(), rows.end());
  const auto output = run_and_check(*mlp, values, checked_rows);
  ASSERT_FALSE(output.empty());

  // The check tells the product from one with every weight matrix transposed.
  const auto matrix = output_matrix(*mlp, output);
  ASSERT_TRUE(matrix.has_value());
  const std::uint16_t one_row[] = {checked_rows[1]};
  EXPECT_FALSE(check_rows(values[0], *matrix, one_row, /*transposed=*/true).has_value());
}

// Layer templates: one template body per tile whose instances read what differs from a record
// table that patches turn from one instance's record into the next; with several invocations
// the last patch set turns the table back into the first instance's record.
TEST(CardRuns, LayerTemplatesRunAndVerify) {
  struct Case {
    const char* name;
    std::uint16_t batch, width, layers;
    PackageOptions options;
  };
  const Case cases[] = {
      {"every layer an instance", 128, 512, 3, {.template_layers = 3}},
      {"two of three layers, two invocations",
       64,
       128,
       3,
       {.template_layers = 2, .invocations = 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mlp = package_mlp(c.batch, c.width, c.layers, c.options);
    ASSERT_TRUE(mlp.has_value()) << mlp.error().message();
    ASSERT_TRUE(has_template_data(mlp->app));
    run_and_check(*mlp, invocation_values(*mlp, 31), all_rows(c.batch));
  }
}

// The host input is split into one block per invocation (with the resident weights after
// them), every invocation's output is collected and joined in order, and the completion checks
// come after the last invocation only: the completion word is stored once, when the tiles have
// run every invocation.
TEST(CardRuns, SeveralInvocationsAndResidentWeightsRunAndVerify) {
  struct Case {
    const char* name;
    PackageOptions options;
  };
  const Case cases[] = {
      {"weights streamed by each of two invocations", {.invocations = 2}},
      {"resident weights, one invocation", {.resident_weights = true}},
      {"resident weights, three invocations", {.invocations = 3, .resident_weights = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mlp = package_mlp(64, 128, 2, c.options);
    ASSERT_TRUE(mlp.has_value()) << mlp.error().message();
    const auto& calls = mlp->app.host_exchange.calls;
    const bool initializes =
        std::ranges::find(calls, "initialize", &qel_package::HostCall::name) != calls.end();
    EXPECT_EQ(initializes, c.options.resident_weights);
    const auto values = invocation_values(*mlp, 47);
    const auto output = run_and_check(*mlp, values, all_rows(mlp->shape.batch));
    // Different inputs give different outputs: a host that returned one invocation's output
    // for all would not pass the checks above.
    ASSERT_FALSE(output.empty());
    const std::span<const std::uint8_t> all(output);
    const std::size_t bytes = output.size() / c.options.invocations;
    for (std::size_t i = 1; i < c.options.invocations; ++i) {
      EXPECT_FALSE(std::ranges::equal(all.first(bytes), all.subspan(i * bytes, bytes)));
    }
  }
}

// Tiles share nothing between releases, so the card model runs them on the worker pool once a
// round holds enough of them; the result must not depend on how many workers there are.
TEST(CardRuns, ResultDoesNotDependOnThePoolSize) {
  const auto mlp = package_mlp(128, 512, 1);
  ASSERT_TRUE(mlp.has_value()) << mlp.error().message();
  ASSERT_GE(busy_tiles(mlp->graph), 64u);
  const auto values = invocation_values(*mlp, 59);
  const auto input = host_input(*mlp, values);
  ASSERT_TRUE(input.has_value()) << input.error().message();
  const int before = omp_get_max_threads();
  std::vector<std::vector<std::uint8_t>> outputs;
  for (const int threads : {1, 8}) {
    SCOPED_TRACE(testing::Message() << threads << " workers");
    omp_set_num_threads(threads);
    const auto output = run_on_card(*mlp, *input);
    ASSERT_TRUE(output.has_value()) << output.error().message().substr(0, 2000);
    outputs.push_back(*output);
  }
  omp_set_num_threads(before);
  EXPECT_TRUE(outputs[0] == outputs[1]);
  const auto matrix = output_matrix(*mlp, outputs[0]);
  ASSERT_TRUE(matrix.has_value());
  const auto checked = check_rows(values[0], *matrix, all_rows(mlp->shape.batch));
  EXPECT_TRUE(checked.has_value()) << checked.error().message();
}

}  // namespace
