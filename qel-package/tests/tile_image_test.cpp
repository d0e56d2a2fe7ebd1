// Rebuilding one tile's memory: segment contents over zeros from the lowest segment address to
// the highest segment end, and refusals that keep an unvalidated package from copying out of
// range.
#include <gtest/gtest.h>

#include <numeric>

#include "qel_package/application.hpp"
#include "qel_support_testing/captured_log.hpp"
#include "test_support.hpp"

namespace qel_package {
namespace {

// Returns n bytes counting up from first; with n = 0x20 and first = 1 the blob reads 1, 2, ...,
// 0x20, so each copied byte shows which blob offset it came from.
std::vector<std::uint8_t> iota_bytes(std::size_t n, std::uint8_t first) {
  std::vector<std::uint8_t> out(n);
  std::iota(out.begin(), out.end(), first);
  return out;
}

// One tile 3 whose segments are given; blob 0 holds 0x20 bytes 1, 2, 3, ...
Application tile_with(std::vector<Segment> segments) {
  Application app;
  app.add_blob(iota_bytes(0x20, 1));
  // Only the physical tile and the segments are set; the other TileImage fields keep their
  // defaults.
  app.tiles.push_back(TileImage{.physical_tile = 3, .segments = std::move(segments)});
  return app;
}

// The image is memory_size long: 0x10 file bytes (1 to 16) and then 0xf0 zeros.
TEST(TileImageTest, FileBytesThenZerosUpToMemorySize) {
  const Application app = tile_with({Segment{
      .address = 0x4c000, .memory_size = 0x100, .blob = 0, .blob_offset = 0, .file_size = 0x10}});
  // Passing validate first shows the segments are acceptable, so any failure here belongs to
  // tile_image.
  ASSERT_TRUE(app.validate());
  const auto image = app.tile_image(3);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->size(), 0x100u);
  std::vector<std::uint8_t> expected(0x100, 0);
  std::iota(expected.begin(), expected.begin() + 0x10, 1);
  EXPECT_EQ(*image, expected);
}

TEST(TileImageTest, GapsStayZeroAndSizeFollowsHighestEnd) {
  // Listed out of address order: the image size follows the highest end, not the last segment.
  const Application app = tile_with({
      Segment{
          .address = 0x4c100, .memory_size = 0x20, .blob = 0, .blob_offset = 0x10, .file_size = 4},
      Segment{.address = 0x4c000, .memory_size = 0x8, .blob = 0, .blob_offset = 0, .file_size = 8},
      Segment{.address = 0x4c080, .memory_size = 0x4, .blob = 0, .blob_offset = 2, .file_size = 2},
  });
  ASSERT_TRUE(app.validate());
  const auto image = app.tile_image(3);
  ASSERT_TRUE(image);
  // The base is the lowest address, 0x4c000, and the highest end is 0x4c100 + 0x20 = 0x4c120,
  // giving 0x120 bytes.
  std::vector<std::uint8_t> expected(0x120, 0);
  for (std::size_t i = 0; i < 8; ++i) expected[i] = static_cast<std::uint8_t>(1 + i);
  // The segment at 0x4c080 takes blob offsets 2 and 3, which hold 3 and 4.
  expected[0x80] = 3;
  expected[0x81] = 4;
  // Blob offsets 0x10 to 0x13 hold 0x11 to 0x14; bytes 0x104 to 0x11f stay zero up to that
  // segment's memory_size.
  for (std::size_t i = 0; i < 4; ++i) expected[0x100 + i] = static_cast<std::uint8_t>(0x11 + i);
  EXPECT_EQ(*image, expected);
}

TEST(TileImageTest, EmptySegmentBelowTheOthersLowersTheBase) {
  const Application app = tile_with({
      Segment{.address = 0x4c010, .memory_size = 4, .blob = 0, .blob_offset = 0, .file_size = 4},
      Segment{.address = 0x4c000, .memory_size = 0, .blob = 0},
  });
  ASSERT_TRUE(app.validate());
  const auto image = app.tile_image(3);
  ASSERT_TRUE(image);
  // The empty segment at 0x4c000 sets the base, so 0x10 zeros come before the four file bytes at
  // 0x4c010: 20 bytes in all.
  const std::vector<std::uint8_t> expected{0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                           0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
  EXPECT_EQ(*image, expected);
}

TEST(TileImageTest, PicksTheRequestedTileAndLogsTheImage) {
  Application app = testing::valid_package();
  qel_support_testing::CapturedLog events("qel_package=trace");
  const auto image = app.tile_image(9);
  ASSERT_TRUE(image);
  // Tile 9's one segment copies blob offsets 4 to 7 of the 8-byte code blob (5, 6, 7, 8) and pads
  // with zeros to its memory size of 0x10.
  EXPECT_EQ(*image, (std::vector<std::uint8_t>{5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // One trace event per call, carrying the tile, the base in hex and the image length.
  const auto traced = events.fields_of("reconstructing tile image");
  ASSERT_EQ(traced.size(), 1u);
  EXPECT_EQ(traced[0]["physical_tile"], 9);
  EXPECT_EQ(traced[0]["load_base"], "0x4c000");
  EXPECT_EQ(traced[0]["image_bytes"], 16);
}

TEST(TileImageTest, RefusesWhatItCannotBuild) {
  struct Case {
    const char* name;
    Application app;
    std::uint32_t tile;
    const char* expected;
  };
  const Segment good{.address = 0x4c000, .memory_size = 0x10, .blob = 0, .file_size = 0x10};
  // Builds a tile whose first segment is the unchanged good one and whose second is a copy with
  // one change, so only that change decides the outcome.
  auto with = [&](void (*change)(Segment&)) {
    Segment s = good;
    change(s);
    return tile_with({good, s});
  };
  // blob_offset 0x11 plus 0x10 file bytes reaches 0x21, one past the 0x20-byte blob; 0xfffff000 +
  // 0x10 stays within 32 bits but lies beyond tile memory, while 0xfffffff8 + 0x10 wraps past 2^32
  // and gets the overflow message.
  const Case cases[] = {
      {"unknown tile", tile_with({good}), 4, "unknown tile 4"},
      {"no segments", tile_with({}), 3, "tile has no loadable segments"},
      // Packages that skipped validation: each of these would copy out of range.
      {"blob index out of range", with([](Segment& s) { s.blob = 1; }), 3,
       "invalid segment on tile 3"},
      {"read past the blob", with([](Segment& s) { s.blob_offset = 0x11; }), 3,
       "invalid segment on tile 3"},
      {"blob offset wraps", with([](Segment& s) { s.blob_offset = UINT64_MAX - 7; }), 3,
       "invalid segment on tile 3"},
      {"file size above memory size", with([](Segment& s) { s.memory_size = 4; }), 3,
       "invalid segment on tile 3"},
      {"image beyond tile memory", with([](Segment& s) {
         s.address = 0xfffff000;
         s.memory_size = 0x10;
       }),
       3, "invalid segment on tile 3"},
      {"segment end wraps", with([](Segment& s) {
         s.address = 0xfffffff8;
         s.memory_size = 0x10;
       }),
       3, "segment address overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The error must match exactly, both its kind and its message.
    EXPECT_EQ(c.app.tile_image(c.tile), std::unexpected(PackageError::invalid(c.expected)));
  }
}

}  // namespace
}  // namespace qel_package
