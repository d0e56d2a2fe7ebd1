// Code reservations and host runtime packing. Reservations take whole elements so that the
// final link and the host phase programs can share nothing with data; the synchronisation area
// is packed as ordinary data (never interleaved memory), packets and run tables anywhere free.
#include "static_object_placement.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "qel_runtime/address.hpp"
#include "qel_support/checked.hpp"
#include "qel_support/log.hpp"
#include "qel_support/parallel.hpp"
#include "qel_support/tile_memory_map.hpp"

namespace qel_runtime {
namespace {

// Module name under which this file's log lines are enabled and emitted.
constexpr std::string_view kModule = "qel_runtime";
// Reservations are rounded up to this granularity, so a program or support image reservation
// always covers whole executable elements.
constexpr std::uint32_t kElement = qel_support::tile_memory::kExecutableElement;

using qel_support::checked_add;

// Formats with a 0x prefix; for example 4096 becomes "0x1000".
std::string hex(std::uint32_t value) { return fmt::format("{:#x}", value); }

// [(1, 2), (3, 4)]
std::string debug_ranges(std::span<const AddressRange> ranges) {
  // An empty span gives "[]".
  std::string out = "[";
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("({}, {})", ranges[i].start, ranges[i].end);
  }
  return out + "]";
}

// Rounds to whole elements; sizes are below the end of tile memory, so this cannot overflow
// unless the size itself is absurd, which the checked end below reports.
std::optional<std::uint32_t> whole_elements(std::uint32_t size) {
  // For example, with 0x400-byte elements a size of 0x401 rounds to 0x800 and a size of 0x400
  // stays 0x400.
  return qel_support::checked_align_up(size, kElement);
}

// On a provisional address already in `into`, the entry from `from` replaces it, so the map merged
// last wins.
void add_relocations(RelocationMap& into, const RelocationMap& from) {
  for (const auto& [provisional, placed] : from) into.insert_or_assign(provisional, placed);
}

}  // namespace

// Searches for a base with no reservations besides the tile's allocations, then ends the range at
// the rounded size; with 0x400-byte elements, a 0x300-byte program at base 0x8000 reserves
// [0x8000, 0x8400).
Result<AddressRange> reserve_generated_program(const TilePlacementInput& tile, std::uint32_t size) {
  auto base = executable_region_base_for_tile(tile.allocation_ranges, tile.tile, tile.runtime_end,
                                              size, {});
  if (!base) return std::unexpected(base.error());
  const auto rounded = whole_elements(size);
  const auto end = rounded ? checked_add(*base, *rounded) : std::nullopt;
  // Covers both an overflowing rounding and an overflowing end address.
  if (!end) return fail("generated program reservation overflow");
  return AddressRange{*base, *end};
}

Result<AddressRange> reserve_support_image(const TilePlacementInput& tile,
                                           AddressRange program_reservation,
                                           std::uint64_t image_bytes) {
  // Image sizes arrive as 64-bit counts; one that does not fit in 32 bits fails here with the
  // narrowing error.
  const auto length = qel_support::narrow<std::uint32_t>(image_bytes);
  if (!length) return fail(length.error());
  const auto reserved = whole_elements(*length);
  if (!reserved) return fail("support image reservation overflow");
  const AddressRange program[] = {program_reservation};
  // Unlike the program search, this one is given the tile's program reservation and looks for room
  // for the already rounded length.
  auto base = executable_region_base_for_tile(tile.allocation_ranges, tile.tile, tile.runtime_end,
                                              *reserved, program);
  if (!base) return std::unexpected(base.error());
  const auto end = checked_add(*base, *reserved);
  if (!end) return fail("support image reservation overflow");
  return AddressRange{*base, *end};
}

Result<CodeReservations> reserve_code_for_tiles(std::span<const TilePlacementInput> tiles,
                                                std::span<const std::uint32_t> program_sizes,
                                                std::span<const std::uint64_t> image_sizes) {
  // All program reservations are made before any support image, because each support search reads
  // its own tile's program reservation. Both size spans are indexed like `tiles`. A failure in
  // either pass returns its error and no reservations.
  auto programs = qel_support::parallel_map(tiles.size(), [&](std::size_t i) {
    return reserve_generated_program(tiles[i], program_sizes[i]);
  });
  if (!programs) return std::unexpected(programs.error());
  auto supports = qel_support::parallel_map(tiles.size(), [&](std::size_t i) {
    return reserve_support_image(tiles[i], (*programs)[i], image_sizes[i]);
  });
  if (!supports) return std::unexpected(supports.error());
  return CodeReservations{std::move(*programs), std::move(*supports)};
}

