// Application::write: the package as one Cap'n Proto message of the application schema, blobs
// zstd-compressed where that is strictly smaller, the build digest last. The order in which
// objects are initialised fixes where each lies in the message; keep it.
#include "qel_package/application.hpp"

#include <zstd.h>

#include <vector>

#include "message_output.hpp"
#include "qel_package/digest.hpp"
#include "qel_package/schema/application.capnp.h"
#include "qel_support/log.hpp"
#include "qel_support/parallel.hpp"
#include "qel_support/tile_memory_map.hpp"

namespace qel_package {

namespace tile_memory = qel_support::tile_memory;

namespace {

// One level for every blob. It changes only the compressed bytes in the file, not build_digest,
// which is taken from the uncompressed records.
constexpr int kZstdLevel = 3;

// Views the bytes as a Cap'n Proto data pointer without copying them. The span must stay alive
// until the setter that receives it returns.
kj::ArrayPtr<const kj::byte> as_data(std::span<const std::uint8_t> bytes) {
  return kj::arrayPtr(bytes.data(), bytes.size());
}

using detail::list_count;

// Reserves zstd's worst-case frame size, compresses into it, then shrinks the vector to the bytes
// actually produced. A zstd failure becomes PackageError::Io carrying zstd's own error name. An
// empty blob still yields a frame of a few header bytes, which is never smaller than zero raw
// bytes.
Result<std::vector<std::uint8_t>> zstd_frame(const Blob& blob) {
  std::vector<std::uint8_t> frame(ZSTD_compressBound(blob.bytes.size()));
  const std::size_t frame_size =
      ZSTD_compress(frame.data(), frame.size(), blob.bytes.data(), blob.bytes.size(), kZstdLevel);
  if (ZSTD_isError(frame_size)) {
    return std::unexpected(PackageError::io(ZSTD_getErrorName(frame_size)));
  }
  frame.resize(frame_size);
  return frame;
}

// `out` must already hold one entry per blob, as the caller sizes it with
// list_count(blobs.size()); both loops run over out.size(). If compression fails, no entry is
// filled and the error is returned.
Result<void> write_blobs(capnp::List<schema::Blob>::Builder out, const std::vector<Blob>& blobs) {
  // Compression is most of the write and each blob's own business: it runs on the worker
  // pool, and the message is filled in blob order afterwards.
  auto frames =
      qel_support::parallel_map(out.size(), [&](std::size_t i) { return zstd_frame(blobs[i]); });
  if (!frames) return std::unexpected(frames.error());
  for (unsigned i = 0; i < out.size(); ++i) {
    const Blob& blob = blobs[i];
    const std::vector<std::uint8_t>& frame = (*frames)[i];
    auto entry = out[i];
    // The digest and the uncompressed size always describe the raw bytes, whichever codec is
    // stored, so a reader can check the content after decoding.
    entry.setSha256(as_data(blob.digest));
    entry.setUncompressedSize(blob.bytes.size());
    QEL_DEBUG("qel_package", "encoded package blob", {"blob", i}, {"raw_bytes", blob.bytes.size()},
              {"compressed_bytes", frame.size()});
    // ZSTD is chosen only when strictly smaller. For example, 4096 raw bytes that compress to 900
    // are stored as ZSTD, but 100 raw bytes that compress to 100 or more are stored RAW.
    if (frame.size() < blob.bytes.size()) {
      entry.setCodec(schema::BlobCodec::ZSTD);
      entry.setData(as_data(frame));
    } else {
      entry.setCodec(schema::BlobCodec::RAW);
      entry.setData(as_data(blob.bytes));
    }
  }
  return {};
}

// Fills a pre-sized list in tile order. Each tile's segments list is initialised inside the tile
// loop, so segments lie in the message after their tile's scalar fields.
void write_tiles(capnp::List<schema::TileImage>::Builder out, const std::vector<TileImage>& tiles) {
  for (unsigned i = 0; i < out.size(); ++i) {
    const TileImage& tile = tiles[i];
    auto entry = out[i];
    entry.setPhysicalTile(tile.physical_tile);
    entry.setEntryPoint(tile.entry_point);
    entry.setCommandAddress(tile.command_address);
    entry.setDiagnosticAddress(tile.diagnostic_address);
    auto segments = entry.initSegments(list_count(tile.segments.size()));
    for (unsigned s = 0; s < segments.size(); ++s) {
      const Segment& segment = tile.segments[s];
      segments[s].setAddress(segment.address);
      segments[s].setMemorySize(segment.memory_size);
      // A validated package indexes an existing blob, and the blob list fitted the format.
      segments[s].setBlobIndex(static_cast<std::uint32_t>(segment.blob));
      segments[s].setBlobOffset(segment.blob_offset);
      segments[s].setFileSize(segment.file_size);
      segments[s].setFlags(segment.flags);
    }
  }
}

// Used for inputs, outputs and weights alike. Each binding's shape list is initialised before its
// slices list, and that order fixes their placement in the message.
void write_bindings(capnp::List<schema::Binding>::Builder out,
                    const std::vector<Binding>& bindings) {
  for (unsigned i = 0; i < out.size(); ++i) {
    const Binding& binding = bindings[i];
    auto entry = out[i];
    entry.setName(detail::text(binding.name));
    entry.setDtype(detail::text(binding.dtype));
    auto shape = entry.initShape(list_count(binding.shape.size()));
    for (unsigned d = 0; d < shape.size(); ++d) shape.set(d, binding.shape[d]);
    auto slices = entry.initSlices(list_count(binding.slices.size()));
    for (unsigned s = 0; s < slices.size(); ++s) {
      const RegionSlice& slice = binding.slices[s];
      slices[s].setTile(slice.tile);
      slices[s].setTileAddress(slice.tile_address);
      slices[s].setFileOffset(slice.file_offset);
      slices[s].setSize(slice.size);
    }
  }
}

// `out` is initialised by the caller with list_count(slices.size()), so the two lists have the
// same length.
void write_host_slices(capnp::List<schema::HostSlice>::Builder out,
                       const std::vector<HostSlice>& slices) {
  for (unsigned i = 0; i < out.size(); ++i) {
    out[i].setPage(slices[i].page);
    out[i].setPageOffset(slices[i].page_offset);
    out[i].setFileOffset(slices[i].file_offset);
    out[i].setSize(slices[i].size);
  }
}

// Pages, then attach order, then calls are initialised in this order. Within a call, inputs come
// before outputs.
void write_host_exchange(schema::HostExchange::Builder out, const HostExchange& exchange) {
  out.setStartupMark(exchange.startup_mark);
  out.setCommandPage(exchange.command_page);
  out.setCommandOffset(exchange.command_offset);
  auto pages = out.initPages(list_count(exchange.pages.size()));
  for (unsigned i = 0; i < pages.size(); ++i) {
    pages[i].setIndex(exchange.pages[i].index);
    pages[i].setSize(exchange.pages[i].size);
  }
  auto attach_order = out.initAttachOrder(list_count(exchange.attach_order.size()));
  for (unsigned i = 0; i < attach_order.size(); ++i) attach_order.set(i, exchange.attach_order[i]);
  auto calls = out.initCalls(list_count(exchange.calls.size()));
  for (unsigned i = 0; i < calls.size(); ++i) {
    const HostCall& call = exchange.calls[i];
    calls[i].setName(detail::text(call.name));
    calls[i].setCommand(call.command);
    calls[i].setPhases(call.phases);
    calls[i].setInvocations(call.invocations);
    write_host_slices(calls[i].initInputs(list_count(call.inputs.size())), call.inputs);
    write_host_slices(calls[i].initOutputs(list_count(call.outputs.size())), call.outputs);
  }
}

}  // namespace

// Validation runs before anything touches the file. On failure the OutputFile is dropped here, and
// its destructor closes the descriptor without writing anything.
Result<void> Application::write(OutputFile output) const {
  if (auto valid = validate(); !valid) return valid;
  QEL_INFO("qel_package", "writing application package", {"tiles", tiles.size()},
           {"blobs", blobs.size()});

  // The digest is computed from the in-memory records before building. This way the compression
  // results in write_blobs cannot influence it.
  const qel_support::Sha256Digest digest = build_digest();
  // Every init call below allocates in sequence, so reordering them moves objects within the
  // message.
  auto build = [&](capnp::MessageBuilder& message) -> Result<void> {
    auto root = message.initRoot<schema::Application>();
    root.setSchemaVersion(kSchemaVersion);
    root.setCompilerVersion(detail::text(compiler_version));
    root.setTarget(kTarget);
    root.setTileMemoryBase(tile_memory::kBase);
    root.setTileMemorySize(tile_memory::kSize);
    // Blobs go first, and a compression error returns before any tile or binding is initialised.
    if (auto ok = write_blobs(root.initBlobs(list_count(blobs.size())), blobs); !ok) return ok;
    write_tiles(root.initTiles(list_count(tiles.size())), tiles);
    write_bindings(root.initInputs(list_count(inputs.size())), inputs);
    write_bindings(root.initOutputs(list_count(outputs.size())), outputs);
    write_bindings(root.initWeights(list_count(weights.size())), weights);
    write_host_exchange(root.initHostExchange(), host_exchange);
    auto entries = root.initEntryPoints(list_count(entry_points.size()));
    for (unsigned i = 0; i < entries.size(); ++i) {
      entries[i].setName(detail::text(entry_points[i].name));
      entries[i].setCommand(entry_points[i].command);
      entries[i].setExternalSyncs(entry_points[i].external_syncs);
    }
    auto writes = root.initDeviceConfigWrites(list_count(device_config_writes.size()));
    for (unsigned i = 0; i < writes.size(); ++i) {
      writes[i].setOffset(device_config_writes[i].offset);
      writes[i].setValue(device_config_writes[i].value);
    }
    // Set after every list, so the digest's data is allocated last in the message.
    root.setBuildDigest(as_data(digest));
    return {};
  };
  // On a write error the error is returned and the completion log below, with its digest, is
  // skipped.
  if (auto written = detail::write_message(std::move(output), build); !written) return written;

  QEL_INFO("qel_package", "application package written", {"digest", hex_digest(digest)});
  return {};
}

}  // namespace qel_package
