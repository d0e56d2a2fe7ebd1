// The cycle profile report file: round trip, stored positions, the schema tool, and a failing
// output.
#include "qel_package/profile.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "qel_package/schema/profile.capnp.h"
#include "test_support.hpp"

namespace qel_package {
namespace {

using testing::FileMessage;
using testing::TempPath;

// Copies through begin and end so NUL bytes inside a text are kept.
std::string text(capnp::Text::Reader t) { return {t.begin(), t.end()}; }

// Reads every stored field back into a ProfileReport so the round trip can be checked with one
// equality.
ProfileReport read_report(schema::Profile::Reader root) {
  ProfileReport report;
  report.clock_hz = root.getClockHz();
  for (auto t : root.getTiles()) {
    TileProfile& tile = report.tiles.emplace_back();
    tile.physical_tile = t.getPhysicalTile();
    for (auto s : t.getSamples()) {
      const auto step = s.getStep();
      CycleSample& sample = tile.samples.emplace_back();
      sample.start_cycle = s.getStartCycle();
      sample.end_cycle = s.getEndCycle();
      sample.step.local_index = step.getLocalIndex();
      sample.step.phase = step.getPhase();
      sample.step.epoch = step.getEpoch();
      sample.step.operation = text(step.getOperation());
      // The schema enum is turned into ProfileStepKind through its numeric value, so the two
      // enumerations must keep the same numbering.
      sample.step.kind = static_cast<ProfileStepKind>(static_cast<std::uint16_t>(step.getKind()));
      sample.step.kernel = text(step.getKernel());
      for (auto m : step.getMetadata())
        sample.step.metadata.push_back({text(m.getName()), text(m.getValue())});
    }
  }
  return report;
}

// The samples cover a step with metadata, a wrapped counter whose end is below its start, empty
// kernels and metadata, four different step kinds, and a tile with no samples.
ProfileReport sample_report() {
  const ProfileStep gemm{.local_index = 0,
                         .phase = 3,
                         .epoch = 0,
                         .operation = "gemm0",
                         .kind = ProfileStepKind::Compute,
                         .kernel = "qel_stack_gemm_f32",
                         .metadata = {{"label", "layer 0"}, {"active", "true"}}};
  const ProfileStep idle{.local_index = 1,
                         .phase = 4,
                         .epoch = 1,
                         .operation = "wait",
                         .kind = ProfileStepKind::Idle,
                         .kernel = "",
                         .metadata = {}};
  const ProfileStep exchange{.local_index = 0,
                             .phase = 1,
                             .epoch = 0,
                             .operation = "x",
                             .kind = ProfileStepKind::Exchange,
                             .kernel = "",
                             .metadata = {}};
  const ProfileStep sync{.local_index = 1,
                         .phase = 2,
                         .epoch = 0,
                         .operation = "barrier",
                         .kind = ProfileStepKind::Synchronization,
                         .kernel = "",
                         .metadata = {}};
  return ProfileReport{
      .clock_hz = 1500000000,
      .tiles = {TileProfile{7, {CycleSample{gemm, 100, 250}, CycleSample{idle, 0xfffffff0, 0x10}}},
                TileProfile{1471, {CycleSample{exchange, 1, 2}, CycleSample{sync, 3, 4}}},
                TileProfile{8, {}}}};
}

TEST(ProfileTextTest, EqualTextsShareOneCopy) {
  using namespace std::string_literals;
  const std::string built = "input_"s + "0_tensor";
  // ProfileText interns: two texts with equal bytes point to one stored string, whether built at
  // run time or from a literal, so the check compares addresses.
  EXPECT_EQ(&ProfileText(built).str(), &ProfileText("input_0_tensor").str());
  EXPECT_EQ(ProfileText(built), "input_0_tensor");
  // Bytes after a NUL count: these are two texts, each kept whole.
  const ProfileText nul("la\0bel"s);
  EXPECT_EQ(nul.str(), "la\0bel"s);
  // la\0bel is compared over its full length, so it differs from the text la that a C-string view
  // would see.
  EXPECT_NE(&nul.str(), &ProfileText("la").str());
  EXPECT_FALSE(nul == "la");
  EXPECT_TRUE(ProfileText().empty());
  // A default text is the same interned empty string as one made from an empty std::string.
  EXPECT_EQ(&ProfileText().str(), &ProfileText(""s).str());
}

// Tiles intern their texts at once on the worker pool: every thread must get the same copy.
TEST(ProfileTextTest, ThreadsInterningAtOnceGetOneCopy) {
  // Eight threads each intern the same 2000 texts in the same order. If interning raced, two
  // threads could store separate copies, and their pointers would differ.
  constexpr std::size_t kThreads = 8;
  constexpr std::size_t kTexts = 2000;
  std::vector<std::vector<const std::string*>> seen(kThreads);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &seen] {
      for (std::size_t i = 0; i < kTexts; ++i) {
        seen[t].push_back(&ProfileText("concurrent_" + std::to_string(i)).str());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Pointer lists that are equal element for element mean every thread got the same copy of each
  // text.
  for (std::size_t t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]) << "thread " << t;
  // The shared copies also hold the right bytes, so no thread's text replaced another's.
  for (std::size_t i = 0; i < kTexts; ++i)
    EXPECT_EQ(*seen[0][i], "concurrent_" + std::to_string(i));
}

// A copy shares the original's entries until it is changed, after which only the changed list
// holds its own entries.
TEST(ProfileMetadataListTest, CopiesShareEntriesUntilOneChanges) {
  const ProfileMetadataList original = {{"active", "true"}, {"send_count", "3"}};
  ProfileMetadataList copy = original;
  EXPECT_TRUE(copy.shares_entries_with(original));
  EXPECT_EQ(copy, original);

  // Each way of changing a list leaves the list it was copied from as it was.
  copy.push_back({"next_kernel", "gemm"});
  EXPECT_FALSE(copy.shares_entries_with(original));
  // These changes go through operator[] here and through the vector that edit() hands out below.
  // Both are made on copies that still share entries with original at that point.
  ProfileMetadataList renamed = original;
  renamed[0].value = "false";
  ProfileMetadataList filtered = original;
  std::erase_if(filtered.edit(), [](const ProfileMetadata& e) { return e.name == "active"; });
  EXPECT_EQ(original.entries(),
            (std::vector<ProfileMetadata>{{"active", "true"}, {"send_count", "3"}}));
  EXPECT_EQ(copy.size(), 3u);
  EXPECT_EQ(renamed.front(), (ProfileMetadata{"active", "false"}));
  EXPECT_EQ(filtered.entries(), (std::vector<ProfileMetadata>{{"send_count", "3"}}));

  // Equal entries compare equal whether or not they are shared; an empty list shares nothing.
  EXPECT_EQ(ProfileMetadataList({{"active", "true"}, {"send_count", "3"}}), original);
  EXPECT_NE(renamed, original);
  const ProfileMetadataList empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty, ProfileMetadataList(std::vector<ProfileMetadata>{}));
  // Two empty lists compare equal yet never report shared entries.
  EXPECT_FALSE(empty.shares_entries_with(ProfileMetadataList()));
}

TEST(ProfileTest, ReadsBackIntoEqualRecords) {
  const ProfileReport report = sample_report();
  TempPath file("profile");
  ASSERT_TRUE(report.write(testing::create(file)));
  FileMessage message(file.path());
  const auto root = message.root<schema::Profile>();
  // The report root carries schema version 3.
  EXPECT_EQ(root.getSchemaVersion(), 3u);
  EXPECT_EQ(read_report(root), report);
}

TEST(ProfileTest, TextsKeepEmbeddedNulBytes) {
  using namespace std::string_literals;
  ProfileReport report = sample_report();
  ProfileStep& step = report.tiles[0].samples[0].step;
  step.operation = "gemm\0"s;
  step.kernel = "\0k"s;
  step.metadata[0] = {"la\0bel"s, "layer\0 0"s};
  TempPath file("profile");
  ASSERT_TRUE(report.write(testing::create(file)));
  FileMessage message(file.path());
  EXPECT_EQ(read_report(message.root<schema::Profile>()), report);
}

// In the root's data section, the schema version is in bytes 0 to 3 and the clock rate in the 8
// bytes from offset 8. Each step's kind is a 16-bit value at byte 12: 3 for Idle and 0 for
// Exchange.
TEST(ProfileTest, StoredPositions) {
  TempPath file("profile");
  ASSERT_TRUE(sample_report().write(testing::create(file)));
  FileMessage message(file.path());
  const auto root = message.root<schema::Profile>();
  const auto root_data = testing::data_section(root);
  EXPECT_EQ(testing::le_at(root_data, 0, 4), 3u);
  EXPECT_EQ(testing::le_at(root_data, 8, 8), 1500000000u);

  const auto samples = root.getTiles()[0].getSamples();
  const auto idle = samples[1];
  EXPECT_EQ(testing::le_at(testing::data_section(idle.getStep()), 12, 2), 3u) << "Idle";
  // A wrapped counter is stored as sampled.
  EXPECT_EQ(testing::le_at(testing::data_section(idle), 0, 4), 0xfffffff0u);
  EXPECT_EQ(testing::le_at(testing::data_section(idle), 4, 4), 0x10u);
  // An empty kernel and an empty metadata list are still written as present zero-length objects.
  EXPECT_TRUE(idle.getStep().hasKernel());
  EXPECT_EQ(idle.getStep().getKernel().size(), 0u);
  EXPECT_TRUE(idle.getStep().hasMetadata());
  EXPECT_EQ(idle.getStep().getMetadata().size(), 0u);
  const auto exchange = root.getTiles()[1].getSamples()[0].getStep();
  EXPECT_EQ(testing::le_at(testing::data_section(exchange), 12, 2), 0u) << "Exchange";
}

TEST(ProfileTest, ObjectsLieInTheOrderTheyAreBuilt) {
  TempPath file("profile");
  ASSERT_TRUE(sample_report().write(testing::create(file)));
  // Positions are only comparable within one segment, so the file must hold the message as a
  // single segment.
  ASSERT_TRUE(testing::single_segment(file.path()));
  FileMessage message(file.path());
  const auto root = message.root<schema::Profile>();

  using testing::where;
  using testing::where_list;
  // The expected layout order is the root, then the tile list, then each tile's sample list. For
  // each sample come its step, operation, kernel and metadata list, and then each entry's name and
  // value.
  std::vector<const void*> order{testing::where_struct(root), where_list(root.getTiles())};
  for (auto tile : root.getTiles()) {
    order.push_back(where_list(tile.getSamples()));
    for (auto sample : tile.getSamples()) {
      const auto step = sample.getStep();
      order.push_back(testing::where_struct(step));
      order.push_back(where(step.getOperation()));
      order.push_back(where(step.getKernel()));
      order.push_back(where_list(step.getMetadata()));
      for (auto entry : step.getMetadata()) {
        order.push_back(where(entry.getName()));
        order.push_back(where(entry.getValue()));
      }
    }
  }
  testing::expect_in_order(order);
}

// A message of many pieces of the file's writes, none of them whole: every byte lands once, in
// its place.
TEST(ProfileTest, LargeReportReadsBack) {
  ProfileReport report = sample_report();
  for (std::uint32_t s = 0; s < 5000; ++s) {
    // Alternates the two tile-0 samples, so the large tile mixes a step with metadata and an idle
    // step. Each copy gets its own index, operation and cycles; sample s=2 ends at cycle 7.
    CycleSample sample = report.tiles[0].samples[s % 2];
    sample.step.local_index = s;
    sample.step.operation = "step " + std::to_string(s);
    sample.start_cycle = s;
    sample.end_cycle = s * 3 + 1;
    report.tiles[2].samples.push_back(sample);
  }
  TempPath file("profile");
  ASSERT_TRUE(report.write(testing::create(file)));
  const auto size = std::filesystem::file_size(file.path());
  // The size checks make the file run past four 65536-byte pieces and end partway through one.
  EXPECT_GT(size, 4 * 65536u);
  EXPECT_NE(size % 65536, 0u);
  FileMessage message(file.path());
  EXPECT_EQ(read_report(message.root<schema::Profile>()), report);
}

TEST(ProfileTest, ReportWithoutTiles) {
  TempPath file("profile");
  ASSERT_TRUE((ProfileReport{.clock_hz = 42, .tiles = {}}.write(testing::create(file))));
  FileMessage message(file.path());
  const auto root = message.root<schema::Profile>();
  EXPECT_EQ(root.getSchemaVersion(), 3u);
  EXPECT_EQ(root.getClockHz(), 42u);
  // An empty tile list is still written as a present list, so hasTiles is true with size 0.
  EXPECT_TRUE(root.hasTiles());
  EXPECT_EQ(root.getTiles().size(), 0u);
}

TEST(ProfileTest, DecodesWithTheSchemaTool) {
  TempPath file("profile");
  ASSERT_TRUE(sample_report().write(testing::create(file)));
  const auto decoded = testing::capnp_decode("profile.capnp", "Profile", file.path());
  ASSERT_EQ(decoded.status, 0) << decoded.text;
  for (const char* expected :
       {"schemaVersion = 3", "clockHz = 1500000000", "physicalTile = 1471", "kind = idle",
        "kind = synchronization", "name = \"label\"", "startCycle = 4294967280"}) {
    EXPECT_NE(decoded.text.find(expected), std::string::npos) << expected << "\n" << decoded.text;
  }
}

TEST(ProfileTest, FullDeviceIsACapnpError) {
  auto output = OutputFile::create("/dev/full");
  ASSERT_TRUE(output);
  // /dev/full opens but fails every write, and the error comes back from the Cap'n Proto writer as
  // Capnp.
  const auto written = sample_report().write(std::move(*output));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), PackageError::Kind::Capnp);
}