Result<HostRuntimePlacement> pack_host_runtime(const TilePlacementInput& tile,
                                               const HostRuntimeObjects& objects,
                                               AddressRange program_reservation,
                                               AddressRange support_reservation,
                                               std::uint32_t preliminary_size) {
  HostRuntimePlacement out;
  // The synchronisation object follows the tile's host objects at the next aligned address; with
  // an alignment of 16, an `objects.end` of 0x1234 puts it at 0x1240. This is its provisional
  // address, which the packing below relocates.
  const auto sync_start = qel_support::checked_align_up(objects.end, kWorkerSyncAlignment);
  const auto sync_end = sync_start ? checked_add(*sync_start, kWorkerSyncBytes) : std::nullopt;
  if (!sync_end) return fail("static host runtime address overflow");
  out.worker_sync_object = {*sync_start, *sync_end};

  // The control program only fills its preliminary size. With a reservation of [0x8000, 0x8800)
  // and 0x300 preliminary bytes, the tail [0x8300, 0x8800) is offered to the executable objects.
  const auto tail_start = checked_add(program_reservation.start, preliminary_size);
  if (!tail_start) return fail("generated program tail overflow");

  // Host phase programs may use what the control program leaves of its reservation.
  const AddressRange code_reserved[] = {program_reservation, support_reservation};
  const AddressRange program_tail[] = {{*tail_start, program_reservation.end}};
  auto executable =
      pack_executable_objects_for_tile(tile.allocation_ranges, tile.tile, tile.runtime_end,
                                       objects.executable_objects, code_reserved, program_tail);
  if (!executable) return std::unexpected(executable.error());
  out.relocations = std::move(executable->relocations);

  // Data must not land in any element holding executable objects or in either code reservation, so
  // both are excluded from the data searches below.
  std::vector<AddressRange> reserved = executable->elements;
  reserved.push_back(program_reservation);
  reserved.push_back(support_reservation);
  const AddressRange sync_object[] = {out.worker_sync_object};
  // The sync object is packed alone with the flag false, the data objects below with true. Its
  // relocation therefore comes from this call's map.
  auto ordinary = pack_data_objects_for_tile(tile.allocation_ranges, tile.tile, tile.runtime_end,
                                             sync_object, false, reserved);
  if (!ordinary) return std::unexpected(ordinary.error());
  add_relocations(out.relocations, ordinary->relocations);
  out.ranges = std::move(ordinary->occupied);
  out.ranges.insert(out.ranges.end(), executable->occupied.begin(), executable->occupied.end());

  // The data objects must also avoid the sync object and the executable objects already placed, so
  // everything occupied so far joins the exclusions.
  std::vector<AddressRange> data_reserved = out.ranges;
  data_reserved.insert(data_reserved.end(), reserved.begin(), reserved.end());
  auto data = pack_data_objects_for_tile(tile.allocation_ranges, tile.tile, tile.runtime_end,
                                         objects.data_objects, true, data_reserved);
  if (!data) return std::unexpected(data.error());
  add_relocations(out.relocations, data->relocations);
  out.ranges.insert(out.ranges.end(), data->occupied.begin(), data->occupied.end());
  // After sorting by start, the first range gives the start. The end is taken as the largest end
  // rather than the last range's end, since a range starting earlier may end later.
  std::ranges::sort(out.ranges);

  // Fails if the packing above left no entry for the sync object's provisional start. Completion
  // is signalled at the same placed address.
  auto worker_sync = relocate(out.relocations, out.worker_sync_object.start);
  if (!worker_sync) return std::unexpected(worker_sync.error());
  out.worker_sync = *worker_sync;
  out.completion = *worker_sync;
  // With nothing packed, `start` and `end` keep their default values.
  if (!out.ranges.empty()) {
    out.start = out.ranges.front().start;
    out.end = std::ranges::max(out.ranges, {}, &AddressRange::end).end;
  }
  return out;
}

Result<std::uint32_t> relocate(const RelocationMap& relocations, std::uint32_t address) {
  // Lookup is by exact provisional address; an address inside an object other than its start is
  // reported missing.
  const auto found = relocations.find(address);
  if (found == relocations.end()) {
    return fail(fmt::format("missing relocation for static object {:#x}", address));
  }
  return found->second;
}

void log_packed_host_runtime(const HostRuntimePlacement& placement,
                             std::optional<std::uint32_t> first_plan,
                             std::optional<std::uint32_t> first_packet,
                             std::optional<std::uint32_t> first_run_table) {
  namespace log = qel_support::log;
  // Returns before any string is formatted when Info logging is off for this module.
  if (!log::enabled(log::Level::Info, kModule)) return;
  std::vector<log::Field> fields;
  fields.emplace_back("ranges", debug_ranges(placement.ranges));
  if (first_plan) fields.emplace_back("first_plan", hex(*first_plan));
  if (first_packet) fields.emplace_back("first_packet", hex(*first_packet));
  if (first_run_table) fields.emplace_back("first_run_table", hex(*first_run_table));
  fields.emplace_back("worker_sync", hex(placement.worker_sync));
  fields.emplace_back("completion", hex(placement.completion));
  log::emit_fields(log::Level::Info, kModule, "packed segmented host runtime", fields);
}

