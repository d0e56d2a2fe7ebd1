/*
 * Tests the tile-memory planning functions: allocation ranges, free executable regions made of
 * whole 0x4000-byte elements between the plan end and 0x80000, the base chosen for an executable
 * or data region, and the packing of objects into free gaps. Each planner takes the existing
 * allocations, a tile number shown in its messages, the end of the runtime plan area and extra
 * reserved ranges. It returns a value or an error stating the requested size, the free bytes and
 * the largest gap. Several cases check that rounding an end near 2^32 reports no room instead of
 * wrapping to 0.
 */
#include "tile_memory_regions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qel_compiler/schedule.hpp"

namespace qel_runtime {

// Lets GoogleTest print a failing AddressRange as a hex pair; it is declared in qel_runtime so
// argument-dependent lookup finds it.
void PrintTo(const AddressRange& range, std::ostream* os) {
  *os << std::hex << "(0x" << range.start << ", 0x" << range.end << ")";
}

namespace {

using Ranges = std::vector<AddressRange>;

// The error text of a failed result, or a note that it succeeded.
template <typename T>
std::string failure(const Result<T>& result) {
  // Turning a result into text lets EXPECT_EQ compare error messages directly and shows
  // "succeeded" when a failure was expected.
  return result ? std::string("succeeded") : result.error().message();
}

// An address in hex, or the error text.
std::string outcome(const Result<std::uint32_t>& address) {
  // {:#x} gives lowercase hex with a 0x prefix, matching the expected strings.
  return address ? fmt::format("{:#x}", *address) : address.error().message();
}

// The range is [address, address + size); 0xffffff00 + 0x100 reaches exactly 2^32, and that is
// already reported as overflow.
TEST(AllocationRange, SpansTheAllocationOrReportsOverflow) {
  qel_compiler::Allocation allocation;
  allocation.address = 0xa0000;
  allocation.size = 0x100;
  EXPECT_EQ(allocation_range(allocation), (AddressRange{0xa0000, 0xa0100}));
  allocation.address = 0xffffff00;
  allocation.size = 0x100;
  EXPECT_EQ(failure(allocation_range(allocation)), "allocation address overflow");
}

// The window starts at the plan end, raised to at least 0x58000 and rounded up to a 0x4000
// element, and ends at 0x80000. Each allocation or additional range removes every element it
// touches, and ranges from 0x80000 up are ignored. For example, 0x5a010 rounds to 0x5c000, and
// 0x60100..0x60200 removes 0x60000..0x64000.
TEST(ExecutableRegions, AreTheFreeWholeElementsBelowTheExecutableEnd) {
  struct Case {
    const char* name;
    Ranges allocations;
    std::uint32_t runtime_end;
    Ranges additional;
    Ranges regions;
  };
  const Case cases[] = {
      {"empty plan area", {}, 0x58000, {}, {{0x58000, 0x80000}}},
      {"plan area below its start counts as empty", {}, 0x40000, {}, {{0x58000, 0x80000}}},
      {"plan end rounds up to an element", {}, 0x5a010, {}, {{0x5c000, 0x80000}}},
      {"an allocation costs its whole element",
       {{0x60100, 0x60200}},
       0x58000,
       {},
       {{0x58000, 0x60000}, {0x64000, 0x80000}}},
      {"additional reserved ranges count like allocations",
       {},
       0x58000,
       {{0x68000, 0x6c000}},
       {{0x58000, 0x68000}, {0x6c000, 0x80000}}},
      {"overlapping ranges in any order",
       {{0x64000, 0x66000}, {0x60000, 0x65000}},
       0x58000,
       {},
       {{0x58000, 0x60000}, {0x68000, 0x80000}}},
      {"ranges at or above the limit change nothing",
       {{0x80000, 0x90000}, {0xa0000, 0xe8000}},
       0x58000,
       {},
       {{0x58000, 0x80000}}},
      {"a range across the limit closes the window at its start",
       {{0x7c100, 0x90000}},
       0x58000,
       {},
       {{0x58000, 0x7c000}}},
      // Rounding such an end up to an element would wrap to 0 and free the range.
      {"a range ending near the top of the address space",
       {{0x70000, 0xfffff000}},
       0x58000,
       {},
       {{0x58000, 0x70000}}},
      {"no room at all", {{0x58000, 0x80000}}, 0x58000, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(executable_regions_for_tile(c.allocations, c.runtime_end, c.additional), c.regions);
  }
}

// The size is rounded up to whole 0x4000 elements before the search. So 1 needs 0x4000, and 0x4001
// needs 0x8000, which the first region cannot hold. In the errors, 0x8001 rounds to 49152 against
// regions of 16384 and 32768 bytes, and 0xffffffff is shown as 4294967296 rather than wrapping to
// 0.
TEST(ExecutableRegionBase, TakesTheFirstRegionOfTheElementRoundedSize) {
  struct Case {
    const char* name;
    Ranges allocations;
    std::uint32_t required_size;
    std::string result;  // the base in hex, or the error
  };
  const Case cases[] = {
      // Regions (0x58000, 0x5c000) and (0x60000, 0x80000).
      {"one byte needs a whole element", {{0x5c000, 0x5c010}}, 1, "0x58000"},
      {"one element fits the first region", {{0x5c000, 0x5c010}}, 0x4000, "0x58000"},
      {"a byte more skips to the next region", {{0x5c000, 0x5c010}}, 0x4001, "0x60000"},
      {"size 0 takes the first region", {{0x5c000, 0x5c010}}, 0, "0x58000"},
      {"no region, nothing required",
       {{0x50000, 0x80000}},
       0,
       "no tile 7 tile-memory interval can hold 0 bytes of executable code: 0 executable bytes "
       "free, 0-byte largest gap"},
      // Regions (0x58000, 0x5c000) and (0x60000, 0x68000).
      {"reports the rounded size, the free bytes and the largest gap",
       {{0x5c000, 0x60000}, {0x68000, 0x80000}},
       0x8001,
       "no tile 7 tile-memory interval can hold 49152 bytes of executable code: 49152 "
       "executable bytes free, 32768-byte largest gap"},
      {"a size near 2^32 is reported rounded, not wrapped",
       {},
       0xffffffff,
       "no tile 7 tile-memory interval can hold 4294967296 bytes of executable code: 163840 "
       "executable bytes free, 163840-byte largest gap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Tile 7 is the tile named in the messages; the plan ends at 0x58000 and no extra ranges are
    // reserved.
    const auto base =
        executable_region_base_for_tile(c.allocations, 7, 0x58000, c.required_size, {});
    EXPECT_EQ(outcome(base), c.result);
  }
}

// Gaps are searched upward from the end of the entry area at 0x4c018, skipping the low runtime
// area up to the plan end. The first gap whose aligned start leaves room wins. Aligning 0x4c018 to
// 32 gives 0x4c020 with 0x3fe0 bytes before 0x50000, so 0x3fe1 falls to 0x58000; with the plan end
// at 0x5a004, alignment 8 gives 0x5a008. The range 0x80000..0x88000 is usable here.
TEST(DataRegionBase, TakesTheFirstAlignedGapFromTheBottom) {
  struct Case {
    const char* name;
    Ranges allocations;
    std::uint32_t runtime_end;
    std::uint32_t required_size;
    std::uint32_t alignment;
    std::string result;  // the base in hex, or the error
  };
  const Case cases[] = {
      {"after the entry area, at 4", {}, 0x58000, 0x3fe8, 4, "0x4c018"},
      {"after the entry area, at 8", {}, 0x58000, 0x3fe8, 8, "0x4c018"},
      {"after the entry area, at 32", {}, 0x58000, 0x3fe0, 32, "0x4c020"},
      {"too large for the first gap at 32", {}, 0x58000, 0x3fe1, 32, "0x58000"},
      {"after the plan area", {}, 0x5a004, 0x3fe9, 8, "0x5a008"},
      {"the interleaved range is free here",
       {{0x58000, 0x80000}, {0x88000, 0xe8000}},
       0x58000,
       0x8000,
       8,
       "0x80000"},
      {"alignment 3",
       {},
       0x58000,
       8,
       3,
       "data region size must be nonzero and alignment must be a power of two"},
      {"alignment 0",
       {},
       0x58000,
       8,
       0,
       "data region size must be nonzero and alignment must be a power of two"},
      {"size 0",
       {},
       0x58000,
       0,
       8,
       "data region size must be nonzero and alignment must be a power of two"},
      {"a candidate end beyond 2^32", {}, 0x58000, 0xffffffff, 8, "data region address overflow"},
      // Gaps (0x4c018, 0x50000) of 16360 bytes and (0xe0000, 0xe8000) of 32768.
      {"reports the free bytes and the largest gap",
       {{0x58000, 0xe0000}},
       0x58000,
       0x9000,
       8,
       "no tile-memory interval can hold 36864 bytes of static data on tile 5: 49128 free "
       "bytes, 32768-byte largest gap"},
      // Rounding the end of that allocation up would wrap the cursor back to 0.
      {"an allocation up to the top of the address space",
       {{0x4c000, 0xfffffffc}},
       0x58000,
       8,
       16,
       "no tile-memory interval can hold 8 bytes of static data on tile 5: 0 free bytes, "
       "0-byte largest gap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(data_region_base_for_tile(c.allocations, 5, c.runtime_end, c.required_size,
                                                c.alignment, {})),
              c.result);
  }
}

// Additional ranges are reserved like allocations: one covering 0x4c018..0x4c100 moves the first
// candidate to its end.
TEST(DataRegionBase, CountsAdditionalReservedRanges) {
  const Ranges additional{{0x4c018, 0x4c100}};
  EXPECT_EQ(outcome(data_region_base_for_tile({}, 5, 0x58000, 0x100, 8, additional)), "0x4c100");
}

// Objects are given by their provisional ranges; only their sizes matter to the packing.
TEST(PackObjectsInGaps, PlacesLargestFirstIntoTheBestFittingGap) {
  struct Case {
    const char* name;
    Ranges objects;
    Ranges gaps;
    RelocationMap relocations;
    Ranges occupied;
  };
  // Objects are placed largest first, each at the 8-byte-aligned start of the gap that leaves the
  // least room after it, with ties going to the earlier gap. The gap then begins after the object.
  // In the first case the 0x100-byte object takes 0x4c018 (slack 0x3ee8 against 0x25f00), the
  // 8-byte object follows at 0x4c118, and their ranges merge.
  const Case cases[] = {
      {"least slack wins, and the gap shrinks from the front",
       {{0x2000, 0x2008}, {0x1000, 0x1100}},
       {{0x4c018, 0x50000}, {0x5a000, 0x80000}},
       {{0x1000, 0x4c018}, {0x2000, 0x4c118}},
       {{0x4c018, 0x4c120}}},
      {"objects one after the other at 8-byte alignment merge into one range",
       {{0x1000, 0x1018}, {0x2000, 0x2010}},
       {{0x4c018, 0x50000}},
       {{0x1000, 0x4c018}, {0x2000, 0x4c030}},
       {{0x4c018, 0x4c040}}},
      {"the larger object goes first, whatever the order given",
       {{0x1000, 0x1010}, {0x2000, 0x2100}},
       {{0x60000, 0x60100}, {0x70000, 0x70010}},
       {{0x1000, 0x70000}, {0x2000, 0x60000}},
       {{0x60000, 0x60100}, {0x70000, 0x70010}}},
      {"equal slack: the first gap",
       {{0x1000, 0x1010}},
       {{0x70000, 0x70020}, {0x60000, 0x60020}},
       {{0x1000, 0x70000}},
       {{0x70000, 0x70010}}},
      {"the aligned start counts: a gap too small once aligned is passed over",
       {{0x1000, 0x1010}},
       {{0x60004, 0x60014}, {0x70000, 0x70020}},
       {{0x1000, 0x70000}},
       {{0x70000, 0x70010}}},
      {"an empty object goes where the least room is and occupies nothing",
       {{0x1000, 0x1000}},
       {{0x4c01c, 0x50000}, {0x60004, 0x60010}},
       {{0x1000, 0x60008}},
       {}},
      {"no objects", {}, {{0x4c018, 0x50000}}, {}, {}},
  };
  // An empty object still gets an address: 0x60004 aligns to 0x60008 with 8 bytes left, fewer than
  // at 0x4c020, and it adds no occupied range.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto packed = pack_objects_in_gaps(3, c.objects, c.gaps, "static data");
    ASSERT_TRUE(packed) << packed.error().message();
    EXPECT_EQ(packed->relocations, c.relocations);
    EXPECT_EQ(packed->occupied, c.occupied);
  }
}

TEST(PackObjectsInGaps, FailureReportsTheGapsAsShrunkByEarlierObjects) {
  // The first 0x3000 bytes leave 4072 bytes of the first gap; the second fits neither gap.
  const Ranges objects{{0x1000, 0x4000}, {0x5000, 0x8000}};
  const Ranges gaps{{0x4c018, 0x50000}, {0x60000, 0x61000}};
  // The free total 8168 is the 4072 bytes left in the first gap plus the second gap's 4096, which
  // is also the largest. The label passed in names the object kind in the message.
  EXPECT_EQ(failure(pack_objects_in_gaps(9, objects, gaps, "static data")),
            "no tile-memory gap can hold a 12288-byte static data object on tile 9: 8168 free "
            "bytes, 4096-byte largest gap");
  EXPECT_EQ(failure(pack_objects_in_gaps(9, objects, {}, "static executable")),
            "no tile-memory gap can hold a 12288-byte static executable object on tile 9: 0 free "
            "bytes, 0-byte largest gap");
}

// With the interleaved range allowed, the gap after the plan runs from 0x5a008 to the allocation
// at 0x88000, exactly 188408 bytes. Without it the gap stops at 0x80000 at 155640 bytes, which
// together with the 16360-byte entry gap makes 172000 free.
TEST(PackDataObjects, UsesTheInterleavedRangeOnlyWhenAllowed) {
  // Free: the entry area's tail (16360 bytes) and 0x5a008 up to the next allocation.
  const Ranges allocations{{0x88000, 0xe8000}};
  const Ranges object{{0x100, 0x100 + 0x2dff8}};
  const auto allowed = pack_data_objects_for_tile(allocations, 2, 0x5a004, object, true, {});
  ASSERT_TRUE(allowed) << allowed.error().message();
  EXPECT_EQ(allowed->relocations, (RelocationMap{{0x100, 0x5a008}}));
  EXPECT_EQ(allowed->occupied, (Ranges{{0x5a008, 0x88000}}));

  EXPECT_EQ(failure(pack_data_objects_for_tile(allocations, 2, 0x5a004, object, false, {})),
            "no tile-memory gap can hold a 188408-byte static data object on tile 2: 172000 free "
            "bytes, 155640-byte largest gap");
}

TEST(PackDataObjects, AnAllocationUpToTheTopOfTheAddressSpaceLeavesNoGap) {
  // Rounding its end up to 8 would wrap to 0 and open a gap over the whole memory.
  const Ranges allocations{{0x4c000, 0xfffffffd}};
  // The allocation starts at 0x4c000, so the entry-area gap is gone as well and even 8 bytes find
  // no room.
  EXPECT_EQ(failure(pack_data_objects_for_tile(allocations, 2, 0x58000, Ranges{{0x100, 0x108}},
                                               true, {})),
            "no tile-memory gap can hold a 8-byte static data object on tile 2: 0 free bytes, "
            "0-byte largest gap");
}

TEST(PackDataObjects, GapsStartAlignedAfterEveryReservedRange) {
  // Gaps: (0x4c018, 0x50000), (0x60008, 0x61000) and, after an additional range, (0xe0000,
  // 0xe8000); each object fits one of them exactly.
  const Ranges allocations{{0x58000, 0x60003}, {0x61000, 0x80000}};
  const Ranges additional{{0x88000, 0xe0000}};
  const Ranges objects{{0x10, 0x10 + 0xff8}, {0x20, 0x20 + 0x8000}, {0x30, 0x30 + 0x3fe8}};
  // Interleaved use is off, so 0x80000..0x88000 is no gap; 0x60003 rounds up to 0x60008, and each
  // object fills one gap with no slack.
  const auto packed =
      pack_data_objects_for_tile(allocations, 2, 0x58000, objects, false, additional);
  ASSERT_TRUE(packed) << packed.error().message();
  EXPECT_EQ(packed->relocations,
            (RelocationMap{{0x10, 0x60008}, {0x20, 0xe0000}, {0x30, 0x4c018}}));
}

// The 0x3400-byte object goes first and fits only the region at 0x7c000. That leaves 0xc00 there,
// so the 0xe00-byte object takes the 0x1000-byte available range at 0x7b000. The elements are the
// 0x4000-byte blocks the placed objects touch, 0x78000..0x7c000 and 0x7c000..0x80000, merged into
// one.
TEST(PackExecutableObjects, FillsRegionsThenTheAvailableRangesAndReportsTheirElements) {
  // The program reservation up to 0x7c000 leaves one free region, (0x7c000, 0x80000); its
  // unused tail from 0x7b000 is handed back as available.
  const Ranges reserved{{0x58000, 0x7c000}};
  const Ranges available{{0x7b000, 0x7c000}};
  const Ranges objects{{0x100, 0x100 + 0xe00}, {0x200, 0x200 + 0x3400}};
  const auto packed =
      pack_executable_objects_for_tile({}, 4, 0x58000, objects, reserved, available);
  ASSERT_TRUE(packed) << packed.error().message();
  EXPECT_EQ(packed->relocations, (RelocationMap{{0x100, 0x7b000}, {0x200, 0x7c000}}));
  EXPECT_EQ(packed->occupied, (Ranges{{0x7b000, 0x7be00}, {0x7c000, 0x7f400}}));
  // Two touching elements merge.
  EXPECT_EQ(packed->elements, (Ranges{{0x78000, 0x80000}}));

  // With the whole window reserved and nothing available, no gap exists, and the error reports 0
  // free bytes.
  EXPECT_EQ(failure(pack_executable_objects_for_tile({}, 4, 0x58000, Ranges{{0x100, 0x4100}},
                                                     Ranges{{0x58000, 0x80000}}, {})),
            "no tile-memory gap can hold a 16384-byte static executable object on tile 4: 0 free "
            "bytes, 0-byte largest gap");
}

}  // namespace
}  // namespace qel_runtime
