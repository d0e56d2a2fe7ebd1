// Package validation: one row per failure message, the boundary cases that must pass, and the
// order of the checks (the first failure wins).
#include <gtest/gtest.h>

#include "qel_package/application.hpp"
#include "test_support.hpp"

namespace qel_package {
namespace {

// One change to the valid fixture, and the message validation must then give.
struct Case {
  const char* name;
  void (*change)(Application&);
  const char* expected;  // nullptr: still valid
};

// Each case starts from a fresh valid package, so only its own change can make it fail.
void run(const Case& c) {
  SCOPED_TRACE(c.name);
  Application app = testing::valid_package();
  c.change(app);
  // The copy taken before validate lets the next check catch any change validation makes,
  // including sorting segments by address in place.
  const Application before = app;
  const auto result = app.validate();
  EXPECT_EQ(app, before) << "validation changed the package";
  if (c.expected == nullptr) {
    // The streamed message is only evaluated when the expectation fails, so error() is read only
    // when there is an error.
    EXPECT_TRUE(result.has_value()) << result.error().message();
  } else {
    // The error must match exactly, so the right message coming from the wrong check still fails.
    EXPECT_EQ(result, std::unexpected(PackageError::invalid(c.expected)));
  }
}

// Tile 7's code segment: 0x4c000..0x4c100, backed by the 8-byte blob with file_size 8.
Segment& first_segment(Application& a) { return a.tiles[0].segments[0]; }

TEST(ValidateTest, FixtureIsValid) { EXPECT_TRUE(testing::valid_package().validate()); }

TEST(ValidateTest, EachCheckReportsItsMessage) {
  // The blob cases work on tile 9's segment: only blobs 0 and 1 exist, blob_offset 5 plus
  // file_size 4 reaches 9 bytes of an 8-byte blob, and UINT64_MAX - 1 + 4 wraps.
  const Case cases[] = {
      {"no tiles", [](Application& a) { a.tiles.clear(); }, "application has no tiles"},
      {"unaligned config write", [](Application& a) { a.device_config_writes[1].offset = 0x102; },
       "unaligned or duplicate device configuration write"},
      {"duplicate config write", [](Application& a) { a.device_config_writes[1].offset = 0x100; },
       "unaligned or duplicate device configuration write"},
      {"duplicate physical tile", [](Application& a) { a.tiles[1].physical_tile = 7; },
       "duplicate physical tile 7"},
      {"segment address overflow",
       [](Application& a) {
         // 0xffffff00 + 0x100 is 2^32, which wraps to 0 in 32 bits.
         first_segment(a).address = 0xffffff00;
         first_segment(a).memory_size = 0x100;
       },
       "segment address overflow"},
      {"segment below tile memory", [](Application& a) { first_segment(a).address = 0x4bff0; },
       "invalid segment on tile 7"},
      {"segment ends past tile memory",
       [](Application& a) {
         // 0xe7f00 + 0x101 ends at 0xe8001, one byte past 0xe8000, where these cases put the end
         // of tile memory.
         first_segment(a).address = 0xe7f00;
         first_segment(a).memory_size = 0x101;
       },
       "invalid segment on tile 7"},
      {"file size above memory size", [](Application& a) { first_segment(a).memory_size = 4; },
       "invalid segment on tile 7"},
      {"blob index out of range", [](Application& a) { a.tiles[1].segments[0].blob = 2; },
       "invalid segment on tile 9"},
      {"segment reads past its blob",
       [](Application& a) { a.tiles[1].segments[0].blob_offset = 5; }, "invalid segment on tile 9"},
      {"blob offset overflows",
       [](Application& a) { a.tiles[1].segments[0].blob_offset = UINT64_MAX - 1; },
       "invalid segment on tile 9"},
      {"segments overlap by 16 bytes",
       [](Application& a) {
         // Segment 0 covers 0x4c000..0x4c100 and the moved segment covers 0x4c0f0..0x4c130; ranges
         // in the message are end-exclusive, and file_size 64 still fits the new memory_size 0x40.
         a.tiles[0].segments[1].address = 0x4c0f0;
         a.tiles[0].segments[1].memory_size = 0x40;
       },
       "overlapping segments on tile 7: 0x4c000..0x4c100 and 0x4c0f0..0x4c130"},
      {"empty binding name", [](Application& a) { a.weights[0].name.clear(); },
       "empty or duplicate binding "},
      {"input and output share a name", [](Application& a) { a.outputs[0].name = "x"; },
       "empty or duplicate binding x"},
      {"slice of 2^32 bytes", [](Application& a) { a.weights[0].slices[1].size = 1ull << 32; },
       "binding w slice is too large"},
      {"slice address overflow",
       [](Application& a) {
         // 0xfffffff0 + 0x10 wraps to 0 in 32 bits.
         a.weights[0].slices[1].tile_address = 0xfffffff0;
         a.weights[0].slices[1].size = 0x10;
       },
       "binding address overflow"},
      {"slice on an unknown tile", [](Application& a) { a.inputs[0].slices[0].tile = 8; },
       "binding x references invalid tile memory"},
      {"slice below tile memory",
       [](Application& a) { a.inputs[0].slices[0].tile_address = 0x1000; },
       "binding x references invalid tile memory"},
      {"slice ends past tile memory",
       [](Application& a) { a.inputs[0].slices[0].tile_address = 0xe7ff0; },
       "binding x references invalid tile memory"},
      {"two pages with one index", [](Application& a) { a.host_exchange.pages[1].index = 0; },
       "invalid host page table"},
      {"attach order names a missing page",
       [](Application& a) { a.host_exchange.attach_order.push_back(5); },
       "invalid host page table"},
      {"command page missing", [](Application& a) { a.host_exchange.command_page = 5; },
       "invalid host startup protocol"},
      {"command word past its page", [](Application& a) { a.host_exchange.command_offset = 4093; },
       "invalid host startup protocol"},
      {"command offset overflows",
       [](Application& a) { a.host_exchange.command_offset = UINT64_MAX - 2; },
       "invalid host startup protocol"},
      {"call without invocations", [](Application& a) { a.host_exchange.calls[1].invocations = 0; },
       "host call graph has no invocations"},
      {"call input on a missing page",
       [](Application& a) { a.host_exchange.calls[0].inputs[0].page = 2; },
       "host call initialize references missing page"},
      {"call output past its page",
       [](Application& a) { a.host_exchange.calls[1].outputs[0].page_offset = 4096 - 31; },
       "host call graph exceeds page bounds"},
      {"call slice end overflows",
       [](Application& a) { a.host_exchange.calls[1].outputs[0].page_offset = UINT64_MAX; },
       "host call graph exceeds page bounds"},
  };
  // Host-exchange numbers: pages are 4096 bytes and the command word takes 4, so command_offset
  // 4093 ends at 4097 while 4092 still fits, and a 32-byte output slice at 4065 ends at 4097.
  for (const Case& c : cases) run(c);
}

// Cases at the edge of each rule that must still pass; ranges are end-exclusive, so touching at an
// end is allowed.
TEST(ValidateTest, BoundaryCasesPass) {
  const Case cases[] = {
      {"segment ends exactly at tile memory end",
       [](Application& a) {
         // 0xe7f00 + 0x100 ends exactly at 0xe8000.
         first_segment(a).address = 0xe7f00;
         first_segment(a).memory_size = 0x100;
       },
       nullptr},
      {"empty segment inside another segment",
       [](Application& a) {
         // A zero-length segment inside another one does not count as an overlap.
         a.tiles[0].segments.push_back(Segment{.address = 0x4c080, .memory_size = 0, .blob = 0});
       },
       nullptr},
      {"segments that only touch", [](Application& a) { a.tiles[0].segments[1].address = 0x4c100; },
       nullptr},
      {"slice of size 0 at tile memory end",
       [](Application& a) {
         // An empty slice may start at the very end of tile memory.
         a.inputs[0].slices[0].tile_address = 0xe8000;
         a.inputs[0].slices[0].size = 0;
       },
       nullptr},
      {"pages without calls and a missing command page",
       [](Application& a) {
         // With no calls, the command page is not checked, so page 42 does not fail the start-up
         // check.
         a.host_exchange.calls.clear();
         a.host_exchange.command_page = 42;
       },
       nullptr},
      {"command word in the last four bytes",
       [](Application& a) { a.host_exchange.command_offset = 4092; }, nullptr},
      {"call output ending exactly at its page end",
       [](Application& a) { a.host_exchange.calls[1].outputs[0].page_offset = 4096 - 32; },
       nullptr},
      {"attach order repeats and omits pages",
       [](Application& a) {
         // Each attach-order entry must name an existing page, but repeats and omissions pass.
         a.host_exchange.attach_order = {1, 1};
       },
       nullptr},
      {"unchecked fields",
       [](Application& a) {
         // Entry points, a tile's entry point, a binding's dtype and a repeated slice are not
         // checked: an empty name, zeros, an empty dtype and a duplicate slice all pass.
         a.entry_points.push_back(EntryPoint{"", 0, 0});
         a.tiles[0].entry_point = 0;
         a.inputs[0].dtype = "";
         a.inputs[0].slices.push_back(a.inputs[0].slices[0]);
       },
       nullptr},
  };
  for (const Case& c : cases) run(c);
}

// A segment with no memory size is still checked for file_size against memory_size, for its place
// in tile memory and for its blob index.
TEST(ValidateTest, EmptySegmentStillHasToFitItsTileAndBlob) {
  const Case cases[] = {
      {"empty segment with file bytes",
       [](Application& a) {
         a.tiles[0].segments.push_back(
             Segment{.address = 0x4c080, .memory_size = 0, .blob = 0, .file_size = 1});
       },
       "invalid segment on tile 7"},
      {"empty segment outside tile memory",
       [](Application& a) {
         a.tiles[0].segments.push_back(Segment{.address = 0x1000, .memory_size = 0, .blob = 0});
       },
       "invalid segment on tile 7"},
      {"empty segment on a missing blob",
       [](Application& a) {
         a.tiles[0].segments.push_back(Segment{.address = 0x4c080, .memory_size = 0, .blob = 9});
       },
       "invalid segment on tile 7"},
  };
  for (const Case& c : cases) run(c);
}

// Each case breaks two checks and expects the message of the one that runs first; together they
// fix the order: tiles present, config writes, then for each tile its segments and then overlaps,
// inputs, outputs, weights, page table, start-up protocol, and finally each call's inputs then
// outputs.
TEST(ValidateTest, FirstFailingCheckWins) {
  const Case cases[] = {
      {"no tiles before config writes",
       [](Application& a) {
         a.tiles.clear();
         a.device_config_writes[0].offset = 3;
       },
       "application has no tiles"},
      {"config writes before tiles",
       [](Application& a) {
         a.device_config_writes[0].offset = 3;
         a.tiles[1].physical_tile = 7;
       },
       "unaligned or duplicate device configuration write"},
      {"earlier tile's segments before a later duplicate tile",
       [](Application& a) {
         // Tiles are checked one at a time, so tile 7's bad segment is reported before tile 9's
         // duplicate number is reached.
         first_segment(a).memory_size = 4;
         a.tiles[1].physical_tile = 7;
       },
       "invalid segment on tile 7"},
      {"segment checks before the overlap check",
       [](Application& a) {
         a.tiles[0].segments[1].address = 0x4c0f0;
         // The added segment names a missing blob and also overlaps segment 0, yet the segment
         // message wins.
         a.tiles[0].segments.push_back(Segment{.address = 0x4c000, .memory_size = 1, .blob = 5});
       },
       "invalid segment on tile 7"},
      {"first overlapping pair by address, not list order",
       [](Application& a) {
         // Both added segments overlap: the one at 0x60010 lies inside segment 1 and comes first
         // in the list, but the pair reported is the lowest by address, segment 0 with
         // 0x4c0f0..0x4c110.
         a.tiles[0].segments.push_back(Segment{.address = 0x60010, .memory_size = 0x10, .blob = 0});
         a.tiles[0].segments.push_back(Segment{.address = 0x4c0f0, .memory_size = 0x20, .blob = 0});
       },
       "overlapping segments on tile 7: 0x4c000..0x4c100 and 0x4c0f0..0x4c110"},
      {"tiles before bindings",
       [](Application& a) {
         a.tiles[1].segments[0].blob = 9;
         a.inputs[0].name.clear();
       },
       "invalid segment on tile 9"},
      {"inputs before outputs",
       [](Application& a) {
         // The output's slice names tile 1, which does not exist, but the input's 2^40-byte slice
         // is reported because inputs are checked first.
         a.outputs[0].slices[0].tile = 1;
         a.inputs[0].slices[0].size = 1ull << 40;
       },
       "binding x slice is too large"},
      {"name before the binding's slices",
       [](Application& a) {
         // The clash with input x is found before the weight's slice on tile 1 is looked at.
         a.weights[0].name = "x";
         a.weights[0].slices[0].tile = 1;
       },
       "empty or duplicate binding x"},
      {"bindings before the page table",
       [](Application& a) {
         a.weights[0].slices[0].tile = 1;
         a.host_exchange.pages[1].index = 0;
       },
       "binding w references invalid tile memory"},
      {"page table before the start-up protocol",
       [](Application& a) {
         a.host_exchange.attach_order.push_back(3);
         a.host_exchange.command_page = 3;
       },
       "invalid host page table"},
      {"start-up protocol before the calls",
       [](Application& a) {
         a.host_exchange.command_page = 3;
         a.host_exchange.calls[0].invocations = 0;
       },
       "invalid host startup protocol"},
      {"calls in order, inputs before outputs",
       [](Application& a) {
         // The output names missing page 9 and the 5000-byte input overruns a 4096-byte page; the
         // input is reached first.
         a.host_exchange.calls[1].outputs[0].page = 9;
         a.host_exchange.calls[1].inputs[0].size = 5000;
       },
       "host call graph exceeds page bounds"},
  };
  for (const Case& c : cases) run(c);
}

}  // namespace
}  // namespace qel_package
