/*
 * Tests the static host layout builder and the helpers it relies on. Small helpers turn a slice
 * list into an f32 binding and a list of weights, inputs, outputs and allocations into a K730
 * ExecutableGraph. Each test builds such a graph and calls build_static_host_layout with an
 * invocation count, then checks the protocol's pages and calls, the per-binding transfers and the
 * staging address, or the exact refusal message. Separate cases cover
 * validate_resident_host_bindings, allocate_low_runtime_range, host_transfer_phase_count and
 * append_host_slices.
 */
#include "qel_runtime/static_host_layout.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qel_exchange/topology.hpp"

namespace {

using qel_compiler::Allocation;
using qel_compiler::AllocationKind;
using qel_compiler::kForever;
using qel_package::Binding;
using qel_package::HostCall;
using qel_package::HostSlice;
using qel_package::RegionSlice;
using namespace qel_runtime;

constexpr std::uint16_t kLogical = 0;
// Slices name physical tiles and allocations name logical ones, so the same tile appears both as
// kLogical and, through the K730 mapping, as kTile; kOtherTile, logical tile 1 mapped, lets a test
// put data on a tile that stages nothing.
const std::uint16_t kTile = qel_exchange::k730_logical_to_physical(kLogical);
const std::uint16_t kOtherTile = qel_exchange::k730_logical_to_physical(1);

// Only the name and slices vary between tests; dtype and the one-element shape are fixed for every
// binding.
Binding binding(std::string name, std::vector<RegionSlice> slices) {
  return Binding{
      .name = std::move(name), .dtype = "f32", .shape = {1}, .slices = std::move(slices)};
}
// The file offset defaults to 0 and the tile to kTile; the refusal cases pass a size above 32 bits
// or a tile above 16 bits to reach the range checks.
RegionSlice slice(std::uint32_t address, std::uint64_t size, std::uint64_t file_offset = 0,
                  std::uint32_t tile = kTile) {
  return RegionSlice{
      .tile = tile, .tile_address = address, .file_offset = file_offset, .size = size};
}
// Every allocation belongs to tensor 7, which is why refusal messages name tensor 7. The default
// kind is what these tests call a Home, and the default lifetime 0..kForever makes it permanent;
// the tile argument is logical, not physical.
Allocation allocation(std::uint32_t address, std::uint32_t size, AllocationKind kind = {},
                      std::uint64_t live_from = 0, std::uint64_t live_until = kForever,
                      std::uint16_t logical = kLogical) {
  return Allocation{.tensor = {7},
                    .tile = logical,
                    .address = address,
                    .size = size,
                    .live_from = live_from,
                    .live_until = live_until,
                    .kind = kind};
}
// Tile count is set to the K730 count so that tile checks have a bound: logical tile 5000 is
// refused as out of range.
ExecutableGraph graph_of(std::vector<Binding> weights, std::vector<Binding> inputs,
                         std::vector<Binding> outputs, std::vector<Allocation> allocations = {}) {
  ExecutableGraph graph;
  graph.schedule.tile_count = qel_exchange::kK730TileCount;
  graph.schedule.allocations = std::move(allocations);
  graph.host_weights = std::move(weights);
  graph.host_inputs = std::move(inputs);
  graph.host_outputs = std::move(outputs);
  return graph;
}
// Returns null when no call has the name; callers dereference the result directly, so they must
// only ask for calls the case creates.
const HostCall* find_call(const StaticHostLayout& layout, std::string_view name) {
  for (const HostCall& call : layout.protocol.calls) {
    if (call.name == name) return &call;
  }
  return nullptr;
}

// With no weights, inputs or outputs, the layout is the default value and has no calls at all.
TEST(BuildStaticHostLayout, NoHostBindingsGiveTheDefaultProtocol) {
  const auto layout = build_static_host_layout(graph_of({}, {}, {}), 1);
  ASSERT_TRUE(layout.has_value()) << layout.error().message();
  EXPECT_EQ(*layout, StaticHostLayout{});
  EXPECT_EQ(layout->protocol, qel_package::HostExchange{});
}

TEST(BuildStaticHostLayout, CallsAndPhaseCounts) {
  // Each slice is one transfer of 64 bytes in the host receive window.
  const auto one = [](std::uint32_t address) { return binding("b", {slice(address, 64)}); };
  struct Case {
    const char* name;
    std::vector<Binding> weights, inputs, outputs;
    std::uint32_t invocations;
    std::optional<std::uint32_t> initialize_phases;
    std::uint32_t graph_phases;
  };
  // Weights feed an "initialize" call placed before "graph"; the "graph" call exists even when
  // only weights are present, with zero phases. Three transfers in one invocation give 5 graph
  // phases, which is host_transfer_phase_count(3).
  const Case cases[] = {
      {"inputs and outputs, one invocation",
       {},
       {one(0x50200), one(0x50240)},
       {one(0x50280)},
       1,
       std::nullopt,
       5},
      {"inputs and outputs, four invocations",
       {},
       {one(0x50200), one(0x50240)},
       {one(0x50280)},
       4,
       std::nullopt,
       6},
      {"three weights", {one(0x50200), one(0x50240), one(0x50280)}, {}, {one(0x502c0)}, 1, 6, 1},
      {"only weights", {one(0x50200)}, {}, {}, 1, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto layout =
        build_static_host_layout(graph_of(c.weights, c.inputs, c.outputs), c.invocations);
    ASSERT_TRUE(layout.has_value()) << layout.error().message();
    const qel_package::HostExchange& protocol = layout->protocol;
    // The protocol frame is the same for every case: two 4096-byte pages attached in order 0, 1,
    // with the command word at page 0, offset 0.
    EXPECT_EQ(protocol.startup_mark, 0x17u);
    EXPECT_EQ(protocol.command_page, 0u);
    EXPECT_EQ(protocol.command_offset, 0u);
    EXPECT_EQ(protocol.pages, (std::vector<qel_package::HostPage>{{0, 4096}, {1, 4096}}));
    EXPECT_EQ(protocol.attach_order, (std::vector<std::uint32_t>{0, 1}));
    // Only the weight cases expect an "initialize" call, so the call count is 2 exactly when
    // weights exist.
    ASSERT_EQ(protocol.calls.size(), c.initialize_phases ? 2u : 1u);
    if (c.initialize_phases) {
      const HostCall& initialize = protocol.calls.front();
      EXPECT_EQ(initialize.name, "initialize");
      EXPECT_EQ(initialize.phases, *c.initialize_phases);
      // Initialization runs once whatever the invocation count; only the graph call repeats.
      EXPECT_EQ(initialize.invocations, 1u);
      EXPECT_EQ(initialize.inputs.size(), c.weights.size());
      EXPECT_TRUE(initialize.outputs.empty());
    }
    const HostCall& graph = protocol.calls.back();
    EXPECT_EQ(graph.name, "graph");
    EXPECT_EQ(graph.command, 0u);
    EXPECT_EQ(graph.phases, c.graph_phases);
    EXPECT_EQ(graph.invocations, c.invocations);
    EXPECT_EQ(graph.inputs.size(), c.inputs.size());
    EXPECT_EQ(graph.outputs.size(), c.outputs.size());
    // Staging stays at 0 because every slice already lies in the receive window.
    EXPECT_EQ(layout->staging_address, 0u);
  }
}

TEST(BuildStaticHostLayout, CutsSlicesIntoPagesAndPlacesBindingsBackToBack) {
  // 10000 bytes in pages of 4096; the second binding's slices start after the first binding's
  // 10000 + 72 bytes (its slice at file offset 72).
  const auto layout = build_static_host_layout(
      graph_of({}, {binding("a", {slice(0x50200, 10000)}), binding("b", {slice(0x52a00, 16, 72)})},
               {}),
      1);
  ASSERT_TRUE(layout.has_value()) << layout.error().message();
  // 10000 bytes split into 4096 + 4096 + 1808, with tile addresses advancing by 0x1000 from
  // 0x50200; b's 16 bytes follow as a fourth transfer.
  const std::vector<StaticHostTransfer> expected = {
      {HostDirection::ToTile, kTile, 0x50200, 4096, 4096, std::nullopt},
      {HostDirection::ToTile, kTile, 0x51200, 4096, 4096, std::nullopt},
      {HostDirection::ToTile, kTile, 0x52200, 4096, 1808, std::nullopt},
      {HostDirection::ToTile, kTile, 0x52a00, 4096, 16, std::nullopt},
  };
  EXPECT_EQ(layout->inputs, expected);
  // Each host slice is {page, page offset, file offset, size}. Every transfer is read through page
  // 1 at offset 0, one per transfer, while the file offsets carry the bindings back to back.
  EXPECT_EQ(find_call(*layout, "graph")->inputs,
            (std::vector<HostSlice>{
                {1, 0, 0, 4096}, {1, 0, 4096, 4096}, {1, 0, 8192, 1808}, {1, 0, 10000 + 72, 16}}));
  // The per-transfer scratch calls exist only while the layout is built.
  ASSERT_EQ(layout->protocol.calls.size(), 1u);
}

TEST(BuildStaticHostLayout, StagesTransfersThatLeaveTheReceiveWindow) {
  struct Case {
    const char* name;
    std::vector<RegionSlice> weights;
    std::vector<Allocation> allocations;
    std::uint32_t staging;
    std::vector<StaticHostTransfer> transfers;
  };
  // The receive window ends at 0x54000: 0x53f00 + 256 reaches it exactly, while 0x53f20 + 0xe4 =
  // 0x54004 passes it. The staged transfer then lands at 0x50180, and its last field keeps the
  // real destination 0x53f20.
  const Case cases[] = {
      {"ending exactly at the window's end stays in place",
       {slice(0x53f00, 256)},
       {allocation(0x53f00, 256)},
       0,
       {{HostDirection::ToTile, kTile, 0x53f00, 4096, 256, std::nullopt}}},
      {"ending 4 bytes beyond it is staged",
       {slice(0x53f20, 0xe4)},
       {allocation(0x53f20, 0xe4)},
       0x50180,
       {{HostDirection::ToTile, kTile, 0x50180, 4096, 0xe4, 0x53f20}}},
      // The area is as long as the longest staged transfer: 4096 bytes from 0x50180 would
      // reach the Home allocation at 0x51160, so it moves past it.
      {"staging area sized by the longest transfer",
       {slice(0xa0000, 256), slice(0xa0100, 4096, 256)},
       {allocation(0xa0000, 0x1100), allocation(0x51160, 32)},
       0x51180,
       {{HostDirection::ToTile, kTile, 0x51180, 4096, 256, 0xa0000},
        {HostDirection::ToTile, kTile, 0x51180, 4096, 4096, 0xa0100}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExecutableGraph graph = graph_of({binding("w", c.weights)}, {}, {}, c.allocations);
    // Weights must first pass the resident check, so each case gives its weight slices a permanent
    // Home covering them; 0xa0000 + 0x1100 covers both slices up to 0xa1100.
    ASSERT_TRUE(validate_resident_host_bindings(graph, qel_exchange::Topology::k730()));
    const auto layout = build_static_host_layout(graph, 1);
    ASSERT_TRUE(layout.has_value()) << layout.error().message();
    EXPECT_EQ(layout->staging_address, c.staging);
    EXPECT_EQ(layout->weights, c.transfers);
  }
}

TEST(BuildStaticHostLayout, StagingKeepsClearOfInPlaceHostData) {
  // The first input page lands in place at 0x50180 with no allocation to block the staging
  // search; staging the second there would overwrite it.
  const auto layout = build_static_host_layout(
      graph_of({}, {binding("x", {slice(0x50180, 0x80), slice(0xa0000, 64, 0x80)})}, {}), 1);
  ASSERT_TRUE(layout.has_value()) << layout.error().message();
  // The in-place slice covers 0x50180..0x50200, so the staging area starts at its end.
  EXPECT_EQ(layout->staging_address, 0x50200u);
  // Only the staging tiles' own ranges are kept clear.
  const auto elsewhere = build_static_host_layout(
      graph_of({}, {binding("x", {slice(0x50180, 0x80, 0, kOtherTile), slice(0xa0000, 64, 0x80)})},
               {}),
      1);
  ASSERT_TRUE(elsewhere.has_value()) << elsewhere.error().message();
  // With the in-place slice on kOtherTile, the staging tile kTile has nothing at 0x50180, and the
  // area stays at the lowest address.
  EXPECT_EQ(elsewhere->staging_address, 0x50180u);
}

TEST(BuildStaticHostLayout, Refusals) {
  // The half-open range 0x50000..0x50164 holds the packet slots and command word; slices and
  // allocations that overlap it are refused.
  const std::string scratch = "the host packet slots and command word at 0x50000..0x50164";
  struct Case {
    const char* name;
    ExecutableGraph graph;
    std::string message;
  };
  // Inputs in the receive window need 32-byte aligned addresses and sizes that are multiples of 4;
  // outputs need word alignment. Staged destinations are checked separately and have their own
  // message.
  const Case cases[] = {
      {"input slice not 32-byte aligned", graph_of({}, {binding("x", {slice(0x50210, 64)})}, {}),
       "host exchange address or length is not encodable"},
      {"input size not a multiple of 4", graph_of({}, {binding("x", {slice(0x50200, 62)})}, {}),
       "host exchange address or length is not encodable"},
      {"output slice not word aligned", graph_of({}, {}, {binding("y", {slice(0xa0002, 64)})}),
       "host exchange address or length is not encodable"},
      {"input below the receive window", graph_of({}, {binding("x", {slice(0x4f000, 64)})}, {}),
       "host exchange address or length is not encodable"},
      {"slice on the command word", graph_of({}, {}, {binding("y", {slice(0x50140, 64)})}),
       fmt::format("host tensor y slice on physical tile {} at 0x50140..0x50180 overlaps {}", kTile,
                   scratch)},
      {"slice on the packet slots", graph_of({}, {binding("x", {slice(0x50000, 32)})}, {}),
       fmt::format("host tensor x slice on physical tile {} at 0x50000..0x50020 overlaps {}", kTile,
                   scratch)},
      {"Home allocation on the command word",
       graph_of({}, {binding("x", {slice(0x50200, 64)})}, {}, {allocation(0x50160, 4)}),
       "tensor 7 allocation on logical tile 0 at 0x50160..0x50164 overlaps " + scratch},
      {"alias on the packet slots, however short-lived",
       graph_of({}, {binding("x", {slice(0x50200, 64)})}, {},
                {allocation(0x50100, 16, AllocationKind::HomeAlias{{3}}, 2, 3)}),
       "tensor 7 allocation on logical tile 0 at 0x50100..0x50110 overlaps " + scratch},
      {"staged destination not word aligned",
       graph_of({}, {binding("x", {slice(0xa0002, 64)})}, {}),
       fmt::format("staged host transfer destination 0xa0002 on physical tile {} is not word "
                   "aligned",
                   kTile)},
      {"no room to stage",
       graph_of({}, {binding("x", {slice(0xa0000, 4096)})}, {}, {allocation(0x51000, 0x2800)}),
       "no exchange-window range is available for host runtime data"},
      {"slice size beyond 32 bits", graph_of({}, {binding("x", {slice(0xa0000, 0x100000000)})}, {}),
       "out of range integral type conversion attempted"},
      {"slice tile beyond 16 bits",
       graph_of({}, {binding("x", {slice(0xa0000, 64, 0, 0x10000)})}, {}),
       "out of range integral type conversion attempted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto layout = build_static_host_layout(c.graph, 1);
    ASSERT_FALSE(layout.has_value());
    EXPECT_EQ(layout.error().message(), c.message);
  }
}

TEST(BuildStaticHostLayout, LeavesTheHostPhaseScratchToExchangeStaging) {
  const struct {
    const char* name;
    Allocation allocation;
  } cases[] = {
      // Exchange receive areas live only inside their exchange phase, never across a host phase.
      {"staging over the scratch",
       allocation(0x50000, 0x200, AllocationKind::ExchangeStaging{1}, 1, 2)},
      {"a home from the scratch's end", allocation(0x50164, 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto layout = build_static_host_layout(
        graph_of({}, {binding("x", {slice(0x50200, 64)})}, {}, {c.allocation}), 1);
    EXPECT_TRUE(layout.has_value()) << layout.error().message();
  }
}

// A weight slice counts as resident only if a single allocation covers it whole. That allocation
// must be a Home on the same tile, living from phase 0 until kForever.
TEST(ValidateResidentHostBindings, WeightSlicesNeedOnePermanentHome) {
  const auto weights = [](RegionSlice s) { return std::vector<Binding>{binding("w", {s})}; };
  struct Case {
    const char* name;
    std::vector<Binding> weights;
    std::vector<Binding> inputs;
    std::vector<Allocation> allocations;
    bool resident;
  };
  // Coverage comes from any one Home, not the nearest: 0xa0000..0xa0200 covers 0xa0080..0xa00c0
  // though 0xa0040 starts closer. 0xa00c0..0xa0140 crosses the 0xa0100 boundary between two Homes,
  // and neither covers it alone.
  const Case cases[] = {
      {"inside a permanent Home",
       weights(slice(0xa0040, 64)),
       {},
       {allocation(0xa0000, 0x100)},
       true},
      {"exactly a permanent Home",
       weights(slice(0xa0000, 0x100)),
       {},
       {allocation(0xa0000, 0x100)},
       true},
      {"reached by an earlier, longer Home",
       weights(slice(0xa0080, 64)),
       {},
       {allocation(0xa0000, 0x200), allocation(0xa0040, 16)},
       true},
      {"Home living from phase 1",
       weights(slice(0xa0040, 64)),
       {},
       {allocation(0xa0000, 0x100, {}, 1)},
       false},
      {"Home ending before the run ends",
       weights(slice(0xa0040, 64)),
       {},
       {allocation(0xa0000, 0x100, {}, 0, 9)},
       false},
      {"exchange staging",
       weights(slice(0xa0040, 64)),
       {},
       {allocation(0xa0000, 0x100, AllocationKind::ExchangeStaging{0})},
       false},
      {"straddling two adjacent Homes",
       weights(slice(0xa00c0, 128)),
       {},
       {allocation(0xa0000, 0x100), allocation(0xa0100, 0x100)},
       false},
      {"Home on another tile",
       weights(slice(0xa0040, 64)),
       {},
       {allocation(0xa0000, 0x100, {}, 0, kForever, 1)},
       false},
      {"inputs are not checked", {}, {binding("x", {slice(0xa0040, 64)})}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = validate_resident_host_bindings(
        graph_of(c.weights, c.inputs, {}, c.allocations), qel_exchange::Topology::k730());
    if (c.resident) {
      EXPECT_TRUE(checked.has_value()) << checked.error().message();
    } else {
      ASSERT_FALSE(checked.has_value());
      // Each refused case has one weight binding with one slice, which the expected message quotes
      // as a half-open hex range on the physical tile.
      const RegionSlice& s = c.weights.front().slices.front();
      EXPECT_EQ(checked.error().message(),
                fmt::format("resident host tensor w slice on physical tile {} at 0x{:x}..0x{:x} "
                            "has no permanent allocation",
                            kTile, s.tile_address, s.tile_address + s.size));
    }
  }
}

TEST(ValidateResidentHostBindings, Overflows) {
  const auto topology = qel_exchange::Topology::k730();
  // 0xffffff00 + 0x200 passes 2^32, so the range end cannot be held in 32 bits.
  EXPECT_EQ(validate_resident_host_bindings(graph_of({}, {}, {}, {allocation(0xffffff00, 0x200)}),
                                            topology)
                .error()
                .message(),
            "resident allocation address overflow");
  EXPECT_EQ(validate_resident_host_bindings(
                graph_of({binding("w", {slice(0xffffff00, 0x200)})}, {}, {}), topology)
                .error()
                .message(),
            "resident host binding address overflow");
  // 5000 is beyond the K730 tile count set by graph_of.
  EXPECT_EQ(validate_resident_host_bindings(
                graph_of({}, {}, {}, {allocation(0xa0000, 16, {}, 0, kForever, 5000)}), topology)
                .error()
                .message(),
            "logical tile 5000 is out of range");
}

TEST(AllocateLowRuntimeRange, LowestFreeCandidate) {
  const std::set<std::uint16_t> tiles = {kTile};
  struct Case {
    const char* name;
    std::vector<Allocation> allocations;
    std::vector<AddressRange> reserved;
    std::uint32_t size;
    std::optional<std::uint32_t> address;
  };
  // Candidates start at 0x50180 and the window ends at 0x54000. A Home ending at 0x50184 moves the
  // area to the next 32-byte boundary, 0x501a0, while a Home ending exactly at 0x50180 does not
  // block. Aliases, exchange staging and Homes on tiles outside the set are ignored.
  const Case cases[] = {
      {"empty window", {}, {}, 4096, 0x50180},
      {"Home overlap moves up by 32", {allocation(0x50180, 4)}, {}, 64, 0x501a0},
      {"touching Home does not block", {allocation(0x50100, 0x80)}, {}, 64, 0x50180},
      {"aliases and exchange staging never block",
       {allocation(0x50180, 64, AllocationKind::HomeAlias{{1}}),
        allocation(0x50180, 64, AllocationKind::ExchangeStaging{2})},
       {},
       64,
       0x50180},
      {"Home of a tile that stages nothing",
       {allocation(0x50180, 64, {}, 0, kForever, 1)},
       {},
       64,
       0x50180},
      {"Home of any lifetime blocks", {allocation(0x50180, 64, {}, 3, 4)}, {}, 64, 0x501c0},
      {"reserved range blocks", {}, {{0x50180, 0x50200}}, 64, 0x50200},
      {"largest area that fits", {}, {}, 0x54000 - 0x50180, 0x50180},
      {"too large", {}, {}, 0x54000 - 0x50180 + 4, std::nullopt},
      {"allocation on no tile blocks everything",
       {allocation(0xa0000, 4, {}, 0, kForever, 5000)},
       {},
       64,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qel_compiler::Schedule schedule;
    schedule.allocations = c.allocations;
    const auto address = allocate_low_runtime_range(schedule, c.size, tiles, c.reserved);
    if (c.address) {
      ASSERT_TRUE(address.has_value()) << address.error().message();
      EXPECT_EQ(*address, *c.address);
    } else {
      ASSERT_FALSE(address.has_value());
      EXPECT_EQ(address.error().message(),
                "no exchange-window range is available for host runtime data");
    }
  }
  // A size so large that the range end overflows is reported as overflow, not as a lack of room.
  EXPECT_EQ(allocate_low_runtime_range({}, 0xffffff00, tiles, {}).error().message(),
            "low runtime allocation overflow");
}

// The count is 2n - 1 for n transfers and 0 for none. 0x7fffffff is the largest n the tests
// accept; 0x80000000 is refused.
TEST(HostTransferPhaseCount, TwoPerTransferLessOne) {
  EXPECT_EQ(host_transfer_phase_count(0), 0u);
  EXPECT_EQ(host_transfer_phase_count(1), 1u);
  EXPECT_EQ(host_transfer_phase_count(3), 5u);
  EXPECT_EQ(host_transfer_phase_count(0x7fffffff), 0xfffffffdu);
  EXPECT_EQ(host_transfer_phase_count(0x80000000).error().message(), "host phase count overflow");
}

TEST(AppendHostSlices, SplitsAtPageBoundaries) {
  struct Case {
    std::uint32_t host_offset;
    std::uint64_t file_offset;
    std::uint64_t size;
    std::vector<HostSlice> slices;
  };
  // Pages are 4096 bytes: from offset 4000, 96 bytes fill page 0 and the remaining 104 go to page
  // 1 at offset 0, from file offset 100 + 96 = 196.
  const Case cases[] = {
      {4000, 100, 200, {{0, 4000, 100, 96}, {1, 0, 196, 104}}},
      // Ending exactly at the page's end: one slice, no empty one after it.
      {4000, 0, 96, {{0, 4000, 0, 96}}},
      {4000, 0, 97, {{0, 4000, 0, 96}, {1, 0, 96, 1}}},
      {4096, 0, 4096, {{1, 0, 0, 4096}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.host_offset << " + " << c.size);
    std::vector<HostSlice> slices;
    ASSERT_TRUE(append_host_slices(slices, c.host_offset, c.file_offset, c.size));
    EXPECT_EQ(slices, c.slices);
  }
  std::vector<HostSlice> overflowing;
  // 0xfffff000 + 0x2000 passes 2^32, so the page offset cannot be computed.
  EXPECT_EQ(append_host_slices(overflowing, 0xfffff000, 0, 0x2000).error().message(),
            "host page offset overflow");
}

}  // namespace
