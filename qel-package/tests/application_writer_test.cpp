// Writing the application package: the file reads back into equal records, decodes with the
// schema tool, stores blobs raw or compressed by the rule, carries the build digest, and
// failures write nothing or report the serialiser's error.
#include <gtest/gtest.h>
#include <zstd.h>

#include <random>

#include "qel_package/application.hpp"
#include "qel_package/digest.hpp"
#include "qel_package/schema/application.capnp.h"
#include "qel_support_testing/captured_log.hpp"
#include "test_support.hpp"

namespace qel_package {
namespace {

using testing::FileMessage;
using testing::TempPath;

// Texts are copied by iterator range, so embedded NUL bytes survive, which
// TextsKeepEmbeddedNulBytes relies on.
std::string text(capnp::Text::Reader t) { return {t.begin(), t.end()}; }
std::vector<std::uint8_t> bytes(capnp::Data::Reader d) { return {d.begin(), d.end()}; }

// Each Binding is created with empty shape and slices, then filled from the reader element by
// element.
std::vector<Binding> read_bindings(capnp::List<schema::Binding>::Reader list) {
  std::vector<Binding> out;
  for (auto b : list) {
    Binding& binding = out.emplace_back(Binding{text(b.getName()), text(b.getDtype()), {}, {}});
    for (auto extent : b.getShape()) binding.shape.push_back(extent);
    for (auto s : b.getSlices()) {
      binding.slices.push_back({s.getTile(), s.getTileAddress(), s.getFileOffset(), s.getSize()});
    }
  }
  return out;
}

std::vector<HostSlice> read_host_slices(capnp::List<schema::HostSlice>::Reader list) {
  std::vector<HostSlice> out;
  for (auto s : list)
    out.push_back({s.getPage(), s.getPageOffset(), s.getFileOffset(), s.getSize()});
  return out;
}

// The reader side of the format, which the system itself never needs: every blob is
// decoded back to its bytes and re-added, so blob order and indices must survive.
Application read_application(schema::Application::Reader root) {
  Application app;
  app.compiler_version = text(root.getCompilerVersion());
  for (auto blob : root.getBlobs()) {
    std::vector<std::uint8_t> content;
    // A zstd blob is decompressed into a buffer sized by its stored uncompressed size, and the
    // returned length must match it; raw blobs are copied as they are.
    if (blob.getCodec() == schema::BlobCodec::ZSTD) {
      content.resize(blob.getUncompressedSize());
      const std::size_t n = ZSTD_decompress(content.data(), content.size(), blob.getData().begin(),
                                            blob.getData().size());
      EXPECT_FALSE(ZSTD_isError(n));
      EXPECT_EQ(n, content.size());
    } else {
      content = bytes(blob.getData());
    }
    // Both paths must yield exactly the recorded size and a SHA-256 equal to the stored digest.
    EXPECT_EQ(content.size(), blob.getUncompressedSize());
    const auto digest = qel_support::Sha256::digest(content);
    EXPECT_EQ(bytes(blob.getSha256()), std::vector<std::uint8_t>(digest.begin(), digest.end()));
    const std::size_t next = app.blobs.size();
    // add_blob returns an earlier index for repeated content, so this catches a file that stores
    // the same bytes twice and checks that segment blob indices still point at the same content.
    EXPECT_EQ(app.add_blob(std::move(content)), next) << "blob stored twice";
  }
  for (auto t : root.getTiles()) {
    TileImage& tile = app.tiles.emplace_back();
    tile.physical_tile = t.getPhysicalTile();
    tile.entry_point = t.getEntryPoint();
    tile.command_address = t.getCommandAddress();
    tile.diagnostic_address = t.getDiagnosticAddress();
    for (auto s : t.getSegments()) {
      tile.segments.push_back({s.getAddress(), s.getMemorySize(), s.getBlobIndex(),
                               s.getBlobOffset(), s.getFileSize(), s.getFlags()});
    }
  }
  // Inputs, outputs and weights share one reader.
  app.inputs = read_bindings(root.getInputs());
  app.outputs = read_bindings(root.getOutputs());
  app.weights = read_bindings(root.getWeights());
  const auto x = root.getHostExchange();
  app.host_exchange.startup_mark = x.getStartupMark();
  app.host_exchange.command_page = x.getCommandPage();
  app.host_exchange.command_offset = x.getCommandOffset();
  for (auto p : x.getPages()) app.host_exchange.pages.push_back({p.getIndex(), p.getSize()});
  for (auto index : x.getAttachOrder()) app.host_exchange.attach_order.push_back(index);
  for (auto c : x.getCalls()) {
    app.host_exchange.calls.push_back(
        HostCall{text(c.getName()), c.getCommand(), c.getPhases(), read_host_slices(c.getInputs()),
                 read_host_slices(c.getOutputs()), c.getInvocations()});
  }
  for (auto e : root.getEntryPoints()) {
    app.entry_points.push_back({text(e.getName()), e.getCommand(), e.getExternalSyncs()});
  }
  for (auto w : root.getDeviceConfigWrites()) {
    app.device_config_writes.push_back({w.getOffset(), w.getValue()});
  }
  return app;
}

// write takes the output that testing::create opens on the temporary path, and any failure reports
// its message.
void write_ok(const Application& app, const TempPath& file) {
  const auto written = app.write(testing::create(file));
  ASSERT_TRUE(written.has_value()) << written.error().message();
}

// Besides the records, the root carries fixed format fields and the build digest of the in-memory
// package.
TEST(ApplicationWriterTest, ReadsBackIntoEqualRecords) {
  const Application app = testing::valid_package();
  TempPath file("package");
  write_ok(app, file);

  FileMessage message(file.path());
  const auto root = message.root<schema::Application>();
  EXPECT_EQ(root.getSchemaVersion(), 2u);
  EXPECT_EQ(text(root.getTarget()), "qel21");
  EXPECT_EQ(root.getTileMemoryBase(), 0x4c000u);
  EXPECT_EQ(root.getTileMemorySize(), 0x9c000u);
  const auto digest = app.build_digest();
  EXPECT_EQ(bytes(root.getBuildDigest()), std::vector<std::uint8_t>(digest.begin(), digest.end()));
  // Equality of the whole Application covers every field that read_application reads back.
  EXPECT_EQ(read_application(root), app);
}

TEST(ApplicationWriterTest, TextsKeepEmbeddedNulBytes) {
  // The digest covers every byte of a text, so the file must hold every byte too.
  using namespace std::string_literals;
  Application app = testing::valid_package();
  app.compiler_version = "0.1.0\0rc"s;
  app.inputs[0].name = "x\0y"s;
  app.inputs[0].dtype = "f\0"s;
  app.host_exchange.calls[0].name = "init\0ialize"s;
  app.entry_points[0].name = "\0graph"s;
  TempPath file("package");
  write_ok(app, file);
  FileMessage message(file.path());
  EXPECT_EQ(read_application(message.root<schema::Application>()), app);
}

// Writing must be deterministic: two writes of one package give identical bytes.
TEST(ApplicationWriterTest, WritingTwiceGivesTheSameFile) {
  const Application app = testing::valid_package();
  TempPath first("package");
  TempPath second("package");
  write_ok(app, first);
  write_ok(app, second);
  EXPECT_EQ(testing::read_bytes(first.path()), testing::read_bytes(second.path()));
}

TEST(ApplicationWriterTest, ObjectsLieInTheOrderTheyAreBuilt) {
  const Application app = testing::valid_package();
  TempPath file("package");
  write_ok(app, file);
  ASSERT_TRUE(testing::single_segment(file.path()));
  FileMessage message(file.path());
  const auto root = message.root<schema::Application>();

  using testing::where;
  using testing::where_list;
  // Requiring one segment lets object addresses be compared; expect_in_order then checks that the
  // root, texts, blobs, tiles, bindings, host exchange, entry points and configuration writes lie
  // in the order listed, with the build digest last.
  std::vector<const void*> order{testing::where_struct(root), where(root.getCompilerVersion()),
                                 where(root.getTarget()), where_list(root.getBlobs())};
  // Each blob's digest is placed before its data.
  for (auto blob : root.getBlobs()) {
    order.push_back(where(blob.getSha256()));
    order.push_back(where(blob.getData()));
  }
  order.push_back(where_list(root.getTiles()));
  for (auto tile : root.getTiles()) order.push_back(where_list(tile.getSegments()));
  for (auto list : {root.getInputs(), root.getOutputs(), root.getWeights()}) {
    order.push_back(where_list(list));
    for (auto binding : list) {
      order.push_back(where(binding.getName()));
      order.push_back(where(binding.getDtype()));
      order.push_back(where_list(binding.getShape()));
      order.push_back(where_list(binding.getSlices()));
    }
  }
  const auto exchange = root.getHostExchange();
  order.push_back(testing::where_struct(exchange));
  order.push_back(where_list(exchange.getPages()));
  order.push_back(where_list(exchange.getAttachOrder()));
  order.push_back(where_list(exchange.getCalls()));
  for (auto call : exchange.getCalls()) {
    order.push_back(where(call.getName()));
    order.push_back(where_list(call.getInputs()));
    order.push_back(where_list(call.getOutputs()));
  }
  order.push_back(where_list(root.getEntryPoints()));
  for (auto entry : root.getEntryPoints()) order.push_back(where(entry.getName()));
  order.push_back(where_list(root.getDeviceConfigWrites()));
  order.push_back(where(root.getBuildDigest()));

  testing::expect_in_order(order);
}

TEST(ApplicationWriterTest, StoredBitsOfNarrowedAndDefaultedFields) {
  Application app = testing::valid_package();
  // The test needs index 5 to be valid after these four blobs are added; file_size 2 covers that
  // whole blob, so the package still validates.
  for (int i = 0; i < 4; ++i) app.add_blob({static_cast<std::uint8_t>(i), 0xee});
  app.tiles[1].segments[0].blob = 5;
  app.tiles[1].segments[0].blob_offset = 0;
  app.tiles[1].segments[0].file_size = 2;
  TempPath file("package");
  write_ok(app, file);

  FileMessage message(file.path());
  const auto root = message.root<schema::Application>();
  const auto segment = testing::data_section(root.getTiles()[1].getSegments()[0]);
  // Bytes 8 to 11 of the segment's data section are read directly as little-endian, so this checks
  // the stored encoding rather than the accessor.
  EXPECT_EQ(testing::le_at(segment, 8, 4), 5u) << "blob_index";
  const auto calls = root.getHostExchange().getCalls();
  // The field's default is 1: one invocation is stored as 0, two as 3.
  EXPECT_EQ(testing::le_at(testing::data_section(calls[0]), 8, 4), 0u);
  EXPECT_EQ(testing::le_at(testing::data_section(calls[1]), 8, 4), 3u);
  // The accessor undoes the default and gives back 2.
  EXPECT_EQ(calls[1].getInvocations(), 2u);
}

TEST(ApplicationWriterTest, DecodesWithTheSchemaTool) {
  const Application app = testing::valid_package();
  TempPath file("package");
  write_ok(app, file);
  // The tool prints numbers in decimal, so the tile memory base 0x4c000 appears as 311296; the
  // codec line requires at least one blob to be compressed.
  const auto decoded = testing::capnp_decode("application.capnp", "Application", file.path());
  ASSERT_EQ(decoded.status, 0) << decoded.text;
  for (const char* expected :
       {"schemaVersion = 2", "compilerVersion = \"0.1.0\"", "target = \"qel21\"",
        "tileMemoryBase = 311296", "name = \"initialize\"", "invocations = 2", "codec = zstd",
        "externalSyncs = 1", "value = 3735928559"}) {
    EXPECT_NE(decoded.text.find(expected), std::string::npos) << expected << "\n" << decoded.text;
  }
}

// Bytes whose zstd frame at level 3 is exactly as long as they are, found by growing a
// compressible prefix in front of incompressible bytes.
std::vector<std::uint8_t> frame_as_long_as_content() {
  // A fixed seed makes the noise, and so the search, the same on every run. The frame buffer is
  // sized for 400 bytes, more than the largest candidate of 199 zeros plus 200 noise bytes.
  std::mt19937 random(12345);
  std::vector<std::uint8_t> noise(200);
  for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());
  std::vector<std::uint8_t> frame(ZSTD_compressBound(400));
  for (std::size_t zeros = 0; zeros < 200; ++zeros) {
    std::vector<std::uint8_t> content(zeros, 0);
    content.insert(content.end(), noise.begin(), noise.end());
    const std::size_t n =
        ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), 3);
    // Returns the first content whose frame is exactly its own length; an empty result means none
    // of the 200 candidates matched.
    if (n == content.size()) return content;
  }
  return {};
}

