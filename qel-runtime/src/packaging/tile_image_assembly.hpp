// The last per-tile stage of packaging: one tile's entry code, patched support image, control
// program, exchange plan area, host plan regions, template data and initial data become the
// segments of its `TileImage`, each backed by a blob that identical contents share.
//
// Segments come in that order; the entry code is the lowest unless initial data lies lower.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "qel_package/application.hpp"
#include "qel_runtime/address.hpp"
#include "qel_runtime/error.hpp"
#include "qel_runtime/executable_graph.hpp"
#include "qel_runtime/template_records.hpp"

namespace qel_elf {
struct LinkedImage;
}
namespace qel_exchange {
struct Topology;
}

namespace qel_runtime {

struct StaticHostTransfer;
struct TileExchangePlans;
struct TileHostPlans;

// Segment flags, carried unchanged by the package to the loader.
inline constexpr std::uint32_t kCodeSegmentFlags = 5;          // entry, support image, program
inline constexpr std::uint32_t kPlanSegmentFlags = 7;          // exchange and host plans
inline constexpr std::uint32_t kTemplateDataSegmentFlags = 1;  // template records, patch groups
inline constexpr std::uint32_t kInitialDataSegmentFlags = 3;

// (logical tile, tile address) → the bytes that start there.
using InitialData = std::map<std::pair<std::uint16_t, std::uint32_t>, std::vector<std::uint8_t>>;

// The graph's initial buffers as little-endian bytes; a later buffer with the same tile and
// address replaces an earlier one. Refuses a buffer that reaches into the entry area (bootloader
// and entry code) or into the low runtime area (packet slots, staging, receive window): the
// loader or the runtime would overwrite it.
[[nodiscard]] Result<InitialData> initial_data(std::span<const InitialBuffer> buffers);

// Replaces the 20-bit immediate of the little-endian setzi word at `offset`; the opcode and
// register bits stay as linked.
[[nodiscard]] Result<void> patch_setzi_immediate(std::span<std::uint8_t> code, std::uint64_t offset,
                                                 std::uint32_t value);

// Tile `logical`'s initial data as one flags-3 segment per run of touching or overlapping
// initializers. Overlaps must agree byte for byte.
[[nodiscard]] Result<void> append_initial_segments(qel_package::Application& app,
                                                   std::vector<qel_package::Segment>& segments,
                                                   const InitialData& initial,
                                                   std::uint16_t logical);

// The storage words of one patch group as the runtime's template patch routine reads them:
//   word 0            first slot of the span within its record half | block count << 16
//   one word a block  the mask of changed slots in that block of 32
//   flag words        per value in order, bit set for a narrow delta
//   narrow words      the deltas, two 16-bit halves a word, the first low
//   wide words        the replaced words, symbols resolved from `symbols`
// `span` is the group's span relative to slots.start (`template_patch_group_span`).
[[nodiscard]] Result<std::vector<std::uint32_t>> encode_template_patch_group(
    IndexRange slots, std::uint64_t split,
    std::span<const static_codegen::StaticTemplatePatchEntry> patch, IndexRange span,
    const std::map<std::string, std::uint32_t>& symbols);

// Everything one tile's image is made of, as the earlier stages left it.
struct TileImageParts {
  std::uint16_t logical_tile = 0;
  std::vector<std::uint8_t> generated;  // the final control program, taken over
  std::uint32_t program_base = 0;
  const qel_elf::LinkedImage* image = nullptr;  // the final support image
  const TileHostPlans* host_plans = nullptr;    // relocated
  std::uint32_t completion_address = 0;
  std::uint32_t worker_sync_address = 0;
  const TileExchangePlans* exchange_plans = nullptr;  // with placed template addresses
  std::span<const AddressRange> host_runtime_ranges = {};
  std::span<const StaticHostTransfer> host_transfers = {};  // weights, inputs, outputs
  std::uint32_t staging_address = 0;
  const InitialData* initial = nullptr;
  bool profiling = false;  // the sampling words are patched only then
};

// One tile's image before it joins a package: its blobs in the order in which the tile adds
// them (identical contents may repeat), and its TileImage, each segment's `blob` a position in
// `blobs` until add_tile_image gives it the package's index.
struct PreparedTileImage {
  std::vector<qel_package::Blob> blobs;
  qel_package::TileImage tile;
};

// Everything of the tile's image that depends on the tile alone, digests included: reads only
// `parts`, so tiles can be prepared on the worker pool at once.
[[nodiscard]] Result<PreparedTileImage> prepare_tile_image(const qel_exchange::Topology& topology,
                                                           TileImageParts parts);

// Adds the prepared blobs to `app` in their order, identical contents sharing one blob, and the
// TileImage to the end of app.tiles. Tiles added in one order give the same package whichever
// thread prepared them.
void add_tile_image(qel_package::Application& app, PreparedTileImage prepared);

// Prepares the tile and adds it to `app`.
[[nodiscard]] Result<void> append_tile_image(qel_package::Application& app,
                                             const qel_exchange::Topology& topology,
                                             TileImageParts parts);

}  // namespace qel_runtime
