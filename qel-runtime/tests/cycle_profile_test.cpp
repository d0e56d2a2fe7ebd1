// The cycle profile figures that qel-mlp-e2e reports: the graph's span over the tiles that
// were sampled, the wrap of the 32-bit counter, a clock of 0 Hz, and the clock setting.
#include "cycle_profile.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel_support_testing/files.hpp"
#include "qel_support_testing/scoped_env.hpp"
#include "qel_support_testing/temp_dir.hpp"

namespace qel_mlp_e2e {
namespace {

using qel_package::ProfileReport;
using qel_package::TileProfile;

// A tile whose samples span the given (start, end) pairs in order.
TileProfile tile(std::uint32_t physical,
                 const std::vector<std::pair<std::uint32_t, std::uint32_t>>& spans) {
  TileProfile profile{.physical_tile = physical, .samples = {}};
  for (const auto& [start, end] : spans) {
    profile.samples.push_back({.step = {}, .start_cycle = start, .end_cycle = end});
  }
  return profile;
}

TEST(CycleProfile, GraphCyclesIsTheLongestTileSpanFromFirstStartToLastEnd) {
  struct Case {
    const char* what;
    std::vector<TileProfile> tiles;
    std::uint32_t cycles;
  };
  const Case cases[] = {
      {"no tiles", {}, 0},
      {"no tile with a sample", {tile(4, {}), tile(9, {})}, 0},
      // The span runs from the first start to the last end, not over the sum of the steps.
      {"steps with gaps", {tile(4, {{100, 150}, {400, 460}})}, 360},
      {"longest tile wins", {tile(4, {{10, 30}}), tile(9, {}), tile(2, {{5, 905}})}, 900},
      // The counter wrapped between the first and last sample.
      {"wrapped counter", {tile(4, {{0xffff'fff0U, 0xffff'fff8U}, {0xffff'fffcU, 0x10}})}, 0x20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ProfileReport report{.clock_hz = 1'000'000'000, .tiles = c.tiles};
    EXPECT_EQ(graph_cycles(qel_package::ReportSamples(report)), c.cycles);
  }
}

TEST(CycleProfile, FiguresTimeTheSpanAtTheClockAndOmitTheRateWhenNoTimePassed) {
  // 512 x 2048 x 8: 2 x 512 x 2048^2 x 8 flops in 3 ms at 1 GHz.
  const ProfileReport report{.clock_hz = 0, .tiles = {tile(1, {{1'000, 3'001'000}})}};
  const auto figures =
      cycle_figures(qel_package::ReportSamples(report), 512, 2048, 8, 1'000'000'000);
  EXPECT_EQ(figures.graph_cycles, 3'000'000U);
  EXPECT_DOUBLE_EQ(figures.graph_ms, 3.0);
  ASSERT_TRUE(figures.gemm_tflops.has_value());
  EXPECT_DOUBLE_EQ(*figures.gemm_tflops, 2.0 * 512 * 2048.0 * 2048.0 * 8 / 3e-3 / 1e12);

  const ProfileReport unsampled{.clock_hz = 0, .tiles = {tile(1, {})}};
  const auto idle =
      cycle_figures(qel_package::ReportSamples(unsampled), 512, 2048, 8, 1'000'000'000);
  EXPECT_EQ(idle.graph_cycles, 0U);
  EXPECT_EQ(idle.graph_ms, 0.0);
  EXPECT_FALSE(idle.gemm_tflops.has_value());

  // At 0 Hz a span takes forever, so the rate is 0; no span at all is not a number.
  const auto stopped = cycle_figures(qel_package::ReportSamples(report), 512, 2048, 8, 0);
  EXPECT_TRUE(std::isinf(stopped.graph_ms));
  ASSERT_TRUE(stopped.gemm_tflops.has_value());
  EXPECT_EQ(*stopped.gemm_tflops, 0.0);
  const auto stopped_idle = cycle_figures(qel_package::ReportSamples(unsampled), 512, 2048, 8, 0);
  EXPECT_TRUE(std::isnan(stopped_idle.graph_ms));
  ASSERT_TRUE(stopped_idle.gemm_tflops.has_value());
  EXPECT_TRUE(std::isnan(*stopped_idle.gemm_tflops));
}

TEST(CycleProfile, ClockSettingIsAnUnsignedDecimalWithADefault) {
  struct Case {
    const char* what;
    std::optional<std::string> value;
    std::optional<std::uint64_t> clock_hz;  // absent: the setting is refused
    const char* message;
  };
  const Case cases[] = {
      {"unset", std::nullopt, kDefaultClockHz, ""},
      {"not UTF-8 counts as unset", std::string("\xff\xfe"), kDefaultClockHz, ""},
      {"plus sign", "+1000", 1000, ""},
      {"zero", "0", 0, ""},
      {"largest", "18446744073709551615", 18446744073709551615ULL, ""},
      {"hexadecimal", "0x10", std::nullopt,
       "QEL_CLOCK_HZ must be an integer: invalid digit found in string"},
      {"empty", "", std::nullopt,
       "QEL_CLOCK_HZ must be an integer: cannot parse integer from empty string"},
      {"beyond 64 bits", "18446744073709551616", std::nullopt,
       "QEL_CLOCK_HZ must be an integer: number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const qel_support_testing::ScopedEnv env("QEL_CLOCK_HZ", c.value);
    const auto clock_hz = clock_hz_setting();
    if (c.clock_hz) {
      ASSERT_TRUE(clock_hz.has_value()) << clock_hz.error().message();
      EXPECT_EQ(*clock_hz, *c.clock_hz);
    } else {
      ASSERT_FALSE(clock_hz.has_value());
      EXPECT_EQ(clock_hz.error().message(), c.message);
    }
  }
}

// The message built from the layout's steps, written with the cycles read at the layout's places,
// is the file of the decoded report, and the steps are gone once it is built.
TEST(CycleProfile, MessageBuiltFromTheStepsWritesTheDecodedReport) {
  qel_runtime::ProfileLayout layout{.output_offset = 4, .tiles = {}};
  for (std::uint32_t t = 0; t < 300; ++t) {
    qel_runtime::ProfileTileLayout tile{
        .physical_tile = 1471 - t, .file_offset = 12 * t, .steps = {}, .boundary_samples = true};
    for (std::uint32_t k = 0; k < 2; ++k) {
      tile.steps.push_back({.local_index = k,
                            .phase = t,
                            .epoch = 0,
                            .operation = "op " + std::to_string(t),
                            .kind = qel_package::ProfileStepKind::Compute,
                            .kernel = "",
                            .metadata = {{"tile", std::to_string(t)}}});
    }
    layout.tiles.push_back(std::move(tile));
  }
  std::vector<std::uint8_t> output(4 + 12 * 300);
  for (std::size_t i = 0; i < output.size(); ++i) output[i] = static_cast<std::uint8_t>(i * 7);

  const qel_support_testing::TempDir dir;
  const auto report = layout.decode(output, 1'500'000'000);
  ASSERT_TRUE(report.has_value());
  auto decoded_file = qel_package::OutputFile::create(dir / "decoded.profile");
  ASSERT_TRUE(decoded_file && report->write(std::move(*decoded_file)));

  const auto places = layout.sample_places();
  const auto samples = places.samples(output, 1'500'000'000);
  ASSERT_TRUE(samples.has_value());
  auto message = build_profile_message(layout);
  ASSERT_TRUE(message.has_value()) << message.error().message();
  ASSERT_EQ(layout.tiles.size(), 300u);
  for (const auto& tile : layout.tiles) EXPECT_TRUE(tile.steps.empty());
  auto built_file = qel_package::OutputFile::create(dir / "built.profile");
  ASSERT_TRUE(built_file && message->write(*samples, std::move(*built_file)));
  const auto decoded_bytes = qel_support_testing::read_bytes(dir / "decoded.profile");
  EXPECT_FALSE(decoded_bytes.empty());
  EXPECT_EQ(qel_support_testing::read_bytes(dir / "built.profile"), decoded_bytes);
}

}  // namespace
}  // namespace qel_mlp_e2e