// Four new blobs test the rule: empty content stays raw, 4096 zeros compress, 4096 random bytes
// stay raw, and content whose frame equals its own length stays raw because compression must be
// strictly smaller.
TEST(ApplicationWriterTest, BlobsAreCompressedOnlyWhenStrictlySmaller) {
  std::mt19937 random(7);
  std::vector<std::uint8_t> noise(4096);
  for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());
  const std::vector<std::uint8_t> equal = frame_as_long_as_content();
  ASSERT_FALSE(equal.empty()) << "no content with a frame of its own length";

  Application app = testing::valid_package();
  // first is the index the first new blob is expected to take, after the package's own blobs.
  const std::size_t first = app.blobs.size();
  app.add_blob({});
  app.add_blob(std::vector<std::uint8_t>(4096, 0));
  app.add_blob(noise);
  app.add_blob(equal);
  TempPath file("package");
  qel_support_testing::CapturedLog events("qel_package=trace");
  write_ok(app, file);

  FileMessage message(file.path());
  const auto blobs = message.root<schema::Application>().getBlobs();
  struct Expect {
    schema::BlobCodec codec;
    std::size_t size;
  };
  const Expect expected[] = {{schema::BlobCodec::RAW, 0},
                             {schema::BlobCodec::ZSTD, 4096},
                             {schema::BlobCodec::RAW, 4096},
                             {schema::BlobCodec::RAW, equal.size()}};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const auto blob = blobs[static_cast<unsigned>(first + i)];
    EXPECT_EQ(blob.getCodec(), expected[i].codec);
    EXPECT_EQ(blob.getUncompressedSize(), expected[i].size);
    // Raw blobs must hold the exact bytes; for zstd only the smaller size is checked here, and the
    // full decode is checked by read_application below.
    if (expected[i].codec == schema::BlobCodec::RAW) {
      EXPECT_EQ(bytes(blob.getData()), app.blobs[first + i].bytes);
    } else {
      EXPECT_LT(blob.getData().size(), expected[i].size);
    }
  }
  EXPECT_EQ(read_application(message.root<schema::Application>()), app);

  // One encoding event is logged per blob. The empty blob reports nonzero compressed bytes, since
  // a zstd frame has a header even for no content, and the equal-length blob reports a frame as
  // long as its content although it is stored raw.
  const auto encoded = events.fields_of("encoded package blob");
  ASSERT_EQ(encoded.size(), app.blobs.size());
  EXPECT_EQ(encoded[first]["blob"], first);
  EXPECT_EQ(encoded[first]["raw_bytes"], 0);
  EXPECT_GT(encoded[first]["compressed_bytes"], 0);
  EXPECT_EQ(encoded[first + 3]["compressed_bytes"], equal.size());
}

