// Fuzzes the application package as the loader meets it: a package message is decoded into the
// in-memory package, validated, and every tile of a valid package is rebuilt as a tile image.
// A valid package must give each of its tiles an image inside tile memory that holds exactly
// its segments' blob bytes over zeros.
//
// The system only writes package files, so the decoding is the harness's own: it fills every
// record from the message and ignores the stored blob digests, so that mutated blob bytes
// reach validation instead of stopping at a digest mismatch.
#include <capnp/serialize.h>
#include <kj/exception.h>
#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "check.hpp"
#include "qel_package/application.hpp"
#include "qel_package/schema/application.capnp.h"
#include "qel_support/sha256.hpp"
#include "qel_support/tile_memory_map.hpp"
#include "trace_events.hpp"

namespace {

namespace schema = qel_package::schema;
namespace tm = qel_support::tile_memory;

// More than any tile can hold: a blob beyond it cannot be loaded anyway.
constexpr std::uint64_t kMaxBlobBytes = 4 * std::uint64_t{tm::kSize};

std::optional<std::vector<std::uint8_t>> decode_blob(schema::Blob::Reader blob) {
  const auto data = blob.getData();
  const std::uint64_t size = blob.getUncompressedSize();
  if (size > kMaxBlobBytes) return std::nullopt;
  if (blob.getCodec() == schema::BlobCodec::RAW) {
    if (data.size() != size) return std::nullopt;
    return std::vector<std::uint8_t>(data.begin(), data.end());
  }
  if (blob.getCodec() != schema::BlobCodec::ZSTD) return std::nullopt;
  std::vector<std::uint8_t> bytes(size);
  const std::size_t got = ZSTD_decompress(bytes.data(), bytes.size(), data.begin(), data.size());
  if (ZSTD_isError(got) || got != size) return std::nullopt;
  return bytes;
}

std::vector<qel_package::Binding> decode_bindings(capnp::List<schema::Binding>::Reader list) {
  std::vector<qel_package::Binding> bindings;
  for (schema::Binding::Reader b : list) {
    qel_package::Binding& binding = bindings.emplace_back();
    binding.name = b.getName().cStr();
    binding.dtype = b.getDtype().cStr();
    for (std::uint32_t dimension : b.getShape()) binding.shape.push_back(dimension);
    for (schema::RegionSlice::Reader s : b.getSlices()) {
      binding.slices.push_back({s.getTile(), s.getTileAddress(), s.getFileOffset(), s.getSize()});
    }
  }
  return bindings;
}

std::vector<qel_package::HostSlice> decode_host_slices(
    capnp::List<schema::HostSlice>::Reader list) {
  std::vector<qel_package::HostSlice> slices;
  for (schema::HostSlice::Reader s : list) {
    slices.push_back({s.getPage(), s.getPageOffset(), s.getFileOffset(), s.getSize()});
  }
  return slices;
}

std::optional<qel_package::Application> decode(schema::Application::Reader root) {
  qel_package::Application app;
  app.compiler_version = root.getCompilerVersion().cStr();
  for (schema::Blob::Reader b : root.getBlobs()) {
    auto bytes = decode_blob(b);
    if (!bytes) return std::nullopt;
    app.blobs.push_back({qel_support::Sha256::digest(*bytes), std::move(*bytes)});
  }
  for (schema::TileImage::Reader t : root.getTiles()) {
    qel_package::TileImage& tile = app.tiles.emplace_back();
    tile.physical_tile = t.getPhysicalTile();
    tile.entry_point = t.getEntryPoint();
    tile.command_address = t.getCommandAddress();
    tile.diagnostic_address = t.getDiagnosticAddress();
    for (schema::Segment::Reader s : t.getSegments()) {
      tile.segments.push_back({s.getAddress(), s.getMemorySize(), s.getBlobIndex(),
                               s.getBlobOffset(), s.getFileSize(), s.getFlags()});
    }
  }
  app.inputs = decode_bindings(root.getInputs());
  app.outputs = decode_bindings(root.getOutputs());
  app.weights = decode_bindings(root.getWeights());
  const schema::HostExchange::Reader h = root.getHostExchange();
  app.host_exchange.startup_mark = h.getStartupMark();
  app.host_exchange.command_page = h.getCommandPage();
  app.host_exchange.command_offset = h.getCommandOffset();
  for (schema::HostPage::Reader p : h.getPages()) {
    app.host_exchange.pages.push_back({p.getIndex(), p.getSize()});
  }
  for (std::uint32_t page : h.getAttachOrder()) app.host_exchange.attach_order.push_back(page);
  for (schema::HostCall::Reader c : h.getCalls()) {
    app.host_exchange.calls.push_back({c.getName().cStr(), c.getCommand(), c.getPhases(),
                                       decode_host_slices(c.getInputs()),
                                       decode_host_slices(c.getOutputs()), c.getInvocations()});
  }
  for (schema::EntryPoint::Reader e : root.getEntryPoints()) {
    app.entry_points.push_back({e.getName().cStr(), e.getCommand(), e.getExternalSyncs()});
  }
  for (schema::DeviceConfigWrite::Reader w : root.getDeviceConfigWrites()) {
    app.device_config_writes.push_back({w.getOffset(), w.getValue()});
  }
  return app;
}

// The image of a valid package's tile, built from its definition: zeros from the lowest segment
// address to the highest segment end, each segment's file bytes at its place.
void check_tile_image(const qel_package::Application& app, const qel_package::TileImage& tile) {
  const auto image = app.tile_image(tile.physical_tile);
  if (tile.segments.empty()) {
    QEL_FUZZ_CHECK(!image &&
                   image.error().message() == "invalid package: tile has no loadable segments");
    return;
  }
  QEL_FUZZ_CHECK(image.has_value());
  std::uint32_t base = tm::kEnd;
  std::uint32_t end = tm::kBase;
  for (const qel_package::Segment& s : tile.segments) {
    base = std::min(base, s.address);
    end = std::max(end, s.address + s.memory_size);
  }
  end = std::max(end, base);
  QEL_FUZZ_CHECK(base >= tm::kBase && end <= tm::kEnd);
  QEL_FUZZ_CHECK(image->size() == end - base);
  std::vector<std::uint8_t> expected(end - base, 0);
  for (const qel_package::Segment& s : tile.segments) {
    const std::vector<std::uint8_t>& blob = app.blobs[s.blob].bytes;
    std::copy_n(blob.begin() + static_cast<std::ptrdiff_t>(s.blob_offset), s.file_size,
                expected.begin() + (s.address - base));
  }
  QEL_FUZZ_CHECK(*image == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qel_fuzz::trace_every_event();
  // The message words, aligned as the reader needs them.
  kj::Array<capnp::word> words = kj::heapArray<capnp::word>((size + 7) / 8);
  if (size != 0) std::memset(words.begin(), 0, words.size() * sizeof(capnp::word));
  if (size != 0) std::memcpy(words.begin(), data, size);

  std::optional<qel_package::Application> app;
  // A malformed message is the reader's exception; such an input is not a package.
  const kj::Maybe<kj::Exception> malformed = kj::runCatchingExceptions([&] {
    capnp::ReaderOptions options;
    // Zero-sized list elements count one word each: the limit also bounds how many records a
    // few bytes can claim.
    options.traversalLimitInWords = 1 << 16;
    options.nestingLimit = 16;
    capnp::FlatArrayMessageReader reader(words.asPtr(), options);
    app = decode(reader.getRoot<schema::Application>());
  });
  if (malformed != nullptr || !app) return 0;

  const auto valid = app->validate();
  if (!valid) {
    QEL_FUZZ_CHECK(valid.error().message().starts_with("invalid package: "));
    return 0;
  }
  for (const qel_package::TileImage& tile : app->tiles) check_tile_image(*app, tile);
  (void)app->build_digest();
  return 0;
}
