#include "qel_runtime/profile_layout.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qel_support/bytes.hpp"
#include "qel_support_testing/files.hpp"
#include "qel_support_testing/temp_dir.hpp"

namespace qel_runtime {
namespace {

using qel_package::ProfileStep;

std::vector<ProfileStep> steps(std::size_t count) {
  std::vector<ProfileStep> out(count);
  for (std::size_t k = 0; k < count; ++k) {
    out[k].local_index = static_cast<std::uint32_t>(k);
    out[k].operation = "step " + std::to_string(k);
  }
  return out;
}

// A host result of `prefix` bytes of other outputs, then the little-endian words.
std::vector<std::uint8_t> host_result(std::size_t prefix, const std::vector<std::uint32_t>& words) {
  std::vector<std::uint8_t> out(prefix, 0xee);
  for (const std::uint32_t word : words) qel_support::append_le(out, word);
  return out;
}

// Two tiles after 12 bytes of other outputs: one of 5 steps with boundary samples (24 bytes,
// 6 words) and one aggregate tile (8 bytes) right after it.
ProfileLayout two_tiles() {
  return {
      .output_offset = 12,
      .tiles = {
          {.physical_tile = 65, .file_offset = 0, .steps = steps(5), .boundary_samples = true},
          {.physical_tile = 3, .file_offset = 24, .steps = steps(1), .boundary_samples = false}}};
}

TEST(ProfileLayoutDecode, PairsStepsWithTheirWords) {
  // Tile 65's words 100..105; the aggregate tile's start and end, the second wrapped past zero.
  const auto output =
      host_result(12, {100, 110, 125, 125, 0xfffffff0, 0x10, 0xfffffffe, 0x00000005});
  const auto report = two_tiles().decode(output, 1'500'000'000);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->clock_hz, 1'500'000'000u);
  ASSERT_EQ(report->tiles.size(), 2u);

  const auto& boundary = report->tiles[0];
  EXPECT_EQ(boundary.physical_tile, 65u);
  ASSERT_EQ(boundary.samples.size(), 5u);
  const std::uint32_t words[] = {100, 110, 125, 125, 0xfffffff0, 0x10};
  for (std::size_t k = 0; k < 5; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(boundary.samples[k].step, steps(5)[k]);
    EXPECT_EQ(boundary.samples[k].start_cycle, words[k]);
    EXPECT_EQ(boundary.samples[k].end_cycle, words[k + 1]);
  }

  const auto& aggregate = report->tiles[1];
  EXPECT_EQ(aggregate.physical_tile, 3u);
  ASSERT_EQ(aggregate.samples.size(), 1u);
  EXPECT_EQ(aggregate.samples[0].start_cycle, 0xfffffffeu);
  EXPECT_EQ(aggregate.samples[0].end_cycle, 5u);

  // The layout is only read: a second decode gives the same report.
  EXPECT_EQ(two_tiles().decode(output, 1'500'000'000), report);
}

// What the end-to-end program writes: the samples read in place, never held as a report, must
// give the file that the decoded report gives, byte for byte.
TEST(ProfileLayoutDecode, SamplesReadInPlaceWriteTheDecodedReportsFile) {
  const auto output =
      host_result(12, {100, 110, 125, 125, 0xfffffff0, 0x10, 0xfffffffe, 0x00000005});
  ProfileLayout layout = two_tiles();
  layout.tiles[0].steps[2].metadata = {{"active", "true"}, {"send_count", "3"}};
  layout.tiles[0].steps[2].kernel = "gemm";
  const auto report = layout.decode(output, 1'500'000'000);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  const auto samples = layout.samples(output, 1'500'000'000);
  ASSERT_TRUE(samples.has_value()) << samples.error().message();
  EXPECT_EQ(samples->clock_hz(), 1'500'000'000u);
  ASSERT_EQ(samples->tile_count(), 2u);
  EXPECT_EQ(samples->sample_count(0), 5u);
  EXPECT_EQ(samples->start_cycle(1, 0), 0xfffffffeu);
  EXPECT_EQ(samples->end_cycle(0, 4), 0x10u);

  const qel_support_testing::TempDir dir;
  auto decoded_file = qel_package::OutputFile::create(dir / "decoded.profile");
  auto in_place_file = qel_package::OutputFile::create(dir / "in-place.profile");
  ASSERT_TRUE(decoded_file && in_place_file);
  ASSERT_TRUE(report->write(std::move(*decoded_file)).has_value());
  ASSERT_TRUE(qel_package::write_profile(*samples, std::move(*in_place_file)).has_value());
  const auto decoded_bytes = qel_support_testing::read_bytes(dir / "decoded.profile");
  EXPECT_FALSE(decoded_bytes.empty());
  EXPECT_EQ(qel_support_testing::read_bytes(dir / "in-place.profile"), decoded_bytes);

  // And its message built from the layout alone, the cycles set afterwards from the samples
  // read at their places, without steps.
  auto ahead = qel_package::ProfileMessage::build(ProfileLayoutSteps(layout));
  ASSERT_TRUE(ahead.has_value()) << ahead.error().message();
  const auto cycles = layout.sample_places().samples(output, 1'500'000'000);
  ASSERT_TRUE(cycles.has_value()) << cycles.error().message();
  auto ahead_file = qel_package::OutputFile::create(dir / "ahead.profile");
  ASSERT_TRUE(ahead_file);
  ASSERT_TRUE(ahead->write(*cycles, std::move(*ahead_file)).has_value());
  EXPECT_EQ(qel_support_testing::read_bytes(dir / "ahead.profile"), decoded_bytes);
}

TEST(ProfileLayoutDecode, ClockIsCopiedNotUsed) {
  const auto output = host_result(12, std::vector<std::uint32_t>(8, 7));
  for (const std::uint64_t clock : {std::uint64_t{0}, std::uint64_t{1}, ~std::uint64_t{0}}) {
    const auto report = two_tiles().decode(output, clock);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->clock_hz, clock);
    EXPECT_EQ(report->tiles[0].samples[0].end_cycle, 7u);
  }
}

TEST(ProfileLayoutDecode, ShortHostResults) {
  // The full result is 12 + 32 bytes.
  struct Case {
    std::size_t size;
    const char* message;  // empty: decodes
  };
  const Case cases[] = {
      {44, ""},
      {45, ""},  // trailing bytes are not the profile's business
      {43, "profile tile range exceeds host result"},
      {36, "profile tile range exceeds host result"},  // the first tile whole, the second cut
      {12, "profile tile range exceeds host result"},
      {11, "profile output offset exceeds host result"},
      {0, "profile output offset exceeds host result"},
  };
  const auto full = host_result(12, std::vector<std::uint32_t>(9, 1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::span<const std::uint8_t> output(full.data(), c.size);
    const ProfileLayout layout = two_tiles();
    const auto report = layout.decode(output, 1);
    const auto in_place = layout.samples(output, 1);
    const auto at_places = layout.sample_places().samples(output, 1);
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(report.has_value()) << report.error().message();
      EXPECT_TRUE(in_place.has_value()) << in_place.error().message();
      EXPECT_TRUE(at_places.has_value()) << at_places.error().message();
    } else {
      ASSERT_FALSE(report.has_value());
      EXPECT_EQ(report.error().message(), c.message);
      ASSERT_FALSE(in_place.has_value());
      EXPECT_EQ(in_place.error().message(), c.message);
      ASSERT_FALSE(at_places.has_value());
      EXPECT_EQ(at_places.error().message(), c.message);
    }
  }
}

// The places keep what reading the cycles needs: the tiles in order with their physical
// numbers, offsets, sample counts and modes, and the samples read there are the layout's.
TEST(ProfileLayoutDecode, PlacesWithoutStepsReadTheSameCycles) {
  const ProfileLayout layout = two_tiles();
  const ProfileSamplePlaces places = layout.sample_places();
  EXPECT_EQ(places.output_offset, 12u);
  ASSERT_EQ(places.tiles.size(), 2u);
  EXPECT_EQ(
      places.tiles[0],
      (ProfileSamplePlace{
          .physical_tile = 65, .file_offset = 0, .sample_count = 5, .boundary_samples = true}));
  EXPECT_EQ(
      places.tiles[1],
      (ProfileSamplePlace{
          .physical_tile = 3, .file_offset = 24, .sample_count = 1, .boundary_samples = false}));

  const auto output = host_result(12, {100, 110, 125, 125, 0xfffffff0, 0x10, 0xfffffffe, 5});
  const auto from_layout = layout.samples(output, 7);
  const auto from_places = places.samples(output, 7);
  ASSERT_TRUE(from_layout && from_places);
  EXPECT_EQ(from_places->clock_hz(), 7u);
  ASSERT_EQ(from_places->tile_count(), 2u);
  for (std::size_t t = 0; t < 2; ++t) {
    EXPECT_EQ(from_places->physical_tile(t), from_layout->physical_tile(t));
    ASSERT_EQ(from_places->sample_count(t), from_layout->sample_count(t));
    for (std::size_t k = 0; k < from_places->sample_count(t); ++k) {
      EXPECT_EQ(from_places->start_cycle(t, k), from_layout->start_cycle(t, k));
      EXPECT_EQ(from_places->end_cycle(t, k), from_layout->end_cycle(t, k));
    }
  }
  EXPECT_DEATH((void)from_places->step(0, 0), "have no steps");
}

TEST(ProfileLayoutDecode, TileOffsetBeyondTheResult) {
  ProfileLayout layout{.output_offset = 0,
                       .tiles = {{.physical_tile = 0,
                                  .file_offset = ~std::size_t{0} - 2,
                                  .steps = {},
                                  .boundary_samples = true}}};
  const auto report = layout.decode(host_result(0, {1, 2}), 1);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().message(), "profile tile range exceeds host result");
}

TEST(ProfileLayoutDecode, NoTilesOrNoSteps) {
  const ProfileLayout empty{.output_offset = 4, .tiles = {}};
  const auto none = empty.decode(host_result(4, {}), 1);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->tiles.empty());

  // A tile without steps still owns its first boundary word, but yields no sample.
  const ProfileLayout stepless{
      .output_offset = 0,
      .tiles = {{.physical_tile = 9, .file_offset = 0, .steps = {}, .boundary_samples = true}}};
  const auto decoded = stepless.decode(host_result(0, {42}), 1);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->tiles.size(), 1u);
  EXPECT_TRUE(decoded->tiles[0].samples.empty());
  EXPECT_FALSE(stepless.decode(host_result(0, {}), 1).has_value());
}

}  // namespace
}  // namespace qel_runtime