// The start event counts the package's two tiles and two blobs, and the finish event carries the
// same hex digest that build_digest gives in memory.
TEST(ApplicationWriterTest, LogsStartAndDigest) {
  const Application app = testing::valid_package();
  TempPath file("package");
  qel_support_testing::CapturedLog events("qel_package=info");
  write_ok(app, file);
  const auto started = events.fields_of("writing application package");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["tiles"], 2);
  EXPECT_EQ(started[0]["blobs"], 2);
  const auto done = events.fields_of("application package written");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["digest"], hex_digest(app.build_digest()));
  EXPECT_EQ(events.lines().size(), 2u) << "blob events are DEBUG";
}

// A call with zero invocations fails validation, and write reports that error before writing any
// bytes or logging any event, even at trace level; the file made by testing::create stays there,
// empty.
TEST(ApplicationWriterTest, InvalidPackageWritesNothing) {
  Application app = testing::valid_package();
  app.host_exchange.calls[0].invocations = 0;
  TempPath file("package");
  qel_support_testing::CapturedLog events("qel_package=trace");
  EXPECT_EQ(app.write(testing::create(file)),
            std::unexpected(PackageError::invalid("host call initialize has no invocations")));
  EXPECT_TRUE(std::filesystem::exists(file.path()));
  EXPECT_EQ(std::filesystem::file_size(file.path()), 0u);
  EXPECT_TRUE(events.lines().empty());
}

// /dev/full opens but its writes fail for lack of space, so creation succeeds and the failure
// surfaces from the serialiser as a Capnp error carrying the system message.
TEST(ApplicationWriterTest, FullDeviceIsACapnpError) {
  auto output = OutputFile::create("/dev/full");
  ASSERT_TRUE(output) << output.error().message();
  const auto written = testing::valid_package().write(std::move(*output));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), PackageError::Kind::Capnp);
  EXPECT_TRUE(written.error().message().starts_with("Cap'n Proto error: "))
      << written.error().message();
  EXPECT_NE(written.error().message().find("No space left on device"), std::string::npos)
      << written.error().message();
}

// Creation in a missing directory fails at once as an I/O error wrapping ENOENT, whose text
// follows the "I/O error: " prefix.
TEST(ApplicationWriterTest, UncreatableFileIsAnIoError) {
  const auto output = OutputFile::create("/nonexistent-dir/package.capnp");
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error(), PackageError::io(std::error_code(ENOENT, std::system_category())));
  EXPECT_EQ(output.error().message(), "I/O error: No such file or directory");
}

}  // namespace
}  // namespace qel_package
