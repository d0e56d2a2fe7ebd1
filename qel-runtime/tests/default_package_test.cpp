// The default network's package as the tools outside this code base and the card see it: the
// written file is the same whatever the worker pool's size, decodes with the schema compiler's
// tool, every compressed blob decompresses with the zstd command to the blob's bytes, and the
// driver's loader puts every tile's image into the card model's tile memory through the
// transport buffer.
#include <capnp/serialize.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "qel_driver/card_interface.hpp"
#include "qel_driver/device.hpp"
#include "qel_driver/loader.hpp"
#include "qel_package/schema/application.capnp.h"
#include "qel_package_testing/capnp_decode.hpp"
#include "qel_runtime/package_graph.hpp"
#include "qel_runtime_testing/default_mlp_graph.hpp"
#include "qel_runtime_testing/standin_kernels.hpp"
#include "qel_standin/card/sim_card.hpp"
#include "qel_support/tile_memory_map.hpp"
#include "qel_support_testing/captured_log.hpp"
#include "qel_support_testing/files.hpp"
#include "qel_support_testing/temp_dir.hpp"

namespace {

namespace ci = qel_driver::card_interface;
namespace tm = qel_support::tile_memory;
using qel_package::Application;
using qel_support_testing::read_bytes;

// This is the tile count of the default network; both tests check the packaged application against
// it before anything else.
constexpr std::size_t kTiles = 1472;

// Packaged once per process: the tests below only read it.
const Application& default_package() {
  // The static lambda runs once per process, on the first call.
  static const Application app = [] {
    const auto& graph = qel_runtime_testing::default_mlp_graph();
    const auto& objects = qel_runtime_testing::standin_kernel_objects();
    EXPECT_TRUE(graph.has_value()) << graph.error().message();
    EXPECT_TRUE(objects.has_value()) << objects.error().message();
    // On failure an empty Application is cached, so each test then stops at its tile-count
    // assertion instead of reading a missing value.
    if (!graph || !objects) return Application{};
    auto packaged = qel_runtime::package_graph(*graph, *objects);
    EXPECT_TRUE(packaged.has_value()) << packaged.error().message();
    return packaged ? std::move(*packaged) : Application{};
  }();
  return app;
}

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

// The blob bytes are copied into a vector so they can be compared with EXPECT_EQ against the
// application's own byte vectors.
std::vector<std::uint8_t> bytes_of(capnp::Data::Reader data) { return {data.begin(), data.end()}; }

TEST(DefaultPackage, TheWrittenFileDecodesAndEveryCompressedBlobDecompresses) {
  const Application& app = default_package();
  ASSERT_EQ(app.tiles.size(), kTiles);
  const qel_support_testing::TempDir dir("default-package-");
  // Blobs are compressed on the worker pool: the file must not depend on its size.
  const auto write = [&](const std::string& name, int threads) {
    const int before = omp_get_max_threads();
    omp_set_num_threads(threads);
    auto output = qel_package::OutputFile::create(dir.path() / name);
    EXPECT_TRUE(output.has_value());
    if (output) {
      EXPECT_TRUE(app.write(std::move(*output)).has_value());
    }
    omp_set_num_threads(before);
    return dir.path() / name;
  };
  const auto file = write("one-worker.qelpkg", 1);
  // The one-worker and eight-worker files must match byte for byte.
  ASSERT_TRUE(read_bytes(file) == read_bytes(write("eight-workers.qelpkg", 8)));

  const auto decoded = qel_package_testing::capnp_decode("application.capnp", "Application", file);
  // On a decode failure, only the first 2000 characters of the tool's output are shown.
  ASSERT_EQ(decoded.status, 0) << decoded.text.substr(0, 2000);
  // The decoded text has one physicalTile field per tile and one sha256 field per blob.
  EXPECT_EQ(count_of(decoded.text, "physicalTile = "), kTiles);
  EXPECT_EQ(count_of(decoded.text, "sha256 = "), app.blobs.size());
  for (const char* expected :
       {"schemaVersion = 2", "target = \"qel21\"", "name = \"runtime-completion\"",
        "name = \"graph\"", "codec = zstd"}) {
    EXPECT_NE(decoded.text.find(expected), std::string::npos) << expected;
  }

  // The blobs as the file stores them; the compressed ones go to the zstd command in one call.
  const auto words_bytes = read_bytes(file);
  // FlatArrayMessageReader reads whole capnp words, so the file length must be a multiple of the
  // word size.
  ASSERT_EQ(words_bytes.size() % sizeof(capnp::word), 0u);
  // The bytes are copied into a word array so the reader gets word-aligned memory.
  auto words = kj::heapArray<capnp::word>(words_bytes.size() / sizeof(capnp::word));
  std::memcpy(words.begin(), words_bytes.data(), words_bytes.size());
  capnp::FlatArrayMessageReader message(
      words, {.traversalLimitInWords = std::numeric_limits<std::uint64_t>::max()});
  const auto blobs = message.getRoot<qel_package::schema::Application>().getBlobs();
  // Blobs are matched by index: the file's blob i is the application's blob i.
  ASSERT_EQ(blobs.size(), app.blobs.size());
  const auto frames = dir.path() / "frames";
  const auto plain = dir.path() / "plain";
  std::filesystem::create_directories(frames);
  std::filesystem::create_directories(plain);
  std::ofstream list(dir.path() / "frames.list");
  std::vector<std::size_t> compressed;
  // Raw blobs are compared in place. Each compressed blob is written as frames/<i>.zst and listed,
  // so that a single zstd call can decompress them all.
  for (unsigned i = 0; i < blobs.size(); ++i) {
    SCOPED_TRACE(i);
    const auto blob = blobs[i];
    const auto& expected = app.blobs[i];
    EXPECT_EQ(bytes_of(blob.getSha256()),
              std::vector<std::uint8_t>(expected.digest.begin(), expected.digest.end()));
    EXPECT_EQ(blob.getUncompressedSize(), expected.bytes.size());
    if (blob.getCodec() == qel_package::schema::BlobCodec::RAW) {
      EXPECT_EQ(bytes_of(blob.getData()), expected.bytes);
      continue;
    }
    ASSERT_EQ(blob.getCodec(), qel_package::schema::BlobCodec::ZSTD);
    EXPECT_LT(blob.getData().size(), expected.bytes.size()) << "compressed only when smaller";
    const auto path = frames / (std::to_string(i) + ".zst");
    qel_support_testing::write_file(path, std::span(blob.getData().begin(), blob.getData().size()));
    list << path.string() << '\n';
    compressed.push_back(i);
  }
  list.close();
  // At least one blob must have been compressed, or the zstd check below would test nothing.
  ASSERT_FALSE(compressed.empty());
  // With --output-dir-flat, zstd writes each frame to plain/ under its file name with the .zst
  // suffix dropped, so frame i becomes plain/<i>.
  const std::string command = "zstd -d -q -f --filelist " + (dir.path() / "frames.list").string() +
                              " --output-dir-flat " + plain.string();
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  for (const std::size_t i : compressed) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(read_bytes(plain / std::to_string(i)) == app.blobs[i].bytes);
  }
}

