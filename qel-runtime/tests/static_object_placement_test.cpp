/*
 * Tests how per-tile code and host runtime data are placed in tile memory. Code reservations take
 * whole 0x4000-byte elements in the first free region at or above a tile's runtime end: first the
 * generated program, then the support image. pack_host_runtime moves provisional host-plan objects
 * into free gaps, such as the unused tail of the program reservation. It places the worker sync
 * area, which doubles as the completion word, and returns a relocation map from provisional start
 * addresses to placed ones. pack_host_runtimes runs this per tile, rewrites each tile's plan
 * addresses through the map and logs; these events are also checked field by field.
 */
#include "static_object_placement.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "qel_support_testing/captured_log.hpp"

namespace {

using namespace qel_runtime;

// Every test tile is tile 3. The allocation span only views the caller's array, which must outlive
// the input.
TilePlacementInput tile(std::uint32_t runtime_end, std::span<const AddressRange> allocations = {}) {
  return {.tile = 3, .allocation_ranges = allocations, .runtime_end = runtime_end};
}

TEST(CodeReservations, WholeElementsInTheFirstFreeRegion) {
  const AddressRange taken[] = {{0x5c000, 0x5c010}};  // costs the element around it
  struct Case {
    const char* name;
    std::uint32_t runtime_end;
    std::span<const AddressRange> allocations;
    std::uint32_t program_bytes;
    AddressRange program;
    AddressRange support;
  };
  // Elements are 0x4000 bytes: runtime end 0x5a000 rounds up to 0x5c000, and 0x4001 program bytes
  // need two elements, 0x5c000..0x64000. In the last case, 0x5c000..0x60000 is taken, so the
  // single free element 0x58000..0x5c000 cannot hold 0x6000 bytes. The program moves to 0x60000,
  // and the 100-byte support image fills the free element below it.
  const Case cases[] = {
      {"one byte takes one element", 0x5a000, {}, 1, {0x5c000, 0x60000}, {0x60000, 0x64000}},
      {"one byte more takes two", 0x5c000, {}, 0x4001, {0x5c000, 0x64000}, {0x64000, 0x68000}},
      {"an empty plan area", 0x58000, {}, 0x4000, {0x58000, 0x5c000}, {0x5c000, 0x60000}},
      {"the image below the program",
       0x58000,
       taken,
       0x6000,
       {0x60000, 0x68000},
       {0x58000, 0x5c000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto input = tile(c.runtime_end, c.allocations);
    // The support reservation depends on the program's, so the program must be reserved first.
    const auto program = reserve_generated_program(input, c.program_bytes);
    ASSERT_TRUE(program) << program.error().message();
    EXPECT_EQ(*program, c.program);
    const auto support = reserve_support_image(input, *program, 100);
    ASSERT_TRUE(support) << support.error().message();
    EXPECT_EQ(*support, c.support);
  }
}

TEST(CodeReservations, ForTilesInTileOrderAndAnImageBeyond32BitsIsRefused) {
  const TilePlacementInput tiles[] = {tile(0x58000), tile(0x5a000)};
  const std::uint32_t sizes[] = {0x10, 0x4000};
  const std::uint64_t images[] = {0x10, 0x5000};
  // Each tile is reserved on its own from its own runtime end, and results keep tile order. The
  // second image of 0x5000 bytes needs two elements, 0x60000..0x68000.
  const auto reservations = reserve_code_for_tiles(tiles, sizes, images);
  ASSERT_TRUE(reservations) << reservations.error().message();
  EXPECT_EQ(reservations->programs,
            (std::vector<AddressRange>{{0x58000, 0x5c000}, {0x5c000, 0x60000}}));
  EXPECT_EQ(reservations->supports,
            (std::vector<AddressRange>{{0x5c000, 0x60000}, {0x60000, 0x68000}}));

  // An image size of 2^32 does not fit the 32-bit size, so it fails conversion before any search.
  const auto huge = reserve_support_image(tile(0x58000), {0x58000, 0x5c000}, 1ull << 32);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "out of range integral type conversion attempted");
}

// A host plan area after plans that end at 0x59000: the idle program, one host phase program,
// a packet and a run table, ending at 0x5a004.
struct HostArea {
  // A 12-byte idle program at 0x59000 and one phase program at 0x59010.
  AddressRange code[2] = {{0x59000, 0x5900c}, {0x59010, 0x59040}};
  // The packet and a run table, which ends at 0x5a004.
  AddressRange data[2] = {{0x59040, 0x59f00}, {0x59f00, 0x5a004}};
  // The returned spans view this struct's arrays, so the HostArea must outlive the objects passed
  // to packing.
  HostRuntimeObjects objects() const {
    return {.executable_objects = code, .data_objects = data, .end = 0x5a004};
  }
};

// Ranges are half-open, so inner may end exactly at outer's end.
bool inside(AddressRange inner, AddressRange outer) {
  return outer.start <= inner.start && inner.end <= outer.end;
}

TEST(HostRuntimePacking, EveryObjectRelocatedAndTheSyncAreaIsTheCompletionWord) {
  const HostArea area;
  const AddressRange program{0x5c000, 0x60000};
  const AddressRange support{0x60000, 0x64000};
  const auto placed = pack_host_runtime(tile(0x59000), area.objects(), program, support, 0x100);
  ASSERT_TRUE(placed) << placed.error().message();

  // The sync area is 0x6e0 bytes and is provisionally placed at 0x5a008, just past the plans' end
  // 0x5a004. Relocating that provisional start yields its placed address.
  EXPECT_EQ(placed->worker_sync_object, (AddressRange{0x5a008, 0x5a6e8}));
  EXPECT_EQ(placed->completion, placed->worker_sync);
  EXPECT_EQ(relocate(placed->relocations, 0x5a008), placed->worker_sync);

  // The host phase programs fit in what the control program leaves of its reservation, the
  // smallest gap that holds them.
  const AddressRange tail{0x5c100, 0x60000};
  for (const auto& object : area.code) {
    const auto at = relocate(placed->relocations, object.start);
    ASSERT_TRUE(at) << at.error().message();
    EXPECT_TRUE(inside({*at, *at + object.length()}, tail)) << std::hex << *at;
  }
  for (const auto& object : area.data) {
    const auto at = relocate(placed->relocations, object.start);
    ASSERT_TRUE(at) << at.error().message();
    EXPECT_FALSE(inside({*at, *at + object.length()}, program));
  }
  // Placed ranges are sorted by start, so start is the first range's; end must be the largest end
  // of any range, since it need not be the last range's.
  EXPECT_TRUE(std::ranges::is_sorted(placed->ranges));
  EXPECT_EQ(placed->start, placed->ranges.front().start);
  EXPECT_EQ(placed->end, std::ranges::max(placed->ranges, {}, &AddressRange::end).end);
  for (const auto& range : placed->ranges) {
    // No placed range may overlap the support image reservation.
    EXPECT_FALSE(range.start < support.end && support.start < range.end);
  }
}

// Without host transfers the host plans end where their idle program starts, so the sync
// area's provisional start is the idle program's: the area must still get its own place.
TEST(HostRuntimePacking, WithoutHostTransfersTheCompletionWordIsNotPlacedOnTheIdleProgram) {
  // The host plans end at 0x58040, the idle program's start, so the sync area's provisional start
  // coincides with that program.
  const AddressRange idle[] = {{0x58040, 0x5804c}};
  const auto placed = pack_host_runtime(tile(0x58040), {.executable_objects = idle, .end = 0x58040},
                                        {0x5c000, 0x60000}, {0x60000, 0x64000}, 0x40);
  ASSERT_TRUE(placed) << placed.error().message();
  EXPECT_EQ(placed->worker_sync_object.start, idle[0].start);

  // Only two ranges are placed: the 0x6e0-byte sync area and the 12-byte idle program. The test
  // finds each by its length and checks they do not overlap.
  ASSERT_EQ(placed->ranges.size(), 2u);
  const auto sync_range = std::ranges::find(placed->ranges, 0x6e0u, &AddressRange::length);
  const auto code_range = std::ranges::find(placed->ranges, 12u, &AddressRange::length);
  ASSERT_NE(sync_range, placed->ranges.end());
  ASSERT_NE(code_range, placed->ranges.end());
  EXPECT_EQ(placed->completion, sync_range->start);
  EXPECT_FALSE(code_range->start < sync_range->end && sync_range->start < code_range->end);
}

// Workers synchronise through the area with plain word accesses, which the interleaved range
// does not serve: with only that range and one larger high gap free, the area takes the gap
// although the interleaved range fits it better, and the other data may take that range.
TEST(HostRuntimePacking, TheSyncAreaNeverLiesInTheInterleavedRange) {
  const HostArea area;
  // With these ranges taken, apart from the program tail, only 0x80000..0x88000 and the larger
  // 0xd0000..0xe8000 are free.
  const AddressRange taken[] = {{0x4c000, 0x5c000}, {0x64000, 0x80000}, {0x88000, 0xd0000}};
  const auto placed = pack_host_runtime(tile(0x59000, taken), area.objects(), {0x5c000, 0x60000},
                                        {0x60000, 0x64000}, 0x100);
  ASSERT_TRUE(placed) << placed.error().message();
  EXPECT_TRUE(inside({placed->worker_sync, placed->worker_sync + 0x6e0}, {0xd0000, 0xe8000}))
      << std::hex << placed->worker_sync;
  const auto data = relocate(placed->relocations, area.data[0].start);
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_TRUE(inside({*data, *data + area.data[0].length()}, {0x80000, 0x88000}))
      << std::hex << *data;
}

TEST(HostRuntimePacking, AnAddressThatStartsNoObjectHasNoRelocation) {
  const HostArea area;
  const auto placed =
      pack_host_runtime(tile(0x59000), area.objects(), {0x5c000, 0x60000}, {0x60000, 0x64000}, 4);
  ASSERT_TRUE(placed) << placed.error().message();
  // 0x5a010 lies inside the provisional sync area 0x5a008..0x5a6e8 but starts no object, and only
  // object starts are keys of the map.
  const auto missing = relocate(placed->relocations, 0x5a010);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing relocation for static object 0x5a010");
}

TEST(HostRuntimePacking, OverflowsAreRefused) {
  // A plan end of 0xfffffc00 leaves no room for the 0x6e0-byte sync area below 2^32.
  const auto sync = pack_host_runtime(tile(0x58000), {.end = 0xfffffc00}, {0x58000, 0x5c000},
                                      {0x5c000, 0x60000}, 4);
  ASSERT_FALSE(sync);
  EXPECT_EQ(sync.error().message(), "static host runtime address overflow");
  // A 0x10000-byte program from 0xffff0000 would end at exactly 2^32, so the tail's start
  // overflows.
  const auto tail = pack_host_runtime(tile(0x58000), {.end = 0x58000}, {0xffff0000, 0xffff4000},
                                      {0x5c000, 0x60000}, 0x10000);
  ASSERT_FALSE(tail);
  EXPECT_EQ(tail.error().message(), "generated program tail overflow");
}

TEST(HostRuntimeEvents, FieldsAsHexTextAndAbsentOnesLeftOut) {
  HostRuntimePlacement placement;
  placement.ranges = {{1, 2}, {3, 4}};
  placement.worker_sync = 0x5a008;
  placement.completion = 0x5a008;
  placement.end = 0x5b000;
  const qel_support_testing::CapturedLog log("debug");
  // The third argument is absent and so no "first_packet" field appears; present addresses are
  // logged as "0x"-prefixed hex text.
  log_packed_host_runtime(placement, 0x5c100, std::nullopt, 0x59f00);
  HostRuntimePlacement other = placement;
  other.end = 0x5a100;
  const HostRuntimePlacement both[] = {placement, other};
  // The plans event reports the smallest and largest end over the given placements; with none,
  // both are 0x58000. Each call emits one event, so the two calls give two events.
  log_packed_host_plans(both);
  log_packed_host_plans({});

  const auto runtime = log.fields_of("packed segmented host runtime");
  ASSERT_EQ(runtime.size(), 1u);
  EXPECT_EQ(runtime[0], nlohmann::json({{"message", "packed segmented host runtime"},
                                        {"ranges", "[(1, 2), (3, 4)]"},
                                        {"first_plan", "0x5c100"},
                                        {"first_run_table", "0x59f00"},
                                        {"worker_sync", "0x5a008"},
                                        {"completion", "0x5a008"}}));
  const auto plans = log.fields_of("packed host exchange plans");
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0], nlohmann::json({{"message", "packed host exchange plans"},
                                      {"minimum_end", "0x5a100"},
                                      {"maximum_end", "0x5b000"}}));
  EXPECT_EQ(plans[1], nlohmann::json({{"message", "packed host exchange plans"},
                                      {"minimum_end", "0x58000"},
                                      {"maximum_end", "0x58000"}}));
}

