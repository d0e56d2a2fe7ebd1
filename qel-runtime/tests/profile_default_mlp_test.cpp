// Profiling on the end-to-end program's default network: the sample invariant of every tile's
// profile steps, its profiled package, and its memory profile with the program's host bindings
// and a cycle profile from made-up samples, written and decoded by the schema compiler's tool.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>

#include "profile_schedule_index.hpp"
#include "qel_compiler_testing/default_mlp.hpp"
#include "qel_package/output_file.hpp"
#include "qel_package_testing/capnp_decode.hpp"
#include "qel_runtime/executable_graph.hpp"
#include "qel_runtime/memory_profile.hpp"
#include "qel_runtime/profile_steps.hpp"
#include "qel_runtime/profiled_package.hpp"
#include "qel_runtime_testing/default_mlp_graph.hpp"
#include "qel_runtime_testing/standin_kernels.hpp"
#include "qel_support/bytes.hpp"
#include "qel_support_testing/temp_dir.hpp"

namespace qel_runtime {
namespace {

const qel_compiler::BlockedMlpPlan& plan() {
  const auto& plan = qel_compiler_testing::default_mlp_plan();
  if (!plan) {
    std::fprintf(stderr, "planning the network failed: %s\n", plan.error().message().c_str());
    std::abort();
  }
  return *plan;
}

TEST(DefaultMlpProfile, EveryTileHasOneSetFlagPerProfileStep) {
  const ProfileScheduleIndex schedule(plan().schedule);
  const auto& programs = qel_compiler_testing::default_mlp_programs();
  ASSERT_TRUE(programs.has_value()) << programs.error().message();
  for (const auto& program : *programs) {
    for (const ProfileGranularity granularity :
         {ProfileGranularity::Phase, ProfileGranularity::Step}) {
      const auto profile = profile_steps(schedule, program, granularity);
      ASSERT_EQ(profile.boundaries.size(), program.steps.size());
      std::size_t flags = 0;
      for (const auto& b : profile.boundaries) {
        flags += std::size_t{b.after_sync} + std::size_t{b.after_step};
      }
      ASSERT_EQ(flags, profile.steps.size())
          << "tile " << program.tile << " " << granularity.name();
      for (std::size_t k = 0; k < profile.steps.size(); ++k) {
        ASSERT_EQ(profile.steps[k].local_index, k) << "tile " << program.tile;
      }
    }
  }
}

// Counts the occurrences of `needle` in `text`.
std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// One worker and eight give the same package and layout. Graph granularity keeps the layouts
// small enough to hold two at once; the per-tile work runs on the pool whatever the granularity.
TEST(DefaultMlpProfile, ProfiledPackageAlikeOnOneAndEightWorkers) {
  const auto& graph = qel_runtime_testing::default_mlp_graph();
  ASSERT_TRUE(graph.has_value()) << graph.error().message();
  const auto& objects = qel_runtime_testing::standin_kernel_objects();
  ASSERT_TRUE(objects.has_value()) << objects.error().message();
  const int threads = omp_get_max_threads();
  omp_set_num_threads(8);
  qel_support::Sha256Digest parallel_digest{};
  ProfileLayout parallel_layout;
  {  // only the digest and the layout are kept
    auto parallel = package_graph_with_profile(*graph, *objects, ProfileGranularity::Graph);
    ASSERT_TRUE(parallel.has_value()) << parallel.error().message();
    parallel_digest = parallel->application.build_digest();
    parallel_layout = std::move(parallel->layout);
  }
  omp_set_num_threads(1);
  const auto serial = package_graph_with_profile(*graph, *objects, ProfileGranularity::Graph);
  omp_set_num_threads(threads);
  ASSERT_TRUE(serial.has_value()) << serial.error().message();
  EXPECT_EQ(serial->application.build_digest(), parallel_digest);
  EXPECT_EQ(serial->layout, parallel_layout);
  EXPECT_TRUE(serial->application.validate().has_value());
  // A start and an end word per tile.
  EXPECT_EQ(serial->application.outputs[serial->application.outputs.size() - 2].shape,
            std::vector<std::uint32_t>{2 * 1472});
}

// Packaged as the end-to-end program packages it: Phase granularity, one invocation. Over a
// million profile steps: the schema tool's text form of the whole profile would take gigabytes,
// so the tool reads three tiles of it.
TEST(DefaultMlpProfile, ProfiledPackageValidatesAndItsSamplesDecode) {
  const auto& graph = qel_runtime_testing::default_mlp_graph();
  ASSERT_TRUE(graph.has_value()) << graph.error().message();
  const auto& objects = qel_runtime_testing::standin_kernel_objects();
  ASSERT_TRUE(objects.has_value()) << objects.error().message();
  const auto packaged = package_graph_with_profile(*graph, *objects, ProfileGranularity::Phase);
  ASSERT_TRUE(packaged.has_value()) << packaged.error().message();
  const auto& app = packaged->application;
  const ProfileLayout& layout = packaged->layout;
  ASSERT_TRUE(app.validate().has_value());
  ASSERT_EQ(layout.tiles.size(), 1472u);
  // The program's host outputs, the profile, then the completion word.
  ASSERT_EQ(app.outputs.size(), graph->outputs.size() + graph->host_outputs.size() + 2);
  const auto& profile = app.outputs[app.outputs.size() - 2];
  EXPECT_EQ(profile.name, "runtime-profile");
  std::size_t host_output_bytes = 0;
  for (const auto& binding : graph->host_outputs) {
    for (const auto& slice : binding.slices) {
      host_output_bytes = std::max<std::size_t>(host_output_bytes, slice.file_offset + slice.size);
    }
  }
  EXPECT_EQ(layout.output_offset, host_output_bytes);

  // A host result whose profile words are 1000 × logical tile + word index.
  std::vector<std::uint8_t> output(layout.output_offset);
  for (std::size_t t = 0; t < layout.tiles.size(); ++t) {
    const auto& tile = layout.tiles[t];
    ASSERT_TRUE(tile.boundary_samples);
    ASSERT_EQ(output.size(), layout.output_offset + tile.file_offset) << "tile " << t;
    ASSERT_EQ(profile.slices[t].size, 4 * (tile.steps.size() + 1));
    for (std::size_t word = 0; word <= tile.steps.size(); ++word) {
      qel_support::append_le(output, static_cast<std::uint32_t>(1000 * t + word));
    }
  }
  // The three tiles' layouts, cut out of the whole host result.
  const std::size_t picked[] = {0, 735, 1471};
  ProfileLayout three{.output_offset = layout.output_offset, .tiles = {}};
  for (const std::size_t t : picked) three.tiles.push_back(layout.tiles[t]);
  const auto report = three.decode(output, 1'500'000'000);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  ASSERT_EQ(report->tiles.size(), 3u);
  std::size_t samples = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t t = picked[i];
    SCOPED_TRACE(t);
    const auto& tile = report->tiles[i];
    EXPECT_EQ(tile.physical_tile, profile.slices[t].tile);
    ASSERT_EQ(tile.samples.size(), layout.tiles[t].steps.size());
    for (std::size_t k = 0; k < tile.samples.size(); ++k) {
      ASSERT_EQ(tile.samples[k].start_cycle, 1000 * t + k);
      ASSERT_EQ(tile.samples[k].end_cycle, 1000 * t + k + 1);
      ASSERT_EQ(tile.samples[k].step, layout.tiles[t].steps[k]);
    }
    samples += tile.samples.size();
  }

  qel_support_testing::TempDir dir("cycle_profile_");
  auto file = qel_package::OutputFile::create(dir / "profile.bin");
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(report->write(std::move(*file)));
  const auto decoded =
      qel_package_testing::capnp_decode("profile.capnp", "Profile", dir / "profile.bin");
  ASSERT_EQ(decoded.status, 0) << decoded.text.substr(0, 2000);
  EXPECT_EQ(count_of(decoded.text, "physicalTile = "), 3u);
  EXPECT_EQ(count_of(decoded.text, "endCycle = "), samples);
  for (const std::string& expected :
       {std::string("schemaVersion = 3"), std::string("clockHz = 1500000000"),
        fmt::format("physicalTile = {}", profile.slices[735].tile),
        std::string("startCycle = 735000,"), std::string("endCycle = 1471001"),
        std::string("kind = synchronization"), std::string("kind = exchange"),
        std::string("kind = compute"), std::string("(name = \"active\", value = \"true\")"),
        std::string("operation = \"sync before exchange for ")}) {
    EXPECT_NE(decoded.text.find(expected), std::string::npos) << expected;
  }
}

// The first seven layers (66 phases each) as the instances of one template. Regions that end
// at each layer's end sample at the same place in every instance and package; phase profiles
// sample after exchange synchronisations, which templates refuse.
TEST(DefaultMlpProfile, TemplatesTakeLayerRegionsButNotSyncSamples) {
  const auto& graph = qel_runtime_testing::default_mlp_graph();
  ASSERT_TRUE(graph.has_value()) << graph.error().message();
  const auto& objects = qel_runtime_testing::standin_kernel_objects();
  ASSERT_TRUE(objects.has_value()) << objects.error().message();
  const std::uint64_t phases = graph->schedule.phases.size();
  std::vector<IndexRange> instances;
  std::vector<StaticProfileRegion> layers;
  for (std::uint64_t l = 0; l < 8; ++l) {
    if (l < 7) instances.push_back({66 * l, 66 * (l + 1)});
    // The last region takes the phases after the last layer too.
    layers.push_back({fmt::format("layer {}", l), {66 * l, l < 7 ? 66 * (l + 1) : phases}});
  }
  const StaticTemplateRegion layer_template[] = {{"layer", instances}};

  const auto by_layer = package_graph_with_profile_options(
      *graph, *objects, ProfileSelection::Regions{layers}, layer_template, 1);
  ASSERT_TRUE(by_layer.has_value()) << by_layer.error().message();
  EXPECT_TRUE(by_layer->application.validate().has_value());
  for (const auto& tile : by_layer->layout.tiles) {
    ASSERT_EQ(tile.steps.size(), 8u);
    ASSERT_EQ(tile.steps[7].operation, "layer 7");
  }

  const auto by_phase = package_graph_with_profile_options(
      *graph, *objects, ProfileSelection::Granularity{ProfileGranularity::Phase, layers},
      layer_template, 1);
  ASSERT_FALSE(by_phase.has_value());
  EXPECT_EQ(by_phase.error().message(), "static templates cannot profile exchange sync boundaries");
}

TEST(DefaultMlpProfile, MemoryProfileDecodesWithTheSchemaTool) {
  const auto& made = qel_runtime_testing::default_mlp_graph();
  ASSERT_TRUE(made.has_value()) << made.error().message();
  const ExecutableGraph& graph = *made;
  const auto profile = allocator_memory_profile(graph);
  ASSERT_TRUE(profile.has_value()) << profile.error().message();
  ASSERT_EQ(profile->tiles.size(), 1472u);

  std::size_t regions = 0;
  std::map<std::string, std::size_t> names_by_binding;
  for (const auto& tile : profile->tiles) {
    regions += tile.regions.size();
    EXPECT_TRUE(std::ranges::is_sorted(
        tile.regions, {},
        [](const auto& r) { return std::tuple(r.address, r.live_from, r.live_until); }))
        << "tile " << tile.logical_tile;
    for (const auto& region : tile.regions) {
      if (region.name == "input" || region.name == "output" || region.name.ends_with("_weight")) {
        ++names_by_binding[region.name];
      }
    }
  }
  EXPECT_EQ(regions, graph.schedule.allocations.size());
  // Every binding names the home blocks that its slices cover.
  EXPECT_EQ(names_by_binding["input"], plan().input.size());
  EXPECT_EQ(names_by_binding["output"], plan().output.size());
  EXPECT_EQ(names_by_binding["layer_7_weight"], plan().weights[7].size());

  qel_support_testing::TempDir dir("memory_profile_");
  auto file = qel_package::OutputFile::create(dir / "memory-profile.bin");
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(profile->write(std::move(*file)));
  const auto decoded = qel_package_testing::capnp_decode("memory_profile.capnp", "MemoryProfile",
                                                         dir / "memory-profile.bin");
  ASSERT_EQ(decoded.status, 0) << decoded.text.substr(0, 2000);

  const auto count = [&](std::string_view needle) { return count_of(decoded.text, needle); };
  EXPECT_EQ(count("logicalTile = "), 1472u);
  EXPECT_EQ(count("category = "), regions);
  EXPECT_EQ(count("name = \"input\""), names_by_binding["input"]);
  EXPECT_EQ(count("name = \"layer_7_weight\""), names_by_binding["layer_7_weight"]);
  for (const char* expected :
       {"memoryBase = 311296", "memorySize = 638976", "name = \"GEMM accumulator block (",
        "name = \"input to ", "category = \"exchange_staging\""}) {
    EXPECT_NE(decoded.text.find(expected), std::string::npos) << expected;
  }
}

}  // namespace
}  // namespace qel_runtime
