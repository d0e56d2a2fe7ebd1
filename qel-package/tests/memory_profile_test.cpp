// The memory profile file: round trip, stored positions, the schema tool, and a failing output.
#include "qel_package/memory_profile.hpp"

#include <gtest/gtest.h>

#include "qel_package/schema/memory_profile.capnp.h"
#include "test_support.hpp"

namespace qel_package::memory_profile {
namespace {

using testing::FileMessage;
using testing::TempPath;

// Builds the string from the reader's begin and end rather than from a C string, so NUL bytes
// inside the text survive the copy.
std::string text(capnp::Text::Reader t) { return {t.begin(), t.end()}; }

// Rebuilds the records from the stored message so a whole profile can be compared with one
// equality. Tile numbers are stored wider than 16 bits, so each one is checked to fit before it is
// narrowed.
MemoryProfile read_profile(schema::MemoryProfile::Reader root) {
  MemoryProfile profile{root.getMemoryBase(), root.getMemorySize(), {}};
  for (auto t : root.getTiles()) {
    TileMemory& tile = profile.tiles.emplace_back();
    EXPECT_LE(t.getLogicalTile(), UINT16_MAX);
    EXPECT_LE(t.getPhysicalTile(), UINT16_MAX);
    tile.logical_tile = static_cast<std::uint16_t>(t.getLogicalTile());
    tile.physical_tile = static_cast<std::uint16_t>(t.getPhysicalTile());
    for (auto r : t.getRegions()) {
      // A region without a tensor must still store zero in the tensor field.
      if (!r.getHasTensor()) {
        EXPECT_EQ(r.getTensor(), 0u);
      }
      tile.regions.push_back(MemoryRegion{
          r.getAddress(), r.getSize(), text(r.getCategory()), text(r.getName()),
          r.getHasTensor() ? std::optional<std::uint64_t>(r.getTensor()) : std::nullopt,
          r.getLiveFrom(), r.getLiveUntil()});
    }
  }
  return profile;
}

// Covers a present tensor 0, an absent tensor, a tensor with a live range, the kForever end, and a
// second tile with no regions.
MemoryProfile sample_profile() {
  return MemoryProfile{
      .memory_base = 0x4c000,
      .memory_size = 0x9c000,
      .tiles = {TileMemory{1471,
                           63,
                           {MemoryRegion{0x60000, 0x400, "home", "x[0,0]", 0, 0, kForever},
                            MemoryRegion{0x50000, 0x100, "exchange_staging", "staging",
                                         std::nullopt, 3, 4},
                            MemoryRegion{0x61000, 0x80, "home_alias", "y", 12, 2, 9}}},
                TileMemory{0, 4, {}}}};
}

TEST(MemoryProfileTest, ReadsBackIntoEqualRecords) {
  const MemoryProfile profile = sample_profile();
  TempPath file("memory-profile");
  ASSERT_TRUE(profile.write(testing::create(file)));
  FileMessage message(file.path());
  const auto root = message.root<schema::MemoryProfile>();
  // The root also carries a schema version, fixed at 1, which the records themselves do not hold.
  EXPECT_EQ(root.getSchemaVersion(), 1u);
  EXPECT_EQ(read_profile(root), profile);
}

TEST(MemoryProfileTest, TextsKeepEmbeddedNulBytes) {
  using namespace std::string_literals;
  MemoryProfile profile = sample_profile();
  profile.tiles[0].regions[0].category = "ho\0me"s;
  profile.tiles[0].regions[0].name = "x\0[0,0]"s;
  TempPath file("memory-profile");
  ASSERT_TRUE(profile.write(testing::create(file)));
  FileMessage message(file.path());
  EXPECT_EQ(read_profile(message.root<schema::MemoryProfile>()), profile);
}

// Checks data-section offsets directly. The logical tile is in bytes 0 to 3 and the physical tile
// in bytes 4 to 7. For each region, the has-tensor flag is bit 0 of byte 8, the tensor sits at 16
// and live-until at 32.
TEST(MemoryProfileTest, StoredPositions) {
  TempPath file("memory-profile");
  ASSERT_TRUE(sample_profile().write(testing::create(file)));
  FileMessage message(file.path());
  const auto tile = message.root<schema::MemoryProfile>().getTiles()[0];
  const auto tile_data = testing::data_section(tile);
  EXPECT_EQ(testing::le_at(tile_data, 0, 4), 1471u);
  EXPECT_EQ(testing::le_at(tile_data, 4, 4), 63u);

  struct Expect {
    bool has_tensor;
    std::uint64_t tensor;
    std::uint64_t live_until;
  };
  // Tensor 0 is present; an absent tensor stores 0 with the flag clear.
  const Expect expected[] = {{true, 0, UINT64_MAX}, {false, 0, 4}, {true, 12, 9}};
  for (unsigned i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const auto data = testing::data_section(tile.getRegions()[i]);
    EXPECT_EQ(data.at(8) & 1, expected[i].has_tensor ? 1 : 0);
    EXPECT_EQ(testing::le_at(data, 16, 8), expected[i].tensor);
    // The first region shows that kForever is stored as the all-ones 64-bit value.
    EXPECT_EQ(testing::le_at(data, 32, 8), expected[i].live_until);
  }
}

TEST(MemoryProfileTest, ProfileWithoutTiles) {
  TempPath file("memory-profile");
  // The extra parentheses keep the commas of the braced initialiser from splitting the macro's
  // arguments.
  ASSERT_TRUE((MemoryProfile{0x4c000, 0x9c000, {}}.write(testing::create(file))));
  FileMessage message(file.path());
  const auto root = message.root<schema::MemoryProfile>();
  EXPECT_EQ(root.getSchemaVersion(), 1u);
  EXPECT_EQ(root.getMemoryBase(), 0x4c000u);
  EXPECT_EQ(root.getMemorySize(), 0x9c000u);
  EXPECT_EQ(root.getTiles().size(), 0u);
}

TEST(MemoryProfileTest, DecodesWithTheSchemaTool) {
  TempPath file("memory-profile");
  ASSERT_TRUE(sample_profile().write(testing::create(file)));
  // The schema tool reads the file against the schema file rather than through this library's
  // reader. liveUntil 18446744073709551615 is kForever written in decimal.
  const auto decoded = testing::capnp_decode("memory_profile.capnp", "MemoryProfile", file.path());
  ASSERT_EQ(decoded.status, 0) << decoded.text;
  for (const char* expected : {"schemaVersion = 1", "logicalTile = 1471", "physicalTile = 63",
                               "category = \"exchange_staging\"", "hasTensor = false",
                               "liveUntil = 18446744073709551615"}) {
    EXPECT_NE(decoded.text.find(expected), std::string::npos) << expected << "\n" << decoded.text;
  }
}

TEST(MemoryProfileTest, FullDeviceIsACapnpError) {
  // /dev/full opens fine, but every write to it fails for lack of space. The failure surfaces as a
  // Capnp error because it comes out of the message writer, not out of the open.
  auto output = OutputFile::create("/dev/full");
  ASSERT_TRUE(output);
  const auto written = sample_profile().write(std::move(*output));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), PackageError::Kind::Capnp);
}

}  // namespace
}  // namespace qel_package::memory_profile