// Tile plans after exchange plans ending at 0x59000: the idle program, one phase program, its
// packet and its run table; phase 0 is active, phases 1 and 2 idle.
TileHostPlans host_plans() {
  // The 8-word packet copy moves the 32 bytes 0x59040..0x59060 into the packet slots at 0x50000;
  // the run table takes 0x59060..0x5906c.
  TileHostPlans plans;
  plans.start = 0x59000;
  plans.executable_objects = {{0x59000, 0x5900c}, {0x59010, 0x59040}};
  plans.data_objects = {{0x59040, 0x59060}, {0x59060, 0x5906c}};
  plans.idle_address = 0x59000;
  plans.active = {{.phase = 0,
                   .address = 0x59010,
                   .packet_copy = {.source = 0x59040, .destination = 0x50000, .words = 8},
                   .run_table = 0x59060}};
  plans.phase_count = 3;
  plans.end = 0x5906c;
  return plans;
}

TEST(HostRuntimeStage, EveryAddressRewrittenToItsObjectsPlaceAndTileZeroLogged) {
  const TilePlacementInput tiles[] = {{.tile = 5, .runtime_end = 0x59000},
                                      {.tile = 0, .runtime_end = 0x59000}};
  std::vector<TileHostPlans> plans = {host_plans(), host_plans()};
  // Tile 5 has no active phase, and only tile 0 logs a runtime event, so the log holds one.
  plans[0].active.clear();  // tile 5 takes part in nothing
  CodeReservations reservations;
  reservations.programs.assign(2, {0x5c000, 0x60000});
  reservations.supports.assign(2, {0x60000, 0x64000});
  const std::uint32_t sizes[] = {0x100, 0x200};

  const qel_support_testing::CapturedLog log("debug");
  const auto tables = pack_host_runtimes(tiles, plans, reservations, sizes);
  ASSERT_TRUE(tables) << tables.error().message();
  ASSERT_EQ(tables->host_plans.size(), 2u);
  // The plans handed over are not the ones placed: the caller's copy stays provisional.
  EXPECT_EQ(plans[1], host_plans());

  const auto original = host_plans();
  // Packing tile 0 directly with the same inputs gives the expected relocations, which the stage's
  // rewritten addresses must match.
  const auto expected = pack_host_runtime(
      tiles[1], {original.executable_objects, original.data_objects, original.end},
      reservations.programs[1], reservations.supports[1], sizes[1]);
  ASSERT_TRUE(expected);
  const auto& moved = expected->relocations;
  const auto& tile0 = tables->host_plans[1];
  EXPECT_EQ(tile0.idle_address, moved.at(0x59000));
  EXPECT_EQ(tile0.active[0].address, moved.at(0x59010));
  // Only the packet source is relocated; the destination 0x50000 is a fixed slot address and
  // stays.
  EXPECT_EQ(tile0.active[0].packet_copy,
            (HostPacketCopy{.source = moved.at(0x59040), .destination = 0x50000, .words = 8}));
  EXPECT_EQ(tile0.active[0].run_table, moved.at(0x59060));
  // The one ordinary data object is a 0x6e0-byte range, the sync area's size, starting after the
  // plans' end 0x5906c.
  EXPECT_EQ(tile0.ordinary_data_objects, (std::vector<AddressRange>{{0x59070, 0x59750}}));
  EXPECT_EQ(tile0.executable_objects, original.executable_objects);  // provisional ranges stay
  EXPECT_EQ(tile0.start, expected->start);
  EXPECT_EQ(tile0.end, expected->end);
  EXPECT_EQ(tables->host_runtime_ranges[1], expected->ranges);
  EXPECT_EQ(tables->completion_addresses[1], expected->completion);
  EXPECT_EQ(tables->worker_sync_addresses, tables->completion_addresses);

  const auto events = log.fields_of("packed segmented host runtime");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["first_plan"], fmt::format("{:#x}", moved.at(0x59010)));
  EXPECT_EQ(events[0]["first_packet"], fmt::format("{:#x}", moved.at(0x59040)));
  EXPECT_EQ(events[0]["completion"], fmt::format("{:#x}", expected->completion));
  EXPECT_EQ(log.fields_of("packed host exchange plans").size(), 1u);
}