void log_packed_host_plans(std::span<const HostRuntimePlacement> placements) {
  // With no placements both bounds stay at the plan area base. Otherwise they are the smallest and
  // largest end over all tiles.
  std::uint32_t minimum = qel_support::tile_memory::kPlanAreaBase;
  std::uint32_t maximum = minimum;
  if (!placements.empty()) {
    minimum = std::ranges::min(placements, {}, &HostRuntimePlacement::end).end;
    maximum = std::ranges::max(placements, {}, &HostRuntimePlacement::end).end;
  }
  QEL_DEBUG(kModule, "packed host exchange plans", {"minimum_end", hex(minimum)},
            {"maximum_end", hex(maximum)});
}

namespace {

// Rewrites every address of `plans` that points at one of its objects. The idle program's
// address is only read by idle phases; without any (no host transfers at all) its provisional
// start may be the synchronisation area's, whose placement then owns that key.
Result<void> relocate_host_plans(TileHostPlans& plans, const HostRuntimePlacement& placement) {
  const auto& relocations = placement.relocations;
  // Fewer active plans than phases means some phase is idle. Only then is the idle address
  // rewritten; with 3 phases and 2 active it is relocated, with 2 and 2 it is left as is.
  if (plans.active.size() < plans.phase_count) {
    auto idle = relocate(relocations, plans.idle_address);
    if (!idle) return std::unexpected(idle.error());
    plans.idle_address = *idle;
  }
  for (auto& phase : plans.active) {
    auto address = relocate(relocations, phase.address);
    if (!address) return std::unexpected(address.error());
    // The packet source is rewritten together with the phase address. The run table is rewritten
    // only when the phase has one.
    auto source = relocate(relocations, phase.packet_copy.source);
    if (!source) return std::unexpected(source.error());
    phase.address = *address;
    phase.packet_copy.source = *source;
    if (phase.run_table) {
      auto table = relocate(relocations, *phase.run_table);
      if (!table) return std::unexpected(table.error());
      phase.run_table = *table;
    }
  }
  // The placed sync object joins the tile's ordinary data objects, and the plans' bounds become
  // the placed runtime's.
  plans.ordinary_data_objects.push_back(placement.worker_sync_object);
  plans.start = placement.start;
  plans.end = placement.end;
  return {};
}

}  // namespace

Result<HostRuntimeTables> pack_host_runtimes(std::span<const TilePlacementInput> tiles,
                                             std::vector<TileHostPlans> host_plans,
                                             const CodeReservations& reservations,
                                             std::span<const std::uint32_t> program_sizes) {
  // Each tile's packing reads only its own inputs and rewrites only its own plans, so the tiles
  // are packed on the worker pool. Every task reports its outcome as a value: the walk below
  // then logs and fails in tile order, exactly as packing one tile after the other would.
  auto outcomes = qel_support::parallel_map(
      tiles.size(), [&](std::size_t i) -> Result<Result<HostRuntimePlacement>> {
        auto& plans = host_plans[i];
        // Borrows the tile's provisional objects and end; the plans are rewritten in place only
        // after packing succeeds.
        const HostRuntimeObjects objects{.executable_objects = plans.executable_objects,
                                         .data_objects = plans.data_objects,
                                         .end = plans.end};
        auto placed = pack_host_runtime(tiles[i], objects, reservations.programs[i],
                                        reservations.supports[i], program_sizes[i]);
        if (!placed) return placed;
        if (auto relocated = relocate_host_plans(plans, *placed); !relocated) {
          return Result<HostRuntimePlacement>(std::unexpected(relocated.error()));
        }
        return placed;
      });
  if (!outcomes) return std::unexpected(outcomes.error());

  HostRuntimeTables out;
  out.host_runtime_ranges.reserve(tiles.size());
  out.worker_sync_addresses.reserve(tiles.size());
  out.completion_addresses.reserve(tiles.size());
  std::vector<HostRuntimePlacement> placements;
  placements.reserve(tiles.size());
  // Tiles are walked in input order. The first failed tile returns its error after the earlier
  // tiles have been logged, and no tables are returned.
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    auto& placed = (*outcomes)[i];
    if (!placed) return std::unexpected(placed.error());
    const auto& plans = host_plans[i];
    // Only the tile whose id is 0, wherever it appears in `tiles`, is logged in detail.
    if (tiles[i].tile == 0) {
      std::optional<std::uint32_t> first_plan;
      std::optional<std::uint32_t> first_packet;
      std::optional<std::uint32_t> first_run_table;
      // Phase 0 is read only when the tile has phases. The packet and run table stay unset when
      // that phase has none.
      if (plans.phase_count != 0) {
        first_plan = plans.address(0);
        if (const auto copy = plans.packet_copy(0)) first_packet = copy->source;
        first_run_table = plans.run_table(0);
      }
      log_packed_host_runtime(*placed, first_plan, first_packet, first_run_table);
    }
    out.host_runtime_ranges.push_back(std::move(placed->ranges));
    out.worker_sync_addresses.push_back(placed->worker_sync);
    out.completion_addresses.push_back(placed->completion);
    placements.push_back(std::move(*placed));
  }
  log_packed_host_plans(placements);
  // The plans, relocated in place by the tasks, move into the result. Each runtime range's
  // ownership moved out of its placement above.
  out.host_plans = std::move(host_plans);
  return out;
}

}  // namespace qel_runtime