// Built from the steps, the clock and cycles set afterwards from samples whose steps say
// nothing: the file is the one the report writes in one go.
TEST(ProfileMessageTest, BuiltAheadWritesTheReportsFile) {
  const ProfileReport report = sample_report();
  ProfileReport cycles_only = report;
  for (auto& tile : cycles_only.tiles) {
    // Blanking every step leaves only the clock and cycle counts in cycles_only, so anything
    // step-related in the output must come from the built message.
    for (auto& sample : tile.samples) sample.step = ProfileStep{};
  }
  // build takes the steps up front; write later fills in the clock and cycles from the samples it
  // is given.
  auto message = ProfileMessage::build(ReportSamples(report));
  ASSERT_TRUE(message.has_value()) << message.error().message();
  TempPath ahead("ahead");
  TempPath whole("whole");
  ASSERT_TRUE(message->write(ReportSamples(cycles_only), testing::create(ahead)));
  ASSERT_TRUE(report.write(testing::create(whole)));
  const auto bytes = testing::read_bytes(whole.path());
  // Checking for non-empty bytes rules out two empty files comparing equal.
  EXPECT_FALSE(bytes.empty());
  EXPECT_EQ(testing::read_bytes(ahead.path()), bytes);
}

// A message built for one shape refuses samples with fewer tiles, fewer samples in a tile or more
// samples. It returns an Invalid error and leaves the created file empty.
TEST(ProfileMessageTest, SamplesOfAnotherShapeWriteNothing) {
  const ProfileReport report = sample_report();
  ProfileReport fewer_tiles = report;
  fewer_tiles.tiles.pop_back();
  ProfileReport fewer_samples = report;
  fewer_samples.tiles[1].samples.pop_back();
  ProfileReport more_samples = report;
  more_samples.tiles[2].samples.push_back({});
  for (const ProfileReport* samples : {&fewer_tiles, &fewer_samples, &more_samples}) {
    // A fresh message is built for each case so that one refused write cannot affect the next.
    auto message = ProfileMessage::build(ReportSamples(report));
    ASSERT_TRUE(message.has_value());
    TempPath file("profile");
    const auto written = message->write(ReportSamples(*samples), testing::create(file));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message(),
              "invalid package: profile samples differ from the built message");
    EXPECT_TRUE(testing::read_bytes(file.path()).empty());
  }
}

// Each tile is reported once it is built, in order, and its steps are not read after that: a
// source that drops them then still gives the same file.
TEST(ProfileMessageTest, TilesAreReportedBuiltInOrderAndNotReadAgain) {
  const ProfileReport report = sample_report();
  ProfileReport dropped = report;
  std::vector<std::size_t> built;
  // The callback gets each tile index once that tile is built and blanks that tile's steps in the
  // source right away. The file still matching shows that build never goes back to them.
  auto message = ProfileMessage::build(ReportSamples(dropped), [&](std::size_t tile) {
    built.push_back(tile);
    for (auto& sample : dropped.tiles[tile].samples) sample.step = ProfileStep{};
  });
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(built, (std::vector<std::size_t>{0, 1, 2}));
  TempPath ahead("ahead");
  TempPath whole("whole");
  // Writing with the intact report's samples supplies the same clock and cycles that the whole
  // write uses.
  ASSERT_TRUE(message->write(ReportSamples(report), testing::create(ahead)));
  ASSERT_TRUE(report.write(testing::create(whole)));
  EXPECT_EQ(testing::read_bytes(ahead.path()), testing::read_bytes(whole.path()));
}

}  // namespace
}  // namespace qel_package