TEST(HostRuntimeStage, APlanAddressInsideAnObjectHasNoRelocation) {
  const TilePlacementInput tiles[] = {{.tile = 0, .runtime_end = 0x59000}};
  std::vector<TileHostPlans> plans = {host_plans()};
  // 0x59014 lies inside the phase program 0x59010..0x59040 but is not its start, so no relocation
  // exists for it.
  plans[0].active[0].address = 0x59014;
  CodeReservations reservations;
  reservations.programs = {{0x5c000, 0x60000}};
  reservations.supports = {{0x60000, 0x64000}};
  const std::uint32_t sizes[] = {0x100};
  const auto tables = pack_host_runtimes(tiles, plans, reservations, sizes);
  ASSERT_FALSE(tables);
  EXPECT_EQ(tables.error().message(), "missing relocation for static object 0x59014");
}

// Tiles are packed on the worker pool; what the stage reports must still be what packing one
// tile after the other reports: tile 0's event before the first failure, and that failure.
TEST(HostRuntimeStage, TheFirstFailingTileDecidesWhateverTheOrderOfWork) {
  const TilePlacementInput tiles[] = {{.tile = 0, .runtime_end = 0x59000},
                                      {.tile = 1, .runtime_end = 0x59000},
                                      {.tile = 2, .runtime_end = 0x59000},
                                      {.tile = 3, .runtime_end = 0x59000}};
  std::vector<TileHostPlans> plans(4, host_plans());
  plans[2].active[0].address = 0x59014;  // fails: no object starts there
  plans[3].end = 0xfffffc00;             // fails too, with another message
  CodeReservations reservations;
  reservations.programs.assign(4, {0x5c000, 0x60000});
  reservations.supports.assign(4, {0x60000, 0x64000});
  const std::uint32_t sizes[] = {0x100, 0x100, 0x100, 0x100};

  const qel_support_testing::CapturedLog log("debug");
  // Tile 2 is the first to fail, so its message wins over tile 3's overflow. Only tile 0 logs a
  // runtime event, and no plans event is emitted once the stage fails.
  const auto tables = pack_host_runtimes(tiles, plans, reservations, sizes);
  ASSERT_FALSE(tables);
  EXPECT_EQ(tables.error().message(), "missing relocation for static object 0x59014");
  EXPECT_EQ(log.fields_of("packed segmented host runtime").size(), 1u);
  EXPECT_TRUE(log.fields_of("packed host exchange plans").empty());
}

}  // namespace
