// Profiled packaging: every tile's sample storage, sampling code and layout on a two-tile
// schedule, the selections, the failures that pass through, and whole packages of the card.
#include "qel_runtime/profiled_package.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "profiled_package_detail.hpp"
#include "qel_exchange/topology.hpp"
#include "qel_runtime_testing/standin_kernels.hpp"

namespace qel_runtime {
namespace {

using qel_compiler::Allocation;
using qel_compiler::AllocationKind;
using qel_compiler::KernelCommand;
using qel_compiler::kForever;
using qel_compiler::OpId;
using qel_compiler::Phase;
using qel_compiler::TensorId;
using qel_package::Binding;
using qel_package::RegionSlice;
using ::testing::ElementsAre;

// Maps a logical tile number to its K730 physical id. Layouts and host slices name tiles by
// physical id, while each entry of programs names its tile by logical number.
std::uint32_t physical(std::uint16_t logical) {
  return qel_exchange::k730_logical_to_physical(logical);
}

// A one-worker command on tile 0 that writes tensor `output`. Each such command becomes one
// lowered compute step, and the overlay needs the tensor's home allocation on tile 0, failing when
// it is absent.
KernelCommand copy_on_tile_0(std::uint64_t output) {
  return {.tile = 0,
          .output = TensorId{output},
          .inputs = {},
          .arguments = {},
          .specialization = {.operation = "copy_u64",
                             .shape = {64},
                             .worker_count = 1,
                             .role = "",
                             .alignment = 8},
          .metadata = {}};
}

// A home allocation of `size` bytes at `address`. By default it is live for the whole run, from 0
// to kForever; passing `from` and `until` narrows it to those phases, as for tensor 3's copy on
// tile 1, which lives in phase 2 only.
Allocation home(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                std::uint64_t from = 0, std::uint64_t until = kForever) {
  return {.tensor = TensorId{tensor},
          .tile = tile,
          .address = address,
          .size = size,
          .live_from = from,
          .live_until = until,
          .kind = AllocationKind::Home{}};
}

// Two tiles and three compute phases: tile 0 runs three commands in phase 0 and idles in
// phases 1 and 2; tile 1 idles throughout, and the top 256 bytes of its memory are taken in
// phase 2 only. Under Step, tile 0 has 5 profile steps (24 bytes of samples), tile 1 has 3
// (16 bytes).
ExecutableGraph two_tiles() {
  ExecutableGraph graph;
  graph.schedule.tile_count = 2;
  graph.schedule.phases.emplace_back(
      Phase::Compute{OpId{0}, {copy_on_tile_0(1), copy_on_tile_0(2), copy_on_tile_0(3)}});
  graph.schedule.phases.emplace_back(Phase::Compute{OpId{1}, {}});
  graph.schedule.phases.emplace_back(Phase::Compute{OpId{2}, {}});
  // Tensors 1 to 3 lie far below the top of tile 0. The last entry takes 0xe7f00..0xe8000 on tile
  // 1, the 256 bytes just under the tile's upper bound of 0xe8000.
  graph.schedule.allocations = {home(1, 0, 0xa0000, 0x100), home(2, 0, 0xa0100, 0x100),
                                home(3, 0, 0xa0200, 0x100), home(3, 1, 0xe7f00, 0x100, 2, 3)};
  return graph;
}

// A thin wrapper, so that every test reaches make_profile_overlay through one call that takes the
// graph by const reference.
Result<ProfileOverlay> profile_graph(const ExecutableGraph& graph, ProfileSelection selection) {
  return make_profile_overlay(graph, selection);
}

// A granularity selection with no region labels.
ProfileSelection by(ProfileGranularity granularity) {
  return ProfileSelection::Granularity{granularity, std::nullopt};
}

TEST(ProfileGraph, StepSamplesLieAtTheTopOfEachTileBackToBack) {
  const ExecutableGraph graph = two_tiles();
  const auto made = profile_graph(graph, by(ProfileGranularity::Step));
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(graph, two_tiles());  // the caller's graph is left alone

  // On tile 0 the 24 bytes go as high as they can; on tile 1 below the 256 bytes taken late
  // in the run, since the storage lives throughout.
  const std::uint32_t address[] = {0xe7fe8, 0xe7ef0};
  // Each tile stores one initial word plus one word per profile step. Tile 0 has 1+5 words, 24
  // bytes, ending at 0xe7fe8+24 = 0xe8000; tile 1 has 1+3 words, 16 bytes, ending at 0xe7ef0+16 =
  // 0xe7f00.
  const std::uint32_t size[] = {24, 16};
  // The tiles' samples follow each other in the host file in logical order, so tile 1 starts right
  // after tile 0's 24 bytes.
  const std::size_t offset[] = {0, 24};

  const auto& layout = made->layout;
  EXPECT_EQ(layout.output_offset, 0u);
  ASSERT_EQ(layout.tiles.size(), 2u);
  ASSERT_EQ(made->programs.size(), 2u);
  ASSERT_EQ(made->profile_code.size(), 2u);
  const auto& allocations = made->allocations;
  ASSERT_EQ(allocations.size(), 2u);
  for (std::uint16_t t = 0; t < 2; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(made->programs[t].tile, t);
    const auto& tile = layout.tiles[t];
    EXPECT_EQ(tile.physical_tile, physical(t));
    EXPECT_EQ(tile.file_offset, offset[t]);
    EXPECT_TRUE(tile.boundary_samples);
    // The initial sample takes one word, so the step count is size/4 - 1: 5 on tile 0 and 3 on
    // tile 1.
    EXPECT_EQ(tile.steps.size(), size[t] / 4 - 1);
    for (std::size_t k = 0; k < tile.steps.size(); ++k) EXPECT_EQ(tile.steps[k].local_index, k);

    // Tensors above the schedule's largest (3), one per logical tile; live for the whole run.
    EXPECT_EQ(allocations[t], home(4 + t, t, address[t], size[t]));

    // Every lowered step here is a compute or idle step: a sample after each.
    const auto& code = made->profile_code[t];
    EXPECT_EQ(code.initial, address[t]);
    EXPECT_EQ(code.after_sync, std::vector<bool>(tile.steps.size(), false));
    EXPECT_EQ(code.after_step, std::vector<bool>(tile.steps.size(), true));
    EXPECT_EQ(code.aggregate_end, std::nullopt);
  }
  const std::vector<RegionSlice> slices = {
      {.tile = physical(0), .tile_address = 0xe7fe8, .file_offset = 0, .size = 24},
      {.tile = physical(1), .tile_address = 0xe7ef0, .file_offset = 24, .size = 16}};
  ASSERT_EQ(made->host_outputs.size(), 1u);
  // The single profile output holds both slices as u32 words: (24 + 16) / 4 = 10.
  EXPECT_EQ(made->host_outputs.back(),
            (Binding{.name = "runtime-profile", .dtype = "u32", .shape = {10}, .slices = slices}));
}

// Steps hold their metadata in lists that equal steps share, whatever tile they are on: a
// profile of the default network would otherwise hold thirteen million entries.
// Sync and idle steps repeat their lists from tile to tile: on one worker, equal ones share one.
TEST(ProfileGraph, IdleStepsWithEqualMetadataShareOneList) {
  // Drops OpenMP to one thread for this test and restores the earlier count when the object leaves
  // scope, even when an assertion returns early.
  struct OneWorker {
    int before = omp_get_max_threads();
    OneWorker() { omp_set_num_threads(1); }
    ~OneWorker() { omp_set_num_threads(before); }
  } one_worker;
  const ExecutableGraph graph = two_tiles();
  for (const auto granularity : {ProfileGranularity::Phase, ProfileGranularity::Step}) {
    SCOPED_TRACE(ProfileGranularity(granularity).name());
    const auto made = profile_graph(graph, by(granularity));
    ASSERT_TRUE(made.has_value()) << made.error().message();
    std::vector<const qel_package::ProfileStep*> idle;
    for (const auto& tile : made->layout.tiles) {
      for (const auto& step : tile.steps) {
        if (step.kind == qel_package::ProfileStepKind::Idle) idle.push_back(&step);
      }
    }
    std::size_t equal_pairs = 0;
    for (std::size_t a = 0; a < idle.size(); ++a) {
      for (std::size_t b = a + 1; b < idle.size(); ++b) {
        if (idle[a]->metadata != idle[b]->metadata) continue;
        ++equal_pairs;
        EXPECT_TRUE(idle[a]->metadata.shares_entries_with(idle[b]->metadata)) << a << " " << b;
      }
    }
    // Guards against a vacuous pass: the idle steps of the two-tile graph include equal metadata,
    // so at least one pair must have been checked.
    EXPECT_GT(equal_pairs, 0u);
  }
}

TEST(ProfileGraph, GraphGranularityTakesOnePairPerTile) {
  // One label covering phases 0 to 3, all three phases of two_tiles. Graph granularity must give
  // the same result with the label or without it.
  const std::vector<StaticProfileRegion> labels = {{"all", {0, 3}}};
  const ProfileSelection selections[] = {
      by(ProfileGranularity::Graph),
      ProfileSelection::Granularity{ProfileGranularity::Graph, labels}};
  for (const auto& selection : selections) {
    // Comparing addresses tells the array's first element, the selection without labels, from the
    // second.
    SCOPED_TRACE(&selection == selections ? "without labels" : "with labels");
    const auto made = profile_graph(two_tiles(), selection);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    // Graph granularity keeps two words per tile, a start sample and an end sample, so the storage
    // is 8 bytes: 0xe8000-8 on tile 0 and 0xe7f00-8 on tile 1, below the phase-2 tensor.
    const std::uint32_t address[] = {0xe7ff8, 0xe7ef8};
    // Lowered steps per tile: 3 commands plus 2 idle phases on tile 0, and 3 idle phases on tile
    // 1. The per-step flag vectors keep one entry per lowered step even though none is set.
    const std::size_t lowered_steps[] = {5, 3};
    for (std::uint16_t t = 0; t < 2; ++t) {
      SCOPED_TRACE(t);
      const auto& tile = made->layout.tiles[t];
      EXPECT_EQ(tile.file_offset, 8u * t);
      EXPECT_FALSE(tile.boundary_samples);
      // The aggregate step carries no region label.
      EXPECT_THAT(tile.steps, ElementsAre(qel_package::ProfileStep{
                                  .local_index = 0,
                                  .phase = 0,
                                  .epoch = 0,
                                  .operation = "graph",
                                  .kind = qel_package::ProfileStepKind::Compute,
                                  .kernel = "",
                                  .metadata = {}}));
      const auto& code = made->profile_code[t];
      EXPECT_EQ(code.initial, address[t]);
      EXPECT_EQ(code.aggregate_end, address[t] + 4);
      EXPECT_EQ(code.after_sync, std::vector<bool>(lowered_steps[t], false));
      EXPECT_EQ(code.after_step, std::vector<bool>(lowered_steps[t], false));
      EXPECT_EQ(made->allocations[t].size, 8u);
    }
    // Two tiles of 8 bytes make 16 bytes, which is 4 u32 words.
    EXPECT_EQ(made->host_outputs.back().shape, std::vector<std::uint32_t>{4});
  }
}

TEST(ProfileGraph, RegionsMeasureOrLabel) {
  const std::vector<StaticProfileRegion> regions = {{"first", {0, 1}}, {"rest", {1, 3}}};

  // One step per region, each ending after the tile's last lowered step in it.
  const auto measured = profile_graph(two_tiles(), ProfileSelection::Regions{regions});
  ASSERT_TRUE(measured.has_value()) << measured.error().message();
  // Tile 0's steps are the three phase-0 commands, then one idle step for each of phases 1 and 2.
  // So "first" ends after step 2 and "rest" after step 4.
  EXPECT_EQ(measured->profile_code[0].after_step,
            (std::vector<bool>{false, false, true, false, true}));
  // Tile 1 has one idle step per phase, so "first" ends after step 0 and "rest" after step 2.
  EXPECT_EQ(measured->profile_code[1].after_step, (std::vector<bool>{true, false, true}));
  for (const auto& tile : measured->layout.tiles) {
    ASSERT_EQ(tile.steps.size(), 2u);
    EXPECT_EQ(tile.steps[0].operation, "first");
    EXPECT_EQ(tile.steps[1].operation, "rest");
  }
  // Each tile stores an initial word plus one word per region: 3 words per tile, and two tiles
  // give 6 words.
  EXPECT_EQ(measured->host_outputs.back().shape, std::vector<std::uint32_t>{6});

  // Step granularity with the regions as labels.
  const auto labelled =
      profile_graph(two_tiles(), ProfileSelection::Granularity{ProfileGranularity::Step, regions});
  ASSERT_TRUE(labelled.has_value()) << labelled.error().message();
  std::vector<std::string> names;
  for (const auto& step : labelled->layout.tiles[0].steps)
    names.push_back(step.metadata.back().value);
  // The region label is the step's last metadata entry. The three phase-0 steps fall in "first",
  // and the idle steps of phases 1 and 2 fall in "rest".
  EXPECT_THAT(names, ElementsAre("first", "first", "first", "rest", "rest"));
}

TEST(ProfileGraph, HostOutputsComeFirst) {
  ExecutableGraph graph = two_tiles();
  const auto binding = [](std::string name, std::uint64_t offset, std::uint64_t size) {
    return Binding{
        .name = std::move(name),
        .dtype = "f32",
        .shape = {1},
        .slices = {
            {.tile = physical(0), .tile_address = 0xa0000, .file_offset = offset, .size = size}}};
  };
  // Host buffers of 40 and 100 bytes: the second starts its only slice at 64.
  graph.host_outputs = {binding("out", 0, 40), binding("late", 64, 36)};
  const auto made = profile_graph(graph, by(ProfileGranularity::Phase));
  ASSERT_TRUE(made.has_value()) << made.error().message();
  // The profile output starts after the graph's outputs, each of which takes space up to its
  // furthest slice end: 40 bytes for "out" plus 64+36 = 100 bytes for "late" gives 140.
  EXPECT_EQ(made->layout.output_offset, 140u);
  // The graph's outputs stay where they are; the profile's alone follows them.
  ASSERT_EQ(made->host_outputs.size(), 1u);
  EXPECT_EQ(made->host_outputs[0].name, "runtime-profile");
}

TEST(ProfileGraph, FailuresPassThrough) {
  // The largest 64-bit value, used to push tensor-id and byte-offset arithmetic past its range.
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  const std::vector<StaticProfileRegion> short_regions = {{"first", {0, 2}}};
  struct Case {
    const char* name;
    ExecutableGraph graph;
    ProfileSelection selection;
    std::string message;
  };
  const auto with = [](auto change) {
    ExecutableGraph graph = two_tiles();
    change(graph);
    return graph;
  };
  const auto output = [](std::uint64_t offset) {
    return Binding{.name = "o",
                   .dtype = "u8",
                   .shape = {1},
                   .slices = {{.tile = 0, .tile_address = 0, .file_offset = offset, .size = 1}}};
  };
  // Profile tensors take one id per tile above the largest id already in the schedule, as 4 and 5
  // in the step test. So an existing id of kTop overflows for tile 0, and kTop-1 leaves kTop for
  // tile 0 but nothing for tile 1.
  Case cases[] = {
      {"a command without its home",
       with([](auto& g) { g.schedule.allocations.erase(g.schedule.allocations.begin()); }),
       by(ProfileGranularity::Step),
       "SRAM allocation failed: missing home allocation for tensor 1 on tile 0"},
      {"regions that stop short", two_tiles(), ProfileSelection::Regions{short_regions},
       "profile regions must be nonempty and exactly partition the graph phases"},
      {"labels that stop short", two_tiles(),
       ProfileSelection::Granularity{ProfileGranularity::Phase, short_regions},
       "profile phase 2 is outside the semantic regions"},
      {"a tile with no room", with([](auto& g) {
         // Takes 0x5fff8..0xe8000 on tile 1 from phase 1 until phase 2. Since 0x5fff8 + 0x88008 =
         // 0xe8000, all 557056 bytes of 0x60000..0xe8000 are live. The 16 bytes that Phase
         // granularity needs (1 + 3 words) find no gap, because the profile storage lives
         // throughout the run.
         g.schedule.allocations.push_back(home(9, 1, 0x5fff8, 0x88000 + 8, 1, 2));
       }),
       by(ProfileGranularity::Phase),
       "SRAM allocation failed: no 16-byte region for tile 1 in 0x60000..0xe8000: 557056 live "
       "bytes, 0-byte largest gap"},
      {"a tensor id at the top",
       with([](auto& g) { g.schedule.allocations.push_back(home(kTop, 1, 0xa0000, 4)); }),
       by(ProfileGranularity::Step), "profile tensor id overflow"},
      {"a tensor id that leaves no room for tile 1",
       with([](auto& g) { g.schedule.allocations.push_back(home(kTop - 1, 1, 0xa0000, 4)); }),
       by(ProfileGranularity::Step), "profile tensor id overflow"},
      {"a host output beyond 64 bits", with([&](auto& g) { g.host_outputs = {output(kTop)}; }),
       by(ProfileGranularity::Step), "host binding size overflow"},
      {"host outputs that sum beyond 64 bits", with([&](auto& g) {
         // A binding's size is its slice end: 2^63 for the first and 2^63+1 for the second. Each
         // fits in 64 bits, but their sum does not. By contrast, the single output(kTop) above
         // overflows already at kTop + 1.
         g.host_outputs = {output(kTop / 2), output(kTop / 2 + 1)};
       }),
       by(ProfileGranularity::Step), "profile output offset overflow"},
  };
  // Each case must fail with exactly its message, passed through from the stage that refused the
  // input.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto made = profile_graph(c.graph, c.selection);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().message(), c.message);
  }
}

// Standin kernel objects shared by the packaging tests. A build failure is recorded as a test
// failure, and the static empty list keeps the returned reference valid in that case.
const std::vector<std::vector<std::uint8_t>>& objects() {
  const auto& built = qel_runtime_testing::standin_kernel_objects();
  EXPECT_TRUE(built.has_value()) << built.error().message();
  static const std::vector<std::vector<std::uint8_t>> none;
  return built ? *built : none;
}

// Every tile of the card idles through three compute phases.
ExecutableGraph idle_card() {
  ExecutableGraph graph;
  // One schedule per tile of the card; the schedule of 1471 tiles below is refused.
  graph.schedule.tile_count = 1472;
  for (std::uint64_t phase = 0; phase < 3; ++phase) {
    graph.schedule.phases.emplace_back(Phase::Compute{OpId{phase}, {}});
  }
  return graph;
}

TEST(PackageGraphWithProfile, PackagesTheCopyWithTheProfileOutputLast) {
  const auto packaged =
      package_graph_with_profile(idle_card(), objects(), ProfileGranularity::Step);
  ASSERT_TRUE(packaged.has_value()) << packaged.error().message();
  const auto& app = packaged->application;
  EXPECT_TRUE(app.validate().has_value());
  ASSERT_EQ(app.outputs.size(), 2u);
  const Binding& profile = app.outputs[0];
  EXPECT_EQ(profile.name, "runtime-profile");
  EXPECT_EQ(app.outputs[1].name, "runtime-completion");
  // Three idle steps per tile: four words each.
  EXPECT_EQ(profile.shape, std::vector<std::uint32_t>{1472 * 4});
  ASSERT_EQ(packaged->layout.tiles.size(), 1472u);
  for (std::uint16_t t = 0; t < 1472; ++t) {
    const auto& slice = profile.slices[t];
    ASSERT_EQ(slice.tile, physical(t));
    // Every tile has three idle steps, so 4 words, and its slice therefore sits at 0xe8000 - 16 =
    // 0xe7ff0.
    ASSERT_EQ(slice.tile_address, 0xe7ff0u);
    // The slices follow in logical tile order, 16 bytes apart, and match the layout's file
    // offsets.
    ASSERT_EQ(slice.file_offset, 16u * t);
    ASSERT_EQ(packaged->layout.tiles[t].file_offset, 16u * t);
  }
  // Packaging again gives the same package and layout.
  const auto again = package_graph_with_profile(idle_card(), objects(), ProfileGranularity::Step);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->application == app);
  EXPECT_EQ(again->layout, packaged->layout);
}

TEST(PackageGraphWithProfile, PipelineRefusalsComeBackUnchanged) {
  // The trailing 0 is the static graph invocation count. Both this refusal and the short
  // schedule's must come back with the pipeline's own message.
  const auto none = package_graph_with_profile_options(idle_card(), objects(),
                                                       by(ProfileGranularity::Graph), {}, 0);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "static graph invocation count must be nonzero");

  ExecutableGraph short_schedule = idle_card();
  // One tile short of the card's 1472.
  short_schedule.schedule.tile_count = 1471;
  const auto short_package =
      package_graph_with_profile(short_schedule, objects(), ProfileGranularity::Phase);
  ASSERT_FALSE(short_package.has_value());
  EXPECT_EQ(short_package.error().message(),
            "the direct K730 runtime requires a schedule for every discovered tile");
}

}  // namespace
}  // namespace qel_runtime
