// The in-memory application package: tile images backed by shared, content-addressed blobs,
// host bindings, the host exchange protocol, entry points and configuration writes, with the
// operations that fill, check, digest and write it and rebuild one tile's memory from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "qel_package/error.hpp"
#include "qel_package/output_file.hpp"
#include "qel_support/sha256.hpp"

namespace qel_package {

// Package constants that every file carries and the build digest covers.
inline constexpr std::uint32_t kSchemaVersion = 2;
inline constexpr const char* kTarget = "qel21";
// Tile memory, qel_support::tile_memory::kBase for kSize bytes, is carried too.

struct Blob {
  qel_support::Sha256Digest digest{};  // of `bytes`
  std::vector<std::uint8_t> bytes;     // uncompressed

  // The blob of `bytes` with its digest: digesting is most of adding a blob, and can be done
  // on any thread before the blob joins a package.
  [[nodiscard]] static Blob of(std::vector<std::uint8_t> bytes);

  friend bool operator==(const Blob&, const Blob&) = default;
};

// One run of tile memory; past `file_size` the run is zero up to `memory_size`.
struct Segment {
  std::uint32_t address = 0;
  std::uint32_t memory_size = 0;
  std::size_t blob = 0;  // index into Application::blobs
  std::uint64_t blob_offset = 0;
  std::uint32_t file_size = 0;
  std::uint32_t flags = 0;  // chosen by packaging, carried unchanged
  friend bool operator==(const Segment&, const Segment&) = default;
};

struct TileImage {
  std::uint32_t physical_tile = 0;
  std::uint32_t entry_point = 0;
  std::uint32_t command_address = 0;
  std::uint32_t diagnostic_address = 0;
  std::vector<Segment> segments;
  friend bool operator==(const TileImage&, const TileImage&) = default;
};

// One piece of a host tensor: `size` bytes at `file_offset` of the host buffer live at
// `tile_address` on physical tile `tile`.
struct RegionSlice {
  std::uint32_t tile = 0;
  std::uint32_t tile_address = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t size = 0;
  friend bool operator==(const RegionSlice&, const RegionSlice&) = default;
};

struct Binding {
  std::string name;  // unique across inputs, outputs and weights
  std::string dtype;
  std::vector<std::uint32_t> shape;
  std::vector<RegionSlice> slices;
  friend bool operator==(const Binding&, const Binding&) = default;
};

struct HostPage {
  std::uint32_t index = 0;
  std::uint64_t size = 0;
  friend bool operator==(const HostPage&, const HostPage&) = default;
};

// One piece of a host call's data: `size` bytes at `file_offset` of the call's input or output
// bytes travel through `page` at `page_offset`.
struct HostSlice {
  std::uint32_t page = 0;
  std::uint64_t page_offset = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t size = 0;
  friend bool operator==(const HostSlice&, const HostSlice&) = default;
};

struct HostCall {
  std::string name;
  std::uint32_t command = 0;
  std::uint32_t phases = 0;  // host phases of one invocation
  std::vector<HostSlice> inputs;
  std::vector<HostSlice> outputs;
  std::uint32_t invocations = 1;
  friend bool operator==(const HostCall&, const HostCall&) = default;
};

// Default-constructed: the protocol of a graph without host bindings.
struct HostExchange {
  std::uint32_t startup_mark = 0;
  std::uint32_t command_page = 0;    // index of the page holding the command word
  std::uint64_t command_offset = 0;  // of the 4-byte command word within that page
  std::vector<HostPage> pages;
  std::vector<std::uint32_t> attach_order;  // page indices
  std::vector<HostCall> calls;
  friend bool operator==(const HostExchange&, const HostExchange&) = default;
};

struct EntryPoint {
  std::string name;
  std::uint32_t command = 0;
  std::uint32_t external_syncs = 0;
  friend bool operator==(const EntryPoint&, const EntryPoint&) = default;
};

struct DeviceConfigWrite {
  std::uint32_t offset = 0;  // byte offset of a configuration register
  std::uint32_t value = 0;
  friend bool operator==(const DeviceConfigWrite&, const DeviceConfigWrite&) = default;
};

// Default-constructed: an empty package of compiler version "0.1.0". Packaging adds blobs
// through add_blob and fills the other lists directly.
class Application {
 public:
  std::string compiler_version = "0.1.0";
  std::vector<Blob> blobs;  // distinct contents in order of first addition
  std::vector<TileImage> tiles;
  std::vector<Binding> inputs;
  std::vector<Binding> outputs;
  std::vector<Binding> weights;
  HostExchange host_exchange;
  std::vector<EntryPoint> entry_points;
  std::vector<DeviceConfigWrite> device_config_writes;

  // Stores `bytes` once per distinct content and returns the index of the blob holding them.
  std::size_t add_blob(std::vector<std::uint8_t> bytes);
  // The same for a blob made by Blob::of, whose digest is not computed again.
  std::size_t add_digested_blob(Blob blob);

  // Nothing when the package is consistent and fits tile memory; otherwise the first
  // failing check as PackageError::Invalid.
  [[nodiscard]] Result<void> validate() const;

  // SHA-256 over the package's meaning: equal records give equal digests, whatever the
  // blobs compress to.
  [[nodiscard]] qel_support::Sha256Digest build_digest() const;

  // Validates, then writes the package as one Cap'n Proto message and closes `output`.
  // An invalid package writes nothing.
  [[nodiscard]] Result<void> write(OutputFile output) const;

  // The memory of one tile from its lowest segment address to its highest segment end:
  // segment contents over zeros. Byte 0 belongs to the lowest segment address.
  [[nodiscard]] Result<std::vector<std::uint8_t>> tile_image(std::uint32_t physical_tile) const;

  // Equal records; the private digest index follows from the blobs.
  friend bool operator==(const Application& a, const Application& b);

 private:
  struct DigestHash {
    std::size_t operator()(const qel_support::Sha256Digest& digest) const noexcept;
  };
  std::unordered_map<qel_support::Sha256Digest, std::size_t, DigestHash> blob_indices_;
};

}  // namespace qel_package
