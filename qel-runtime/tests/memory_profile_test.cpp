// The memory profile of a small graph: region names by binding, producing command, staged
// reader and kind; region order; one entry per tile; and the failures.
#include "qel_runtime/memory_profile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qel_compiler/schedule.hpp"
#include "qel_exchange/topology.hpp"
#include "qel_runtime/executable_graph.hpp"

namespace qel_runtime {
namespace {

using qel_compiler::Allocation;
using qel_compiler::AllocationKind;
using qel_compiler::KernelCommand;
using qel_compiler::kForever;
using qel_compiler::Metadata;
using qel_compiler::OpId;
using qel_compiler::Phase;
using qel_compiler::SpecializationKey;
using qel_compiler::TensorId;
using qel_package::Binding;
using qel_package::RegionSlice;
using qel_package::memory_profile::MemoryRegion;
using ::testing::ElementsAre;
using ::testing::Field;

// Bindings address physical tiles and the profile reports both ids, so tests convert logical tile
// numbers with the exchange topology's mapping rather than assuming the two match.
std::uint16_t physical(std::uint16_t logical) {
  return qel_exchange::k730_logical_to_physical(logical);
}

// Only tile, output, inputs, operation and metadata vary between tests. The specialization is
// otherwise fixed (empty shape, one worker, empty role, alignment 8) and arguments are empty, so
// naming can depend only on the operation text and metadata.
KernelCommand command(std::uint16_t tile, std::uint64_t output, std::vector<TensorId> inputs,
                      const char* operation, Metadata metadata) {
  return KernelCommand{
      .tile = tile,
      .output = TensorId{output},
      .inputs = std::move(inputs),
      .arguments = {},
      .specialization = SpecializationKey{.operation = qel_compiler::Text(std::string(operation)),
                                          .shape = {},
                                          .worker_count = 1,
                                          .role = "",
                                          .alignment = 8},
      .metadata = std::move(metadata)};
}

// Fields follow Allocation's aggregate order: tensor, tile, address, size, from, until, kind. When
// no lifetime is given it runs from 0 to kForever.
Allocation allocation(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address,
                      std::uint32_t size, AllocationKind kind, std::uint64_t from = 0,
                      std::uint64_t until = kForever) {
  return Allocation{TensorId{tensor}, tile, address, size, from, until, kind};
}

// Three tiles; phase 1 has a gemm command on tile 0 (tensor 1) and a labelled copy on tile 1
// (tensor 2, reading the staged tensor 3); phase 3 runs a gemm on tile 1 without block
// metadata (tensor 8, reading the staged tensor 4; nothing reads the staged tensor 9). Tile 2
// has no allocation.
ExecutableGraph small_graph() {
  ExecutableGraph graph;
  // Phases are indexed from 0 in the order they are added: exchange 0, compute 1, exchange 2,
  // compute 3. ExchangeStaging{n} refers to these indices.
  auto& schedule = graph.schedule;
  // Three tiles but allocations only on tiles 0 and 1, so the profile must still emit an empty
  // entry for tile 2.
  schedule.tile_count = 3;
  schedule.phases.emplace_back(Phase::Exchange{});
  schedule.phases.emplace_back(Phase::Compute{
      OpId{1},
      {command(0, 1, {TensorId{6}}, "gemm_f32_accumulate_small_rows",
               Metadata{{"output_block_row", "0"}, {"output_block_column", "12"}, {"layer", "3"}}),
       command(1, 2, {TensorId{3}}, "copy_u64", Metadata{{"label", "relayout"}}),
       command(0, 1, {}, "copy_u64", Metadata{})}});
  // Phase 2 is an exchange with no commands. Staging that names phase 1 therefore finds no reader
  // in it, even though phase 1 itself reads tensor 3.
  schedule.phases.emplace_back(Phase::Exchange{});
  // gelu on tile 0 also reads tensor 4, but the staging lives on tile 1. Only the gemm on tile 1
  // can name it.
  schedule.phases.emplace_back(Phase::Compute{
      OpId{3},
      {command(1, 8, {TensorId{4}}, "gemm_f32_init_small_rows", Metadata{{"layer", "3"}}),
       command(0, 4, {TensorId{4}}, "gelu_c16_to_a8", Metadata{})}});
  // Tensors 3 and 4 share 0x50000 on tile 1 with disjoint lifetimes [0,2) and [2,4). Tensor 5
  // aliases bytes inside tensor 2's home, and tensor 8 starts exactly where tensor 2 ends.
  schedule.allocations = {
      allocation(1, 0, 0x80000, 0x100, AllocationKind::Home{}),
      allocation(6, 0, 0xb0000, 0x100, AllocationKind::Home{}),
      allocation(7, 0, 0xc0000, 0x40, AllocationKind::Home{}),
      allocation(2, 1, 0xa0000, 0x100, AllocationKind::Home{}),
      allocation(3, 1, 0x50000, 0x100, AllocationKind::ExchangeStaging{0}, 0, 2),
      allocation(4, 1, 0x50000, 0x80, AllocationKind::ExchangeStaging{2}, 2, 4),
      allocation(9, 1, 0x50100, 0x80, AllocationKind::ExchangeStaging{2}, 2, 4),
      allocation(5, 1, 0xa0040, 0x40, AllocationKind::HomeAlias{TensorId{2}}),
      allocation(8, 1, 0xa0100, 0x40, AllocationKind::Home{}),
  };
  // Tensor 6 shares its bytes with two bindings, one of them with two slices over it; tensor
  // 7 only touches slices at both ends.
  graph.host_weights.push_back(Binding{
      "weights",
      "f32",
      {64},
      {RegionSlice{physical(0), 0xb0000, 0, 0x40}, RegionSlice{physical(0), 0xb0080, 0x40, 0x40},
       RegionSlice{physical(0), 0xbff00, 0x80, 0x100}}});
  // The input slice 0xb00f0..0xb0130 overlaps the last 0x10 bytes of tensor 6 (0xb0000..0xb0100).
  graph.host_inputs.push_back(
      Binding{"input", "f32", {16}, {RegionSlice{physical(0), 0xb00f0, 0, 0x40}}});
  // The output slice starts at 0xc0040, exactly where tensor 7 (0xc0000 + 0x40) ends. The third
  // weights slice ends at 0xc0000, exactly where it begins, so tensor 7 stays unnamed by bindings.
  graph.host_outputs.push_back(
      Binding{"after", "f32", {16}, {RegionSlice{physical(0), 0xc0040, 0, 0x40}}});
  return graph;
}

const MemoryRegion* region_of(const qel_package::memory_profile::TileMemory& tile,
                              std::uint64_t tensor) {
  // Linear search by tensor id, returning a pointer into the profile's vector or nullptr when the
  // tile has no region for it. The pointer is valid only while the profile lives.
  for (const auto& region : tile.regions) {
    if (region.tensor == tensor) return &region;
  }
  return nullptr;
}

// The first command that writes a tensor names it: tensor 1 gets the accumulator-block name from
// the gemm rather than the later copy_u64. A staged tensor takes the operation or label of the
// command that reads it in the next phase. Failing those, the name falls back to tensor number and
// kind.
TEST(AllocatorMemoryProfile, NamesEveryAllocation) {
  const auto profile = allocator_memory_profile(small_graph());
  // On failure the expected value's error message is streamed into the assertion output.
  ASSERT_TRUE(profile.has_value()) << profile.error().message();
  struct Case {
    std::uint16_t tile;
    std::uint64_t tensor;
    const char* category;
    const char* name;
  };
  const Case cases[] = {
      // The first command that writes the tensor names it.
      {0, 1, "home", "GEMM accumulator block (0, 12)"},
      {0, 6, "home", "input, weights"},
      {0, 7, "home", "tensor 7 home"},
      {1, 2, "home", "output of relayout"},
      {1, 3, "exchange_staging", "input to relayout"},
      {1, 4, "exchange_staging", "input to gemm_f32_init_small_rows"},
      {1, 9, "exchange_staging", "tensor 9 staging for phase 2"},
      {1, 5, "home_alias", "tensor 5 alias of 2"},
      {1, 8, "home", "output of gemm_f32_init_small_rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Tiles are indexed by logical tile number, so c.tile selects the entry directly.
    const MemoryRegion* region = region_of(profile->tiles[c.tile], c.tensor);
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(region->category, c.category);
    EXPECT_EQ(region->name, c.name);
  }
  const MemoryRegion* staging = region_of(profile->tiles[1], 9);
  // Braced fields are address, size, category, name, tensor, then the allocation's from and until
  // (2 and 4).
  EXPECT_EQ(*staging, (MemoryRegion{0x50100, 0x80, "exchange_staging",
                                    "tensor 9 staging for phase 2", 9, 2, 4}));
}

TEST(AllocatorMemoryProfile, OneEntryPerTileInOrder) {
  const auto profile = allocator_memory_profile(small_graph());
  ASSERT_TRUE(profile.has_value()) << profile.error().message();
  EXPECT_EQ(profile->memory_base, 0x4c000u);
  EXPECT_EQ(profile->memory_size, 0x9c000u);
  // One entry per logical tile in ascending order, each carrying its physical id.
  ASSERT_EQ(profile->tiles.size(), 3u);
  for (std::uint16_t t = 0; t < 3; ++t) {
    EXPECT_EQ(profile->tiles[t].logical_tile, t);
    EXPECT_EQ(profile->tiles[t].physical_tile, physical(t));
  }
  EXPECT_TRUE(profile->tiles[2].regions.empty());

  // A graph with no phases and no allocations still succeeds and yields tile_count entries, all
  // empty.
  ExecutableGraph empty;
  empty.schedule.tile_count = 2;
  const auto bare = allocator_memory_profile(empty);
  ASSERT_TRUE(bare.has_value());
  ASSERT_EQ(bare->tiles.size(), 2u);
  EXPECT_TRUE(bare->tiles[1].regions.empty());
}

TEST(AllocatorMemoryProfile, RegionsByAddressThenLifetime) {
  ExecutableGraph graph;
  graph.schedule.tile_count = 1;
  // Expected order sorts by address, then by from, then by until. Equal keys keep allocation
  // order, so tensor 2 precedes tensor 5. At 0x90000: tensor 4 (2,3) comes before 3 (2,9), which
  // comes before 1 (5,9).
  graph.schedule.allocations = {
      allocation(1, 0, 0x90000, 0x10, AllocationKind::Home{}, 5, 9),
      allocation(2, 0, 0x50000, 0x10, AllocationKind::Home{}, 3, 4),
      allocation(3, 0, 0x90000, 0x10, AllocationKind::Home{}, 2, 9),
      allocation(4, 0, 0x90000, 0x10, AllocationKind::Home{}, 2, 3),
      allocation(5, 0, 0x50000, 0x10, AllocationKind::Home{}, 3, 4),  // ties with tensor 2
      allocation(6, 0, 0x60000, 0x10, AllocationKind::Home{}, 0, kForever),
  };
  const auto profile = allocator_memory_profile(graph);
  ASSERT_TRUE(profile.has_value());
  EXPECT_THAT(profile->tiles[0].regions,
              ElementsAre(Field(&MemoryRegion::tensor, 2u), Field(&MemoryRegion::tensor, 5u),
                          Field(&MemoryRegion::tensor, 6u), Field(&MemoryRegion::tensor, 4u),
                          Field(&MemoryRegion::tensor, 3u), Field(&MemoryRegion::tensor, 1u)));
}

TEST(AllocatorMemoryProfile, SlicesOverlapOnlyWhereTheyShareBytes) {
  struct Case {
    std::uint32_t address;
    std::uint64_t size;
    const char* name;
    // Default member initializer, so only the last case moves the allocation.
    std::uint32_t allocation_address = 0x90000;  // 0x40 bytes
  };
  // Overlap uses half-open ranges. For example, 0x8ffc0 + 0x40 ends at 0x90000 and does not touch
  // the allocation, but 0x41 reaches byte 0x90000 and does.
  const Case cases[] = {
      {0x8ffc0, 0x40, "tensor 1 home"},            // ends at its start
      {0x90040, 0x40, "tensor 1 home"},            // starts at its end
      {0x8ffc0, 0x41, "slice"},                    // one byte in
      {0x9003f, 0x1, "slice"},                     // its last byte
      {0x80000, 0x20000, "slice"},                 // around it
      {0x80000, 0x1'0000'0000, "slice"},           // a size beyond 32 bits counts as the largest
      {0xffff0000, 0x20000, "slice", 0xffff8000},  // the end saturates instead of wrapping
  };
  // Each case builds a fresh one-tile graph with a single allocation. This shows that a binding in
  // graph.outputs names the region as well as host bindings do.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.address << "+" << c.size);
    ExecutableGraph graph;
    graph.schedule.tile_count = 1;
    graph.schedule.allocations = {
        allocation(1, 0, c.allocation_address, 0x40, AllocationKind::Home{})};
    graph.outputs.push_back(
        Binding{"slice", "u8", {}, {RegionSlice{physical(0), c.address, 0, c.size}}});
    const auto profile = allocator_memory_profile(graph);
    ASSERT_TRUE(profile.has_value());
    // Tile 0 holds just the one allocation, so its region is always index 0.
    EXPECT_EQ(profile->tiles[0].regions.at(0).name, c.name);
  }
}

TEST(AllocatorMemoryProfile, AnEarlierLongSliceIsFoundBehindShortOnes) {
  // Walking back from the last slice that starts before the allocation's end passes short
  // slices that end before it; the running maximum keeps the walk going to the long one.
  ExecutableGraph graph;
  graph.schedule.tile_count = 1;
  // Slices sorted by start: long 0x80000..0xa0000, short 0x88000..0x88010 and 0x8c000..0x8c010,
  // later 0x90020..0x90030. Only long and later overlap 0x90000..0x90040.
  graph.schedule.allocations = {allocation(1, 0, 0x90000, 0x40, AllocationKind::Home{})};
  graph.host_inputs.push_back(
      Binding{"long", "u8", {}, {RegionSlice{physical(0), 0x80000, 0, 0x20000}}});
  graph.host_inputs.push_back(Binding{
      "short",
      "u8",
      {},
      {RegionSlice{physical(0), 0x88000, 0, 0x10}, RegionSlice{physical(0), 0x8c000, 0x10, 0x10}}});
  graph.host_inputs.push_back(
      Binding{"later", "u8", {}, {RegionSlice{physical(0), 0x90020, 0, 0x10}}});
  const auto profile = allocator_memory_profile(graph);
  ASSERT_TRUE(profile.has_value());
  // Each overlapping binding name appears once, joined with ", ". The short binding contributes
  // nothing.
  EXPECT_EQ(profile->tiles[0].regions.at(0).name, "later, long");
}

TEST(AllocatorMemoryProfile, Failures) {
  ExecutableGraph beyond_card;
  // The messages show a 1472-tile card. The first logical tile past it, 1472, is reported.
  beyond_card.schedule.tile_count = 1473;
  EXPECT_EQ(allocator_memory_profile(beyond_card).error().message(),
            "logical tile 1472 is out of range");

  ExecutableGraph bad_slice;
  bad_slice.schedule.tile_count = 1;
  // RegionSlice's tile is physical and must be below the card's 1472 tiles. The error names the
  // offending binding.
  bad_slice.host_outputs.push_back(Binding{"y", "f32", {1}, {RegionSlice{1472, 0x90000, 0, 4}}});
  EXPECT_EQ(allocator_memory_profile(bad_slice).error().message(),
            "binding y has a slice on physical tile 1472 of a 1472-tile card");
}

TEST(AllocatorMemoryProfile, AStagingPhaseAtTheTopDoesNotWrapToPhaseZero) {
  ExecutableGraph graph;
  graph.schedule.tile_count = 1;
  graph.schedule.phases.emplace_back(
      Phase::Compute{OpId{0}, {command(0, 4, {TensorId{3}}, "copy_u64", Metadata{})}});
  // The reader would be searched for in phase kForever + 1, which wraps to 0 in 64 bits. There, a
  // tile-0 copy_u64 reads tensor 3 and would wrongly name it.
  const auto staged = allocation(3, 0, 0x50000, 0x40, AllocationKind::ExchangeStaging{kForever});
  graph.schedule.allocations = {staged};
  const auto profile = allocator_memory_profile(graph);
  ASSERT_TRUE(profile.has_value());
  // kForever prints as the unsigned 64-bit maximum in the fallback name.
  EXPECT_EQ(profile->tiles[0].regions.at(0).name,
            "tensor 3 staging for phase 18446744073709551615");
  // Called directly with no bindings or output names, the function must give the same name the
  // full profile computed.
  EXPECT_EQ(allocation_profile_name(graph, staged, {}, {}),
            "tensor 3 staging for phase 18446744073709551615");
}

TEST(AllocationCommandName, AccumulatorBlocksAndOutputs) {
  struct Case {
    const char* operation;
    Metadata metadata;
    const char* name;
  };
  // The accumulator name needs this exact operation plus both block coordinates. Their text is
  // kept as given ("03" is not normalized). A missing coordinate falls back to the label, then to
  // the operation. Other operations with the same metadata, including plain "gemm", never get it.
  const Case cases[] = {
      {"gemm_f32_accumulate_small_rows",
       Metadata{{"output_block_row", "03"}, {"output_block_column", "7"}},
       "GEMM accumulator block (03, 7)"},
      {"gemm_f32_accumulate_small_rows", Metadata{{"output_block_row", "3"}, {"label", "L"}},
       "output of L"},
      {"gemm_f32_accumulate_small_rows", Metadata{}, "output of gemm_f32_accumulate_small_rows"},
      {"copy_u64", Metadata{{"output_block_row", "3"}, {"output_block_column", "7"}},
       "output of copy_u64"},
      {"gemm", Metadata{{"output_block_row", "3"}, {"output_block_column", "7"}}, "output of gemm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Tile and output tensor are fixed; only operation and metadata affect the name.
    EXPECT_EQ(allocation_command_name(command(0, 1, {}, c.operation, c.metadata)), c.name);
  }
}

TEST(AllocationProfileName, FirstRuleThatApplies) {
  const ExecutableGraph graph = small_graph();
  const auto staged = allocation(3, 1, 0x50000, 0x100, AllocationKind::ExchangeStaging{0}, 0, 2);
  // OutputNames is keyed by (tile, tensor) pairs.
  const OutputNames outputs{{{1, TensorId{3}}, "output of x"}};
  const std::vector<std::string> bindings{"a", "b"};
  // Priority order: binding names, then output names, then the staged tensor's reader, then the
  // numbered fallback.
  EXPECT_EQ(allocation_profile_name(graph, staged, bindings, outputs), "a, b");
  EXPECT_EQ(allocation_profile_name(graph, staged, {}, outputs), "output of x");
  EXPECT_EQ(allocation_profile_name(graph, staged, {}, {}), "input to relayout");
  // The output name is keyed by tile as well as tensor.
  EXPECT_EQ(
      allocation_profile_name(graph, staged, {}, OutputNames{{{0, TensorId{3}}, "output of x"}}),
      "input to relayout");

  // The reader must run on the allocation's tile, in the phase right after the exchange.
  const auto elsewhere = allocation(3, 0, 0x50000, 0x100, AllocationKind::ExchangeStaging{0}, 0, 2);
  // Tile 0's phase-1 commands read tensor 6 and nothing, so no reader of tensor 3 exists on this
  // tile.
  EXPECT_EQ(allocation_profile_name(graph, elsewhere, {}, {}), "tensor 3 staging for phase 0");
  const auto last_phase =
      allocation(4, 1, 0x50000, 0x100, AllocationKind::ExchangeStaging{3}, 0, 2);
  // Phase 3 is the last phase; phase 4 does not exist, so there is no reader.
  EXPECT_EQ(allocation_profile_name(graph, last_phase, {}, {}), "tensor 4 staging for phase 3");
  const auto before_exchange =
      allocation(3, 1, 0x50000, 0x100, AllocationKind::ExchangeStaging{1}, 0, 2);
  EXPECT_EQ(allocation_profile_name(graph, before_exchange, {}, {}),
            "tensor 3 staging for phase 1");
  // A staged tensor read in phase 3 by a command of tile 1.
  const auto read_later = allocation(4, 1, 0x50000, 0x80, AllocationKind::ExchangeStaging{2}, 2, 4);
  // This resolves through phase 3, where the gemm on tile 1 reads tensor 4. The tile-0 gelu that
  // also reads tensor 4 is not considered.
  EXPECT_EQ(allocation_profile_name(graph, read_later, {}, {}),
            "input to gemm_f32_init_small_rows");
}

}  // namespace
}  // namespace qel_runtime
