// The build digest: SHA-256 over a fixed little-endian byte sequence of the package's records.
// Blob contents enter only through their digests, so compression never changes it.
#include "qel_package/digest.hpp"

#include <array>

#include "qel_package/application.hpp"
#include "qel_support/bytes.hpp"
#include "qel_support/tile_memory_map.hpp"

namespace qel_package {

namespace tile_memory = qel_support::tile_memory;

namespace {

// Feeds the value's bytes from qel_support::le_bytes into the hash; the width is that of T, so
// hash_u32 and hash_u64 fix each field at 4 or 8 bytes whatever type the record declares.
template <typename T>
void hash_le(qel_support::Sha256& hash, T value) {
  hash.update(qel_support::le_bytes(value));
}

void hash_u32(qel_support::Sha256& hash, std::uint32_t value) { hash_le(hash, value); }
void hash_u64(qel_support::Sha256& hash, std::uint64_t value) { hash_le(hash, value); }

// Each list is preceded by its count. For example, a binding with shape {4, 8} adds the count 2 as
// 8 bytes, then two 4-byte extents, so list boundaries cannot shift between neighbouring fields.
void hash_bindings(qel_support::Sha256& hash, const std::vector<Binding>& bindings) {
  hash_len(hash, bindings.size());
  for (const Binding& binding : bindings) {
    hash_string(hash, binding.name);
    hash_string(hash, binding.dtype);
    hash_len(hash, binding.shape.size());
    for (const std::uint32_t extent : binding.shape) hash_u32(hash, extent);
    hash_len(hash, binding.slices.size());
    for (const RegionSlice& slice : binding.slices) {
      hash_u32(hash, slice.tile);
      hash_u32(hash, slice.tile_address);
      // Offsets and sizes go in at 64 bits; tile numbers and tile addresses go in at 32 bits.
      hash_u64(hash, slice.file_offset);
      hash_u64(hash, slice.size);
    }
  }
}

void hash_host_slices(qel_support::Sha256& hash, const std::vector<HostSlice>& slices) {
  hash_len(hash, slices.size());
  for (const HostSlice& slice : slices) {
    hash_u32(hash, slice.page);
    hash_u64(hash, slice.page_offset);
    hash_u64(hash, slice.file_offset);
    hash_u64(hash, slice.size);
  }
}

void hash_host_exchange(qel_support::Sha256& hash, const HostExchange& exchange) {
  hash_u32(hash, exchange.startup_mark);
  hash_u32(hash, exchange.command_page);
  hash_u64(hash, exchange.command_offset);
  hash_len(hash, exchange.pages.size());
  for (const HostPage& page : exchange.pages) {
    hash_u32(hash, page.index);
    hash_u64(hash, page.size);
  }
  // The attach order is hashed as stored, so reordering the same indices changes the digest.
  hash_len(hash, exchange.attach_order.size());
  for (const std::uint32_t index : exchange.attach_order) hash_u32(hash, index);
  hash_len(hash, exchange.calls.size());
  for (const HostCall& call : exchange.calls) {
    hash_string(hash, call.name);
    hash_u32(hash, call.command);
    hash_u32(hash, call.phases);
    hash_u32(hash, call.invocations);
    // Inputs and outputs each carry their own count, so moving a slice from one list to the other
    // changes the digest.
    hash_host_slices(hash, call.inputs);
    hash_host_slices(hash, call.outputs);
  }
}

}  // namespace

// Every length enters as 8 bytes, whatever the width of size_t.
void hash_len(qel_support::Sha256& hash, std::uint64_t length) { hash_u64(hash, length); }

// The length goes before the bytes. For example, "ab","c" hashes 2,a,b,1,c while "a","bc" hashes
// 1,a,2,b,c, so concatenations that look alike stay distinct.
void hash_string(qel_support::Sha256& hash, std::string_view value) {
  hash_len(hash, value.size());
  hash.update(value);
}

std::string hex_digest(const qel_support::Sha256Digest& digest) {
  return qel_support::to_hex(digest);
}

// The order of the updates below is the digest's format. Reordering them, or adding a field,
// changes every package's digest. The header comes first: schema version, target, tile memory
// window and compiler version.
qel_support::Sha256Digest Application::build_digest() const {
  qel_support::Sha256 hash;
  hash_u32(hash, kSchemaVersion);
  hash_string(hash, kTarget);
  hash_u32(hash, tile_memory::kBase);
  hash_u32(hash, tile_memory::kSize);
  hash_string(hash, compiler_version);

  hash_len(hash, blobs.size());
  // Each blob digest goes in raw, with no length in front; only the count above frames them.
  for (const Blob& blob : blobs) hash.update(blob.digest);

  hash_len(hash, tiles.size());
  for (const TileImage& tile : tiles) {
    hash_u32(hash, tile.physical_tile);
    hash_u32(hash, tile.entry_point);
    hash_u32(hash, tile.command_address);
    hash_u32(hash, tile.diagnostic_address);
    hash_len(hash, tile.segments.size());
    for (const Segment& segment : tile.segments) {
      hash_u32(hash, segment.address);
      hash_u32(hash, segment.memory_size);
      hash_u64(hash, segment.blob);
      hash_u64(hash, segment.blob_offset);
      hash_u32(hash, segment.file_size);
      hash_u32(hash, segment.flags);
    }
  }

  // Inputs, outputs and weights are hashed as three separately counted lists, in this order.
  hash_bindings(hash, inputs);
  hash_bindings(hash, outputs);
  hash_bindings(hash, weights);
  hash_host_exchange(hash, host_exchange);

  hash_len(hash, entry_points.size());
  for (const EntryPoint& entry : entry_points) {
    hash_string(hash, entry.name);
    hash_u32(hash, entry.command);
    // An entry without external synchronisations contributes only its name and command; the
    // marker text has no length in front.
    if (entry.external_syncs != 0) {
      hash.update(std::string_view("external-syncs"));
      hash_u32(hash, entry.external_syncs);
    }
  }

  // Device configuration writes enter in their stored order, offset before value.
  hash_len(hash, device_config_writes.size());
  for (const DeviceConfigWrite& write : device_config_writes) {
    hash_u32(hash, write.offset);
    hash_u32(hash, write.value);
  }
  return hash.finish();
}

}  // namespace qel_package
