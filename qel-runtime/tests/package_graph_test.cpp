#include "qel_runtime/package_graph.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <omp.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "packaging_pipeline.hpp"
#include "qel_exchange/host_packets.hpp"
#include "qel_exchange/topology.hpp"
#include "qel_exchange/words.hpp"
#include "qel_runtime/static_host_layout.hpp"
#include "qel_runtime_testing/default_mlp_graph.hpp"
#include "qel_runtime_testing/standin_kernels.hpp"
#include "qel_support/tile_memory_map.hpp"
#include "qel_support_testing/captured_log.hpp"

namespace {

using namespace qel_runtime;
using qel_compiler::LoweredTileProgram;
using qel_compiler::LoweredTileStep;
using qel_package::Binding;
using qel_package::RegionSlice;
using Programs = std::vector<LoweredTileProgram>;

// The tile count that the pipeline accepts as a full schedule; one fewer is refused before
// anything else is looked at, as the first test shows.
constexpr std::uint16_t kTiles = 1472;

// Built on first use and shared by every test; physical() indexes its table with at(), so a
// logical tile outside the table throws std::out_of_range instead of reading past the end.
const qel_exchange::Topology& topology() {
  static const qel_exchange::Topology k730 = qel_exchange::Topology::k730();
  return k730;
}
std::uint16_t physical(std::uint16_t logical) { return topology().logical_to_physical.at(logical); }

// A graph of every tile that computes nothing: no allocations, no steps, no host bindings.
ExecutableGraph empty_graph(std::uint16_t tiles = kTiles) {
  // Only the tile count is set, so allocations, steps, bindings and outputs all start empty.
  ExecutableGraph graph;
  graph.schedule.tile_count = tiles;
  return graph;
}

// Program i is for tile i, which keeps the logical tile order that the pipeline checks.
Programs empty_programs(std::size_t count = kTiles) {
  Programs programs;
  for (std::size_t i = 0; i < count; ++i) {
    programs.push_back({.tile = static_cast<std::uint16_t>(i), .steps = {}});
  }
  return programs;
}

// The steps have phases 0 to count-1, all in epoch 0, and share one row built from an empty word
// list; two tiles with different counts make the programs disagree on exchange launch count.
LoweredTileProgram with_exchange_steps(std::uint16_t tile, std::size_t count) {
  LoweredTileProgram program{.tile = tile, .steps = {}};
  const auto row = qel_compiler::make_exchange_row({});
  for (std::size_t i = 0; i < count; ++i) {
    program.steps.emplace_back(LoweredTileStep::Exchange{.phase = i, .epoch = 0, .row = row});
  }
  return program;
}

// Used for host inputs, host weights and outputs alike: an f32 binding of shape {1} that carries
// the given slices.
Binding output(std::string name, std::vector<RegionSlice> slices) {
  return {.name = std::move(name), .dtype = "f32", .shape = {1}, .slices = std::move(slices)};
}

// A failed build shows up as a failed expectation in the calling test, which then packages against
// an empty list instead of stopping.
const std::vector<std::vector<std::uint8_t>>& objects() {
  const auto& built = qel_runtime_testing::standin_kernel_objects();
  EXPECT_TRUE(built.has_value()) << built.error().message();
  static const std::vector<std::vector<std::uint8_t>> none;
  return built ? *built : none;
}

// Checks the pipeline makes before it links anything, in the order it makes them.
TEST(PackageGraph, ChecksInOrderBeforeAnyLink) {
  // A programs value of nullopt passes no lowered programs; profile_entries sizes a vector of
  // default ProfileCode; message is the exact refusal expected.
  struct Case {
    const char* name;
    ExecutableGraph graph;
    std::optional<Programs> programs;
    std::size_t profile_entries;
    std::uint32_t invocations;
    std::string message;
  };
  // Both one tile short and carrying a host weight: because the expected refusal names the tile
  // count, the schedule check runs before any binding is examined.
  ExecutableGraph bad_binding = empty_graph(kTiles - 1);
  bad_binding.host_weights.push_back(
      output("w", {{.tile = 0, .tile_address = 0xa0000, .file_offset = 0, .size = 4}}));
  // Index 0 now holds the program for tile 1, which is what the order check reports.
  Programs swapped = empty_programs();
  std::swap(swapped[0], swapped[1]);
  Programs disagreeing = empty_programs();
  disagreeing[0] = with_exchange_steps(0, 3);
  disagreeing[1] = with_exchange_steps(1, 4);
  // Each case gets past the checks before its own: "invocations 0 first" is also a tile short, yet
  // the invocation count is what gets named, while "one program short" gives 1471 programs for
  // 1472 tiles.
  Case cases[] = {
      {"invocations 0 first", empty_graph(kTiles - 1), std::nullopt, 0, 0,
       "static graph invocation count must be nonzero"},
      {"1471 tiles, before bindings are examined", bad_binding, std::nullopt, 0, 1,
       "the direct K730 runtime requires a schedule for every discovered tile"},
      {"one program short", empty_graph(), empty_programs(kTiles - 1), 0, 1,
       "1471 lowered tile programs given for a schedule of 1472 tiles"},
      {"programs out of logical order", empty_graph(), swapped, 0, 1,
       "lowered tile program 0 is for tile 1: programs must be in logical tile order"},
      {"profile code one short", empty_graph(), empty_programs(), kTiles - 1, 1,
       "profile layout tile count differs from schedule"},
      {"three and four exchange steps", empty_graph(), disagreeing, 0, 1,
       "per-tile programs disagree on exchange launch count"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No kernel objects are passed ({}), since every case must be refused before linking.
    const std::vector<static_codegen::ProfileCode> profile(c.profile_entries);
    const auto packaged = PackagingPipeline(c.graph, {},
                                            {.profile_code = profile,
                                             .lowered_programs = std::move(c.programs),
                                             .invocations = c.invocations})
                              .run();
    ASSERT_FALSE(packaged.has_value());
    EXPECT_EQ(packaged.error().message(), c.message);
  }
}

// The smallest graph that links: every tile runs an empty program.
TEST(PackageGraph, CompletionTileAndBindings) {
  // Finds the smallest physical tile number that the logical_to_physical table never yields; a
  // slice on it belongs to no scheduled tile.
  std::uint16_t unmapped = 0;
  while (std::ranges::count(topology().logical_to_physical, unmapped) != 0) ++unmapped;
  const RegionSlice on_tile_7{
      .tile = physical(7), .tile_address = 0xa0000, .file_offset = 0, .size = 4};
  struct Case {
    const char* name;
    std::vector<Binding> outputs;
    // The logical tile expected to hold the completion slice.
    std::optional<std::uint16_t> logical;  // absent: fails
  };
  // With no slice anywhere, the completion goes to logical tile 0; otherwise it goes to the tile
  // of the first slice of the first binding that has one, so "b" on tile 7 wins over "c" on tile
  // 9.
  const Case cases[] = {
      {"no outputs", {}, 0},
      {"outputs without slices", {output("a", {})}, 0},
      {"the first slice of the first binding that has one",
       {output("a", {}), output("b", {on_tile_7}),
        output("c", {{.tile = physical(9), .tile_address = 0xa0000, .size = 4}})},
       7},
      {"a tile that no program maps to", {output("a", {{.tile = unmapped}})}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExecutableGraph graph = empty_graph();
    graph.outputs = c.outputs;
    const auto packaged = package_graph(graph, objects());
    if (!c.logical) {
      ASSERT_FALSE(packaged.has_value());
      EXPECT_EQ(packaged.error().message(), "diagnostic completion tile is outside the schedule");
      continue;
    }
    ASSERT_TRUE(packaged.has_value()) << packaged.error().message();
    const auto& app = *packaged;
    // Without host bindings, the default host exchange.
    EXPECT_EQ(app.host_exchange, qel_package::HostExchange{});
    // The graph's outputs come first, unchanged and in their order, with only the completion
    // binding added after them.
    ASSERT_EQ(app.outputs.size(), c.outputs.size() + 1);
    EXPECT_TRUE(std::equal(c.outputs.begin(), c.outputs.end(), app.outputs.begin()));
    const Binding& completion = app.outputs.back();
    EXPECT_EQ(completion.name, "runtime-completion");
    EXPECT_EQ(completion.dtype, "u32");
    EXPECT_EQ(completion.shape, std::vector<std::uint32_t>{1});
    ASSERT_EQ(completion.slices.size(), 1u);
    const auto& slice = completion.slices[0];
    EXPECT_EQ(slice.tile, physical(*c.logical));
    EXPECT_EQ(slice.file_offset, 0u);
    EXPECT_EQ(slice.size, 4u);
    const auto tile =
        std::ranges::find(app.tiles, slice.tile, &qel_package::TileImage::physical_tile);
    ASSERT_NE(tile, app.tiles.end());
    // The completion word's address is the diagnostic address of the tile image it lands on, so
    // the tile must appear among the packaged images.
    EXPECT_EQ(slice.tile_address, tile->diagnostic_address);
  }
}

TEST(PackageGraph, AnEmptyGraphPackagesEveryTileInPhysicalOrder) {
  // Debug level is needed to capture the plan event read below.
  qel_support_testing::CapturedLog log("qel_runtime=debug");
  ExecutableGraph graph = empty_graph();
  graph.host_outputs.push_back(output("host", {}));
  const auto packaged = package_graph(graph, objects());
  ASSERT_TRUE(packaged.has_value()) << packaged.error().message();
  const auto& app = *packaged;

  // One image per tile in strictly increasing physical order: sorted, with no two neighbours
  // equal.
  ASSERT_EQ(app.tiles.size(), kTiles);
  EXPECT_TRUE(std::ranges::is_sorted(app.tiles, std::ranges::less{},
                                     &qel_package::TileImage::physical_tile));
  EXPECT_TRUE(std::ranges::adjacent_find(app.tiles, {}, &qel_package::TileImage::physical_tile) ==
              app.tiles.end());
  // The host output is reported as is, followed by the appended completion.
  ASSERT_EQ(app.outputs.size(), 2u);
  EXPECT_EQ(app.outputs[0].name, "host");
  EXPECT_EQ(app.outputs[1].name, "runtime-completion");
  ASSERT_EQ(app.entry_points.size(), 1u);
  EXPECT_EQ(app.entry_points[0],
            (qel_package::EntryPoint{.name = "graph", .command = 0, .external_syncs = 1}));
  EXPECT_EQ(app.host_exchange.startup_mark, kHostStartupMark);
  EXPECT_TRUE(app.device_config_writes.empty());
  // Every tile starts with the entry code: its lowest segment is at the entry address.
  for (const auto& tile : {app.tiles.front(), app.tiles.back()}) {
    // The lowest segment address of a tile must be the entry code address; only the first and last
    // images are checked here.
    EXPECT_EQ(std::ranges::min(tile.segments, {}, &qel_package::Segment::address).address,
              qel_support::tile_memory::kEntryCode);
  }

  // No tile runs an exchange, so the smallest and largest plan ends coincide and the launch count
  // is 0.
  const auto ends = log.fields_of("deduplicated device exchange plans");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["minimum_plan_end"], "0x58000");
  EXPECT_EQ(ends[0]["maximum_plan_end"], "0x58000");
  const auto packaged_event = log.fields_of("packaged static executable graph");
  ASSERT_EQ(packaged_event.size(), 1u);
  EXPECT_EQ(packaged_event[0]["tiles"], kTiles);
  EXPECT_EQ(packaged_event[0]["exchange_launches"], 0);
  EXPECT_EQ(packaged_event[0]["host_outputs"], 1);
}

// An overlay's allocations and host outputs are packaged exactly as a copy of the graph with
// them appended would be: the same package and final event, or the same refusal.
TEST(PackageGraph, AnOverlayPackagesAsTheGraphWithItsAdditions) {
  using qel_compiler::Allocation;
  using qel_compiler::AllocationKind;
  // A home allocation on the given tile and address that is live from step 0 for ever.
  const auto home = [](std::uint64_t tensor, std::uint16_t tile, std::uint32_t address,
                       std::uint32_t size) {
    return Allocation{.tensor = qel_compiler::TensorId{tensor},
                      .tile = tile,
                      .address = address,
                      .size = size,
                      .live_from = 0,
                      .live_until = qel_compiler::kForever,
                      .kind = AllocationKind::Home{}};
  };
  // A slice on the physical tile of the given logical tile, starting at file offset 0.
  const auto on = [](std::uint16_t logical, std::uint32_t address, std::uint64_t size) {
    return RegionSlice{
        .tile = physical(logical), .tile_address = address, .file_offset = 0, .size = size};
  };
  // An input staged through low memory of tile 3 (it ends past the host receive window).
  ExecutableGraph graph = empty_graph();
  // Tensor 1 occupies 0xa0000..0xa0100 on tile 3, and both host bindings point into it.
  graph.schedule.allocations = {home(1, 3, 0xa0000, 0x100)};
  graph.host_inputs = {output("in", {on(3, 0xa0000, 64)})};
  graph.host_outputs = {output("out", {on(3, 0xa0000, 16)})};
  // Every tile runs one exchange whose row only returns: an exchange plan area of one row.
  const std::uint32_t row[] = {qel_exchange::kReturnWord};
  Programs programs;
  for (std::uint16_t tile = 0; tile < kTiles; ++tile) {
    programs.push_back({.tile = tile,
                        .steps = {LoweredTileStep::Exchange{
                            .phase = 0, .epoch = 0, .row = qel_compiler::make_exchange_row(row)}}});
  }
  struct Case {
    const char* name;
    std::vector<Allocation> allocations;
    std::vector<Binding> host_outputs;
    bool packages;
    std::string refusal = {};  // when given, the refusal's text
  };
  // Worked example: "an allocation over one of the graph's" covers 0xa0080..0xa0180 on tile 3,
  // which overlaps tensor 1 at 0xa0000..0xa0100; "past the schedule's tiles" uses tile kTiles, one
  // past the last index.
  const Case cases[] = {
      {"storage and an output after the graph's",
       {home(2, 5, 0xe7f00, 0x20)},
       {output("extra", {on(5, 0xe7f00, 0x20)})},
       true},
      {"an allocation where the staging would go", {home(2, 3, 0x50180, 0x20)}, {}, true},
      {"an allocation over one of the graph's", {home(2, 3, 0xa0080, 0x100)}, {}, false},
      {"an output on the host phase scratch", {}, {output("extra", {on(5, 0x50160, 4)})}, false},
      {"an allocation past the schedule's tiles", {home(2, kTiles, 0xa0000, 4)}, {}, false},
      {"an allocation on the host phase scratch", {home(2, 5, 0x50160, 4)}, {}, false},
      // Refused only by the last check, of every allocation against what packaging placed.
      {"an allocation on the exchange plan area",
       {home(2, 5, 0x58000, 8)},
       {},
       false,
       "static runtime 0x58000..0x58004 overlaps tensor 2 on tile 5 at 0x58000..0x58008"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExecutableGraph copy = graph;
    copy.schedule.allocations.insert(copy.schedule.allocations.end(), c.allocations.begin(),
                                     c.allocations.end());
    copy.host_outputs.insert(copy.host_outputs.end(), c.host_outputs.begin(), c.host_outputs.end());
    // The capture is optional so that each run gets its own: emplace replaces it between the two
    // runs, and reset closes it before any assertion.
    std::optional<qel_support_testing::CapturedLog> log(std::in_place, "qel_runtime=info");
    // The overlay is passed beside the unchanged graph, while the copy carries the same
    // allocations and outputs appended in the same order.
    const auto overlaid = PackagingPipeline(graph, objects(), {.lowered_programs = programs},
                                            {c.allocations, c.host_outputs})
                              .run();
    const auto overlaid_event = log->fields_of("packaged static executable graph");
    log.emplace("qel_runtime=info");
    const auto copied = PackagingPipeline(copy, objects(), {.lowered_programs = programs}).run();
    const auto copied_event = log->fields_of("packaged static executable graph");
    log.reset();

    // Both runs must agree with the case, and when refused they must give the same message.
    ASSERT_EQ(copied.has_value(), c.packages)
        << (copied ? std::string("packaged") : copied.error().message());
    ASSERT_EQ(overlaid.has_value(), c.packages)
        << (overlaid ? std::string("packaged") : overlaid.error().message());
    if (!c.packages) {
      EXPECT_EQ(overlaid.error().message(), copied.error().message());
      if (!c.refusal.empty()) {
        EXPECT_EQ(overlaid.error().message(), c.refusal);
      }
      continue;
    }
    EXPECT_TRUE(*overlaid == *copied);
    EXPECT_EQ(overlaid_event, copied_event);
  }
}

}  // namespace

namespace {

// The default network packages the same way on one worker and on eight, and every tile starts
// with its entry code.
TEST(PackageGraph, DefaultNetworkPackagesAlikeOnOneAndEightWorkers) {
  const auto& graph = qel_runtime_testing::default_mlp_graph();
  ASSERT_TRUE(graph.has_value()) << graph.error().message();
  // The current worker count is saved and restored afterwards, because omp_set_num_threads affects
  // the rest of the process.
  const int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  std::optional<qel_support_testing::CapturedLog> log(std::in_place, "qel_runtime=debug");
  // Only the serial run is logged, so the events checked below come from one worker.
  auto serial = package_graph(*graph, objects());
  const auto planned = log->fields_of("planned static host transfer");
  const auto packaged = log->fields_of("packaged static executable graph");
  log.reset();
  omp_set_num_threads(8);
  auto parallel = package_graph(*graph, objects());
  omp_set_num_threads(threads);
  ASSERT_TRUE(serial.has_value()) << serial.error().message();
  ASSERT_TRUE(parallel.has_value()) << parallel.error().message();
  EXPECT_TRUE(*serial == *parallel);
  // The build digest must match as well as the packages themselves.
  EXPECT_EQ(serial->build_digest(), parallel->build_digest());
  ASSERT_EQ(serial->tiles.size(), kTiles);
  for (const auto& tile : serial->tiles) {
    // For each tile, the first segment's blob must sit at the start of the tile's memory, and that
    // segment must be at the entry code address.
    const auto memory = serial->tile_image(tile.physical_tile);
    ASSERT_TRUE(memory.has_value()) << memory.error().message();
    ASSERT_GE(memory->size(), 8u);
    const auto entry = serial->blobs.at(tile.segments.front().blob).bytes;
    ASSERT_EQ(tile.segments.front().address, qel_support::tile_memory::kEntryCode);
    EXPECT_TRUE(std::equal(entry.begin(), entry.end(), memory->begin())) << tile.physical_tile;
  }

  // One event per transfer of the combined list, its fields by name; addresses as hex text.
  const auto host = build_static_host_layout(*graph, 1);
  ASSERT_TRUE(host.has_value()) << host.error().message();
  const auto transfers = host->transfers();
  ASSERT_EQ(planned.size(), transfers.size());
  std::size_t staged = 0;
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    SCOPED_TRACE(i);
    const StaticHostTransfer& t = transfers[i];
    nlohmann::json expected = {
        {"message", "planned static host transfer"},
        {"index", i},
        {"direction", t.direction == HostDirection::ToTile ? "ToTile" : "ToHost"},
        {"physical_tile", t.physical_tile},
        {"xreq_physical_tile", qel_exchange::host_hierarchy(t.physical_tile)->xreq_physical_tile},
        {"tile_address", fmt::format("0x{:x}", t.tile_address)},
        {"host_offset", fmt::format("0x{:x}", t.host_offset)},
        {"bytes", t.bytes}};
    if (t.copy_destination) {
      expected["copy_destination"] = fmt::format("0x{:x}", *t.copy_destination);
      ++staged;
    }
    ASSERT_EQ(planned[i], expected);
  }
  // Some transfers but not all are staged, so events both with and without copy_destination get
  // checked.
  EXPECT_GT(staged, 0u) << "the default network stages some transfers";
  EXPECT_LT(staged, transfers.size());

  // The single summary event of the serial run, with the exact figures this default network
  // produces.
  ASSERT_EQ(packaged.size(), 1u);
  // Every program in the first code element and every support image in the next one.
  EXPECT_EQ(packaged[0], (nlohmann::json{{"message", "packaged static executable graph"},
                                         {"tiles", 1472},
                                         {"exchange_launches", 265},
                                         {"host_inputs", graph->host_inputs.size()},
                                         {"host_outputs", graph->host_outputs.size()},
                                         {"max_program_bytes", 3048},
                                         {"distinct_image_bases", 6},
                                         {"minimum_image_base", "0x60000"},
                                         {"maximum_image_base", "0x60000"},
                                         {"minimum_program_base", "0x5c000"},
                                         {"maximum_program_base", "0x5c000"}}));
  // The input and output counts differ, so an event that swapped the two fields would fail the
  // comparison above.
  EXPECT_NE(graph->host_inputs.size(), graph->host_outputs.size());
}

}  // namespace
