// Where each tile's static objects live: a code reservation for its control program and one for
// its support image, each a whole number of 16 KiB elements, then its host plan objects and
// worker synchronisation area packed into the free memory left around them. Only addresses are
// decided here; the bytes are written when the tile image is assembled.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "qel_runtime/error.hpp"
#include "qel_runtime/tile_host_plans.hpp"
#include "tile_memory_regions.hpp"

namespace qel_runtime {

// The block whose first word is the tile's completion word, followed by the worker area.
inline constexpr std::uint32_t kWorkerAreaOffset = 0xe0;
inline constexpr std::uint32_t kWorkerBlockBytes = 0x100;
inline constexpr std::uint32_t kWorkerSyncBytes = kWorkerAreaOffset + 6 * kWorkerBlockBytes;
static_assert(kWorkerSyncBytes == 0x6e0);
inline constexpr std::uint32_t kWorkerSyncAlignment = 8;

// What one tile's placement reads of the shared tables.
struct TilePlacementInput {
  std::uint16_t tile = 0;                                // logical
  std::span<const AddressRange> allocation_ranges = {};  // the tile's compiler allocations
  std::uint32_t runtime_end = 0;                         // end of its exchange plan area
};

// The first free code region that holds `size` bytes rounded up to whole elements.
[[nodiscard]] Result<AddressRange> reserve_generated_program(const TilePlacementInput& tile,
                                                             std::uint32_t size);

// The first free code region, once the program's reservation is taken out, that holds the
// image's bytes rounded up to whole elements; it may lie below the program.
[[nodiscard]] Result<AddressRange> reserve_support_image(const TilePlacementInput& tile,
                                                         AddressRange program_reservation,
                                                         std::uint64_t image_bytes);

struct CodeReservations {
  std::vector<AddressRange> programs;  // per tile; start is the program base
  std::vector<AddressRange> supports;  // per tile
};

// Both reservation lists on the worker pool, in tile order.
[[nodiscard]] Result<CodeReservations> reserve_code_for_tiles(
    std::span<const TilePlacementInput> tiles, std::span<const std::uint32_t> program_sizes,
    std::span<const std::uint64_t> image_sizes);

// The host plan objects of one tile at their provisional addresses: each range's start is its
// key in the relocation map.
struct HostRuntimeObjects {
  std::span<const AddressRange> executable_objects = {};  // host phase programs
  std::span<const AddressRange> data_objects = {};        // packets and run tables
  std::uint32_t end = 0;                                  // provisional end of the host plan area
};

struct HostRuntimePlacement {
  // Provisional start → placed address of every packed object. Where the synchronisation area
  // shares its provisional start with an idle program (a tile without host transfers), the
  // area's entry wins: nothing points at that program then, and the completion word must not
  // land on code.
  RelocationMap relocations;
  AddressRange worker_sync_object;   // the area at its provisional address
  std::vector<AddressRange> ranges;  // every placed object, sorted by start, then end
  std::uint32_t worker_sync = 0;
  std::uint32_t completion = 0;  // the area's first word
  std::uint32_t start = 0;       // the plans' new bounds: least start and greatest end
  std::uint32_t end = 0;
};

// Packs the host phase programs into free code elements or the unused tail of the program
// reservation, then the synchronisation area outside the interleaved range, then packets and
// run tables anywhere free.
[[nodiscard]] Result<HostRuntimePlacement> pack_host_runtime(const TilePlacementInput& tile,
                                                             const HostRuntimeObjects& objects,
                                                             AddressRange program_reservation,
                                                             AddressRange support_reservation,
                                                             std::uint32_t preliminary_size);

// The placed address of the object whose provisional start is `address`.
[[nodiscard]] Result<std::uint32_t> relocate(const RelocationMap& relocations,
                                             std::uint32_t address);

// The INFO event on logical tile 0's host runtime; `first_*` are its placed first plan address,
// first packet copy source and first run table, each left out when absent.
void log_packed_host_runtime(const HostRuntimePlacement& placement,
                             std::optional<std::uint32_t> first_plan,
                             std::optional<std::uint32_t> first_packet,
                             std::optional<std::uint32_t> first_run_table);

// The DEBUG event after every tile's host runtime is packed: least and greatest placed end.
void log_packed_host_plans(std::span<const HostRuntimePlacement> placements);

// Host runtime packing and relocation of every tile, after the reservations and before template
// record placement, per tile on the worker pool: each tile's plans are packed, their
// synchronisation area is added to their ordinary data objects, and every address that points
// at a packed object is rewritten to where it was placed. The provisional plans are taken over
// and come back placed: nothing that read them before sees them change. Events and the failure
// returned are those of packing in tile order.
struct HostRuntimeTables {
  std::vector<TileHostPlans> host_plans;                       // per tile, placed
  std::vector<std::vector<AddressRange>> host_runtime_ranges;  // per tile, sorted
  std::vector<std::uint32_t> worker_sync_addresses;            // per tile
  std::vector<std::uint32_t> completion_addresses;             // per tile
};

[[nodiscard]] Result<HostRuntimeTables> pack_host_runtimes(
    std::span<const TilePlacementInput> tiles, std::vector<TileHostPlans> provisional,
    const CodeReservations& reservations, std::span<const std::uint32_t> program_sizes);

}  // namespace qel_runtime