// The bootloader comes from the SDK directory that the build passes in as QEL_STANDIN_SDK_DIR.
std::vector<std::uint8_t> standin_bootloader() {
  return read_bytes(std::filesystem::path(QEL_STANDIN_SDK_DIR) /
                    "bin/qel/tile_bootloader_qel2.elf");
}

// Looks at every tile once the last batch is in and before the tiles start, which changes
// their memory.
TEST(DefaultPackage, LoadsOntoTheCardModelImageForImage) {
  const Application& app = default_package();
  ASSERT_EQ(app.tiles.size(), kTiles);
  const auto sim = std::make_shared<qel_standin::card::SimCard>();
  // The registration name is what the device path "sim:default-package" below opens.
  const qel_standin::card::SimCardRegistration registration("default-package", sim);
  auto device = qel_driver::Device::open("sim:default-package");
  ASSERT_TRUE(device.has_value()) << device.error().message();
  ASSERT_TRUE(device->initialize().has_value());
  auto loader = qel_driver::Loader::create(*device, standin_bootloader());
  ASSERT_TRUE(loader.has_value()) << loader.error().message();

  // This is the number of whole loader batches the tiles fill, by integer division.
  constexpr std::size_t kBatches = kTiles / ci::kLoaderBatchTiles;
  std::size_t compared = 0;
  std::size_t largest_image = 0;
  auto& registers = sim->registers();
  // The previous GS1 handler is kept and called first, so the card model still handles every mark.
  const auto take = registers.mark_handler(ci::kGs1);
  registers.set_mark_handler(ci::kGs1, [&](std::uint32_t mark) {
    take(mark);
    // Tile memory is compared once only: at the first mark seen after the last batch is in, and
    // only while nothing has been compared yet.
    if (sim->loader().batches() != kBatches || compared != 0) return;
    for (const auto& tile : app.tiles) {
      SCOPED_TRACE(tile.physical_tile);
      ++compared;
      const auto image = app.tile_image(tile.physical_tile);
      ASSERT_TRUE(image.has_value()) << image.error().message();
      largest_image = std::max(largest_image, image->size());
      const auto* state = sim->tiles().tile(static_cast<std::uint16_t>(tile.physical_tile));
      ASSERT_NE(state, nullptr);
      std::vector<std::uint8_t> memory(image->size());
      // Each tile's memory is read from kEntryCode for the length of its packaged image.
      ASSERT_TRUE(state->memory.read(tm::kEntryCode, memory));
      ASSERT_TRUE(memory == *image);
    }
  });

  qel_support_testing::CapturedLog events("qel_driver=debug");
  const auto loaded = loader->load(app, app.host_exchange.startup_mark);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  // The count is kTiles only if the handler fired after all batches were in and went through every
  // tile.
  EXPECT_EQ(compared, kTiles);
  // Google Test evaluates the streamed message only on failure, so front() is read only when there
  // is at least one violation.
  EXPECT_TRUE(sim->trace().violations().empty()) << sim->trace().violations().front();
  EXPECT_EQ(sim->loader().batches(), kBatches);
  EXPECT_EQ(sim->tiles().tiles().size(), kTiles);

  // The images fit the transport buffer with room to spare: every batch's frames, and the
  // largest image is below the size that fits whatever the rest of its batch holds.
  const auto batches = events.fields_of("submitting application tile batch");
  // The debug log holds exactly one submission event per batch.
  ASSERT_EQ(batches.size(), kBatches);
  for (const auto& batch : batches) {
    EXPECT_LE(batch["transport_bytes"].get<std::size_t>(), ci::kTransportBufferBytes);
  }
  // The buffer without its descriptor area is split evenly over a batch's tiles, floored to whole
  // frames, and then counted in payload bytes. An image no larger than this fits however full the
  // other tiles' shares are.
  constexpr std::size_t kAlwaysFits = (ci::kTransportBufferBytes - ci::kDescriptorAreaBytes) /
                                      ci::kLoaderBatchTiles / ci::kFrameBytes *
                                      ci::kFramePayloadBytes;
  EXPECT_LE(largest_image, kAlwaysFits);
}

}  // namespace
