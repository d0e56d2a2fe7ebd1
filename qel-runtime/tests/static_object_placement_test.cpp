#include "qel_runtime/static_object_placement.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "qel_support_testing/captured_log.hpp"

namespace {

using namespace qel_runtime;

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
  const auto reservations = reserve_code_for_tiles(tiles, sizes, images);
  ASSERT_TRUE(reservations) << reservations.error().message();
  EXPECT_EQ(reservations->programs,
            (std::vector<AddressRange>{{0x58000, 0x5c000}, {0x5c000, 0x60000}}));
  EXPECT_EQ(reservations->supports,
            (std::vector<AddressRange>{{0x5c000, 0x60000}, {0x60000, 0x68000}}));

  const auto huge = reserve_support_image(tile(0x58000), {0x58000, 0x5c000}, 1ull << 32);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "out of range integral type conversion attempted");
}

// A host plan area after plans that end at 0x59000: the idle program, one host phase program,
// a packet and a run table, ending at 0x5a004.
struct HostArea {
  AddressRange code[2] = {{0x59000, 0x5900c}, {0x59010, 0x59040}};
  AddressRange data[2] = {{0x59040, 0x59f00}, {0x59f00, 0x5a004}};
  HostRuntimeObjects objects() const {
    return {.executable_objects = code, .data_objects = data, .end = 0x5a004};
  }
};

bool inside(AddressRange inner, AddressRange outer) {
  return outer.start <= inner.start && inner.end <= outer.end;
}

TEST(HostRuntimePacking, EveryObjectRelocatedAndTheSyncAreaIsTheCompletionWord) {
  const HostArea area;
  const AddressRange program{0x5c000, 0x60000};
  const AddressRange support{0x60000, 0x64000};
  const auto placed = pack_host_runtime(tile(0x59000), area.objects(), program, support, 0x100);
  ASSERT_TRUE(placed) << placed.error().message();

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
  EXPECT_TRUE(std::ranges::is_sorted(placed->ranges));
  EXPECT_EQ(placed->start, placed->ranges.front().start);
  EXPECT_EQ(placed->end, std::ranges::max(placed->ranges, {}, &AddressRange::end).end);
  for (const auto& range : placed->ranges) {
    EXPECT_FALSE(range.start < support.end && support.start < range.end);
  }
}

// Without host transfers the host plans end where their idle program starts, so the sync
// area's provisional start is the idle program's: the area must still get its own place.
TEST(HostRuntimePacking, WithoutHostTransfersTheCompletionWordIsNotPlacedOnTheIdleProgram) {
  const AddressRange idle[] = {{0x58040, 0x5804c}};
  const auto placed = pack_host_runtime(tile(0x58040), {.executable_objects = idle, .end = 0x58040},
                                        {0x5c000, 0x60000}, {0x60000, 0x64000}, 0x40);
  ASSERT_TRUE(placed) << placed.error().message();
  EXPECT_EQ(placed->worker_sync_object.start, idle[0].start);

  ASSERT_EQ(placed->ranges.size(), 2u);
  const auto sync_range = std::ranges::find(placed->ranges, 0x6e0u, &AddressRange::length);
  const auto code_range = std::ranges::find(placed->ranges, 12u, &AddressRange::length);
  ASSERT_NE(sync_range, placed->ranges.end());
  ASSERT_NE(code_range, placed->ranges.end());
  EXPECT_EQ(placed->completion, sync_range->start);
  EXPECT_FALSE(code_range->start < sync_range->end && sync_range->start < code_range->end);
}

TEST(HostRuntimePacking, AnAddressThatStartsNoObjectHasNoRelocation) {
  const HostArea area;
  const auto placed =
      pack_host_runtime(tile(0x59000), area.objects(), {0x5c000, 0x60000}, {0x60000, 0x64000}, 4);
  ASSERT_TRUE(placed) << placed.error().message();
  const auto missing = relocate(placed->relocations, 0x5a010);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing relocation for static object 0x5a010");
}

TEST(HostRuntimePacking, OverflowsAreRefused) {
  const auto sync = pack_host_runtime(tile(0x58000), {.end = 0xfffffc00}, {0x58000, 0x5c000},
                                      {0x5c000, 0x60000}, 4);
  ASSERT_FALSE(sync);
  EXPECT_EQ(sync.error().message(), "static host runtime address overflow");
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
  log_packed_host_runtime(placement, 0x5c100, std::nullopt, 0x59f00);
  HostRuntimePlacement other = placement;
  other.end = 0x5a100;
  const HostRuntimePlacement both[] = {placement, other};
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

}  // namespace
