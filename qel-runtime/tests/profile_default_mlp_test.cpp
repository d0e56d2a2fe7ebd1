// Profiling on the end-to-end program's default network: the sample invariant of every tile's
// profile steps, and its memory profile with the program's host bindings, written and decoded
// by the schema compiler's tool.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>

#include "qel_compiler_testing/default_mlp.hpp"
#include "qel_package/output_file.hpp"
#include "qel_package_testing/capnp_decode.hpp"
#include "qel_runtime/executable_graph.hpp"
#include "qel_runtime/memory_profile.hpp"
#include "qel_runtime/profile_schedule_index.hpp"
#include "qel_runtime/profile_steps.hpp"
#include "qel_runtime_testing/default_mlp_graph.hpp"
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

  const auto count = [&](std::string_view needle) {
    std::size_t n = 0;
    for (auto at = decoded.text.find(needle); at != std::string::npos;
         at = decoded.text.find(needle, at + 1))
      ++n;
    return n;
  };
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
