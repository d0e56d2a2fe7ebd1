// The packaging pipeline's stages in order. Per-tile work runs on the worker pool and collects
// its results in program order; links, host runtime and template record placement and
// application assembly run on the calling thread, one after the other.
#include "packaging_pipeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "qel_exchange/host_packets.hpp"
#include "qel_exchange/topology.hpp"
#include "qel_runtime/package_graph.hpp"
#include "qel_support/log.hpp"
#include "qel_support/parallel.hpp"
#include "qel_support/tile_memory_map.hpp"
#include "support_image_links.hpp"
#include "template_data_placement.hpp"
#include "tile_image_assembly.hpp"

namespace qel_runtime {

namespace {

namespace log = qel_support::log;
using qel_compiler::LoweredTileProgram;
using qel_package::Application;

// The module name attached to every log event this file emits.
constexpr std::string_view kModule = "qel_runtime";

// Formats a value as prefixed hexadecimal for log fields, e.g. 4096 gives "0x1000".
std::string hex(std::uint64_t value) { return fmt::format("{:#x}", value); }

// Later stages index the per-tile tables by a program's logical tile: program i must be tile i.
Result<void> check_programs_match_schedule(std::span<const LoweredTileProgram> programs,
                                           std::uint16_t tile_count) {
  // The count is checked first, so the loop below sees exactly one program per schedule tile.
  if (programs.size() != tile_count) {
    return fail(fmt::format("{} lowered tile programs given for a schedule of {} tiles",
                            programs.size(), tile_count));
  }
  // Order is checked, not just coverage: programs for tiles 0, 2, 1 fail at index 1 even though
  // each tile has a program.
  for (std::size_t i = 0; i < programs.size(); ++i) {
    if (programs[i].tile != i) {
      return fail(fmt::format(
          "lowered tile program {} is for tile {}: programs must be in logical tile order", i,
          programs[i].tile));
    }
  }
  return {};
}

// The schedule's allocations, then the overlay's.
Result<std::vector<std::vector<AddressRange>>> allocation_ranges_by_tile(
    const qel_compiler::Schedule& schedule, std::span<const qel_compiler::Allocation> more) {
  // One list per schedule tile, so a tile without allocations still has an empty entry at its
  // index.
  std::vector<std::vector<AddressRange>> out(schedule.tile_count);
  for (const std::span<const qel_compiler::Allocation> allocations :
       {std::span<const qel_compiler::Allocation>(schedule.allocations), more}) {
    for (const auto& allocation : allocations) {
      // The tile is checked before it is used as an index into `out`.
      if (allocation.tile >= schedule.tile_count) {
        return fail("allocation tile exceeds schedule tile count");
      }
      // An allocation whose range cannot be formed fails the whole table with that error.
      auto range = allocation_range(allocation);
      if (!range) return std::unexpected(range.error());
      out[allocation.tile].push_back(*range);
    }
  }
  return out;
}

// The overlay's allocations are validated with the schedule's, in one list: only then does an
// overlap between the two show.
Result<void> validate_allocations(const qel_compiler::Schedule& schedule,
                                  std::span<const qel_compiler::Allocation> more) {
  // Without overlay allocations the schedule validates its own list, so no combined copy is made.
  if (more.empty()) {
    if (auto r = schedule.validate_allocations(); !r) return std::unexpected(r.error());
    return {};
  }
  // Schedule allocations come first, then the overlay's, in the order they are listed.
  std::vector<qel_compiler::Allocation> all;
  all.reserve(schedule.allocations.size() + more.size());
  all.insert(all.end(), schedule.allocations.begin(), schedule.allocations.end());
  all.insert(all.end(), more.begin(), more.end());
  if (auto r = schedule.validate_allocations(all); !r) return std::unexpected(r.error());
  return {};
}

// Counts only the Exchange steps; other step kinds do not count as launches.
std::size_t exchange_steps(const LoweredTileProgram& program) {
  return static_cast<std::size_t>(std::ranges::count_if(
      program.steps, [](const auto& step) { return step.exchange() != nullptr; }));
}

Result<std::size_t> exchange_launch_count(std::span<const LoweredTileProgram> programs) {
  // The first program sets the count that every other program must match; with no programs the
  // count is zero. For example, counts 3, 3, 4 fail at the third program.
  const std::size_t count = programs.empty() ? 0 : exchange_steps(programs.front());
  for (const auto& program : programs) {
    if (exchange_steps(program) != count) {
      return fail("per-tile programs disagree on exchange launch count");
    }
  }
  return count;
}

void log_plan_ends(std::span<const TileExchangePlans> plans) {
  // With no plans, both bounds report the plan area base.
  std::uint32_t minimum = qel_support::tile_memory::kPlanAreaBase;
  std::uint32_t maximum = minimum;
  if (!plans.empty()) {
    // Compares plans by their end address; only the two end values are logged.
    const auto [least, greatest] = std::ranges::minmax(plans, {}, &TileExchangePlans::end);
    minimum = least.end;
    maximum = greatest.end;
  }
  QEL_DEBUG(kModule, "deduplicated device exchange plans", {"minimum_plan_end", hex(minimum)},
            {"maximum_plan_end", hex(maximum)});
}

// The combined list, with an event per transfer; the hierarchy lookup is also a check and is
// made whether or not the event is enabled.
Result<std::vector<StaticHostTransfer>> host_transfers_of(const StaticHostLayout& host) {
  std::vector<StaticHostTransfer> transfers = host.transfers();
  for (std::size_t index = 0; index < transfers.size(); ++index) {
    const auto& transfer = transfers[index];
    // The lookup runs for every transfer, and its failure aborts the stage, before the log level
    // is checked.
    auto hierarchy = qel_exchange::host_hierarchy(transfer.physical_tile);
    if (!hierarchy) return std::unexpected(hierarchy.error());
    // When debug events are off, the field list is never built.
    if (!log::enabled(log::Level::Debug, kModule)) continue;
    std::vector<log::Field> fields = {{"index", index},
                                      {"direction", std::string(to_string(transfer.direction))},
                                      {"physical_tile", transfer.physical_tile},
                                      {"xreq_physical_tile", hierarchy->xreq_physical_tile},
                                      {"tile_address", hex(transfer.tile_address)},
                                      {"host_offset", hex(transfer.host_offset)},
                                      {"bytes", transfer.bytes}};
    // Only a transfer that has a copy destination adds that field.
    if (transfer.copy_destination) {
      fields.emplace_back("copy_destination", hex(*transfer.copy_destination));
    }
    log::emit_fields(log::Level::Debug, kModule, "planned static host transfer", fields);
  }
  return transfers;
}

// A physical tile and the logical tile of the first program mapped to it.
struct CompletionTile {
  std::uint32_t physical = 0;
  std::uint16_t logical = 0;
};

// The first output slice's tile, else the first program's; its logical tile is the first
// program that maps to it.
Result<CompletionTile> completion_tile(const ExecutableGraph& graph,
                                       std::span<const LoweredTileProgram> programs,
                                       const qel_exchange::Topology& topology) {
  std::optional<std::uint32_t> physical;
  // Bindings with no slices are skipped, so the first binding that has a slice decides.
  for (const auto& binding : graph.outputs) {
    if (!binding.slices.empty()) {
      physical = binding.slices.front().tile;
      break;
    }
  }
  // Falls back to the first program's physical tile; if the topology cannot map it, `physical`
  // stays empty and the call fails below.
  if (!physical && !programs.empty()) {
    if (auto first = topology.physical(programs.front().tile)) physical = *first;
  }
  if (!physical) return fail("static graph has no tile for diagnostic completion");
  // Several programs could map to one physical tile; the first match supplies the logical tile.
  for (const auto& program : programs) {
    const auto mapped = topology.physical(program.tile);
    if (mapped && *mapped == *physical) return CompletionTile{*physical, program.tile};
  }
  // Reached when the chosen output tile is not the physical tile of any program.
  return fail("diagnostic completion tile is outside the schedule");
}

void log_packaged(const Application& app, const ExecutableGraph& graph, const GraphOverlay& overlay,
                  std::size_t exchange_count, std::size_t max_program_bytes,
                  const FinalLinks& links, std::span<const std::uint32_t> program_bases) {
  // Returns before the scans below when info events are off, so they cost nothing then.
  if (!log::enabled(log::Level::Info, kModule)) return;
  std::optional<std::uint32_t> least_image;
  std::optional<std::uint32_t> greatest_image;
  // Scans every segment of every cached image; `value_or` seeds each bound with the first address
  // seen, and with no segments both bounds are logged as 0.
  for (const auto& [key, image] : links.cache) {
    for (const auto& segment : image->segments) {
      least_image = std::min(least_image.value_or(segment.address), segment.address);
      greatest_image = std::max(greatest_image.value_or(segment.address), segment.address);
    }
  }
  std::uint32_t least_base = 0;
  std::uint32_t greatest_base = 0;
  // With no programs, both program bases are logged as 0.
  if (!program_bases.empty()) {
    least_base = std::ranges::min(program_bases);
    greatest_base = std::ranges::max(program_bases);
  }
  // Host outputs count both the graph's and the overlay's, matching the bindings that assembly()
  // adds.
  QEL_INFO(kModule, "packaged static executable graph", {"tiles", app.tiles.size()},
           {"exchange_launches", exchange_count}, {"host_inputs", graph.host_inputs.size()},
           {"host_outputs", graph.host_outputs.size() + overlay.host_outputs.size()},
           {"max_program_bytes", max_program_bytes}, {"distinct_image_bases", links.cache.size()},
           {"minimum_image_base", hex(least_image.value_or(0))},
           {"maximum_image_base", hex(greatest_image.value_or(0))},
           {"minimum_program_base", hex(least_base)}, {"maximum_program_base", hex(greatest_base)});
}

}  // namespace

std::string_view to_string(PackagingStage stage) {
  switch (stage) {
    case PackagingStage::Plan:
      return "plan";
    case PackagingStage::FirstPass:
      return "first pass";
    case PackagingStage::Placement:
      return "placement";
    case PackagingStage::SecondPassAndFinalLink:
      return "second pass and final link";
    case PackagingStage::FinalPassAndOverlapCheck:
      return "final pass and overlap check";
    case PackagingStage::Assembly:
      return "assembly";
  }
  // Reached only for a value outside the listed stages.
  return "unknown";
}

// Uses the fixed K730 topology; every later stage reads its tile count and physical mapping.
PackagingPipeline::PackagingPipeline(const ExecutableGraph& graph,
                                     std::span<const std::vector<std::uint8_t>> objects,
                                     PackagingOptions options, GraphOverlay overlay)
    : graph_(graph),
      objects_(objects),
      options_(std::move(options)),
      overlay_(overlay),
      topology_(qel_exchange::Topology::k730()) {}

// The stages run in a fixed order, and each one reads tables that the earlier ones filled; the
// first failure ends the run, and the observer sees only stages that succeeded.
Result<Application> PackagingPipeline::run() && {
  // Refused before any work: the control program's repeat loop and the host calls need a run.
  if (options_.invocations == 0) {
    return fail("static graph invocation count must be nonzero");
  }
  if (auto r = plan(); !r) return std::unexpected(r.error());
  stage_done(PackagingStage::Plan);
  if (auto r = first_pass(); !r) return std::unexpected(r.error());
  stage_done(PackagingStage::FirstPass);
  // Placement needs every program's measured size and its preliminary image's.
  if (auto r = placement(); !r) return std::unexpected(r.error());
  stage_done(PackagingStage::Placement);
  // From here on, every static object's tile address is final: the passes below read the placed
  // plans.
  if (auto r = second_pass_and_final_link(); !r) return std::unexpected(r.error());
  stage_done(PackagingStage::SecondPassAndFinalLink);
  if (auto r = final_pass_and_overlap_check(); !r) return std::unexpected(r.error());
  stage_done(PackagingStage::FinalPassAndOverlapCheck);
  auto app = assembly();
  if (!app) return std::unexpected(app.error());
  stage_done(PackagingStage::Assembly);
  return app;
}

// Without an observer, finishing a stage has no effect.
void PackagingPipeline::stage_done(PackagingStage stage) const {
  if (observer_) observer_(stage, tables_);
}

Result<void> PackagingPipeline::plan() {
  const auto& schedule = graph_.schedule;
  // Every discovered tile must be scheduled, so that logical tile i ranges over the whole
  // topology.
  if (schedule.tile_count != topology_.tile_count()) {
    return fail("the direct K730 runtime requires a schedule for every discovered tile");
  }
  if (auto r = validate_resident_host_bindings(graph_, topology_, overlay_); !r) {
    return std::unexpected(r.error());
  }
  // Checked before any lowering, so conflicting allocations fail the run before any other work.
  if (auto r = validate_allocations(schedule, overlay_.allocations); !r) {
    return std::unexpected(r.error());
  }

  PlannedTables& planned = tables_.planned;
  // Given programs are moved out and the optional is reset, so the options no longer hold a
  // moved-from copy.
  if (options_.lowered_programs) {
    planned.programs = std::move(*options_.lowered_programs);
    options_.lowered_programs.reset();
  } else {
    auto lowered = schedule.lower_tile_programs(topology_);
    if (!lowered) return std::unexpected(lowered.error());
    planned.programs = std::move(*lowered);
  }
  const auto& programs = planned.programs;
  // From here on, program i is the program of logical tile i: the per-tile tables rely on it.
  if (auto r = check_programs_match_schedule(programs, schedule.tile_count); !r) {
    return std::unexpected(r.error());
  }
  // Profile code is either absent or one entry per program; emit and assembly index it per tile.
  if (!options_.profile_code.empty() && options_.profile_code.size() != programs.size()) {
    return fail("profile layout tile count differs from schedule");
  }
  auto allocation_ranges = allocation_ranges_by_tile(schedule, overlay_.allocations);
  if (!allocation_ranges) return std::unexpected(allocation_ranges.error());
  planned.allocation_ranges_by_tile = std::move(*allocation_ranges);
  auto exchange_count = exchange_launch_count(programs);
  if (!exchange_count) return std::unexpected(exchange_count.error());
  planned.exchange_count = *exchange_count;

  // These are the provisional exchange plans; placement later replaces them with placed ones.
  auto exchange_plans =
      build_tile_exchange_plans_for_tiles(programs, {.template_regions = options_.template_regions,
                                                     .exchange_count = planned.exchange_count,
                                                     .profile_code = options_.profile_code,
                                                     .invocations = options_.invocations});
  if (!exchange_plans) return std::unexpected(exchange_plans.error());
  planned.tile_exchange_plans = std::move(*exchange_plans);
  log_plan_ends(planned.tile_exchange_plans);

  auto host = build_static_host_layout(graph_, options_.invocations, overlay_);
  if (!host) return std::unexpected(host.error());
  planned.host = std::move(*host);
  auto host_transfers = host_transfers_of(planned.host);
  if (!host_transfers) return std::unexpected(host_transfers.error());
  planned.host_transfers = std::move(*host_transfers);
  // Built once from the combined transfer list and shared by every tile's host planning.
  const ActiveHostPhases active_host_phases(planned.host_transfers);
  // Each tile's host plans begin at that tile's exchange plan end, so the exchange plans must
  // exist first; a failure of the map is returned as the stage's error.
  auto host_plans = qel_support::parallel_map(programs.size(), [&](std::size_t i) {
    return build_tile_host_plans(programs[i], planned.tile_exchange_plans[i].end, topology_,
                                 planned.host_transfers, active_host_phases,
                                 planned.host.weights.size(), planned.host.inputs.size());
  });
  if (!host_plans) return std::unexpected(host_plans.error());
  planned.tile_host_plans = std::move(*host_plans);
  return {};
}

Result<void> PackagingPipeline::first_pass() {
  const PlannedTables& planned = tables_.planned;
  // The provisional plans: only the programs' sizes are learnt here.
  const CodeGenerationInputs inputs{.programs = planned.programs,
                                    .exchange_plans = planned.tile_exchange_plans,
                                    .host_plans = planned.tile_host_plans,
                                    .host_phases = host_phase_counts(),
                                    .profile_code = options_.profile_code,
                                    .invocations = options_.invocations};
  // Template handling is requested only when template regions were given.
  auto first = first_generation_pass(inputs, objects_, !options_.template_regions.empty());
  if (!first) return std::unexpected(first.error());
  tables_.first = std::move(*first);
  return {};
}

// One input per program, in program order, so the index matches the logical tile.
std::vector<TilePlacementInput> PackagingPipeline::placement_inputs() const {
  const PlannedTables& planned = tables_.planned;
  std::vector<TilePlacementInput> tiles;
  tiles.reserve(planned.programs.size());
  for (std::size_t i = 0; i < planned.programs.size(); ++i) {
    // A tile's runtime area ends where its exchange plan area ends.
    tiles.push_back({.tile = planned.programs[i].tile,
                     .allocation_ranges = planned.allocation_ranges_by_tile[i],
                     .runtime_end = planned.tile_exchange_plans[i].end});
  }
  return tiles;
}

Result<void> PackagingPipeline::placement() {
  PlannedTables& planned = tables_.planned;
  PlacedTables& placed = tables_.placed;
  // Placement changes no exchange plan area's end, so the inputs hold for all three steps.
  const std::vector<TilePlacementInput> tiles = placement_inputs();
  // Sizes of the preliminary images, in the order that the preliminary links list them.
  std::vector<std::uint64_t> image_sizes;
  image_sizes.reserve(tiles.size());
  for (const auto& image : tables_.first.preliminary.images) {
    image_sizes.push_back(image->bytes.size());
  }
  auto reservations = reserve_code_for_tiles(tiles, tables_.first.program_sizes, image_sizes);
  if (!reservations) return std::unexpected(reservations.error());
  placed.reservations = std::move(*reservations);

  // The host plans are moved in, and the placed copies come back in `placed.host_runtime`.
  auto host_runtime = pack_host_runtimes(tiles, std::move(planned.tile_host_plans),
                                         placed.reservations, tables_.first.program_sizes);
  // Cleared straight after the move, whether or not packing succeeded, so the planned table holds
  // no moved-from plans.
  planned.tile_host_plans.clear();
  if (!host_runtime) return std::unexpected(host_runtime.error());
  placed.host_runtime = std::move(*host_runtime);

  // Template records are placed after the host runtime because they must avoid its ranges and the
  // code reservations.
  auto records =
      place_template_records(planned.programs, tiles, std::move(planned.tile_exchange_plans),
                             placed.host_runtime.host_runtime_ranges, placed.reservations);
  // As with the host plans, only the placed exchange plans stay valid from here on.
  planned.tile_exchange_plans.clear();
  if (!records) return std::unexpected(records.error());
  placed.tile_exchange_plans = std::move(records->exchange_plans);
  placed.template_record_ranges = std::move(records->template_record_ranges);
  return {};
}

// Valid only after placement: it reads the placed plans, because the planned ones have been
// cleared.
CodeGenerationInputs PackagingPipeline::placed_inputs() const {
  return {.programs = tables_.planned.programs,
          .exchange_plans = tables_.placed.tile_exchange_plans,
          .host_plans = tables_.placed.host_runtime.host_plans,
          .host_phases = host_phase_counts(),
          .profile_code = options_.profile_code,
          .invocations = options_.invocations};
}

// The phase counts come from the planned host layout, which placement leaves untouched.
HostPhaseCounts PackagingPipeline::host_phase_counts() const {
  const StaticHostLayout& host = tables_.planned.host;
  return {
      .weights = host.weights.size(), .inputs = host.inputs.size(), .outputs = host.outputs.size()};
}

Result<void> PackagingPipeline::second_pass_and_final_link() {
  const PlacedTables& placed = tables_.placed;
  // The second pass reads the first pass's sizes and links, so it must follow placement in run().
  auto second = second_generation_pass_and_final_link(
      placed_inputs(), objects_, tables_.first, tables_.planned.allocation_ranges_by_tile,
      placed.reservations.programs, placed.host_runtime.host_runtime_ranges,
      placed.template_record_ranges);
  if (!second) return std::unexpected(second.error());
  tables_.second = std::move(*second);
  return {};
}

Result<void> PackagingPipeline::final_pass_and_overlap_check() {
  const PlacedTables& placed = tables_.placed;
  const SecondPass& second = tables_.second;
  // Each program is emitted again at its final base; a size that differs from the second pass
  // fails here.
  auto generated = final_generation_pass(placed_inputs(), second.final_links.images,
                                         second.program_bases, second.preliminary_generated);
  if (!generated) return std::unexpected(generated.error());
  tables_.generated = std::move(*generated);
  // The schedule's allocations, then the overlay's: the first conflict is still the first in
  // the one list they make.
  for (const std::span<const qel_compiler::Allocation> allocations :
       {std::span<const qel_compiler::Allocation>(graph_.schedule.allocations),
        overlay_.allocations}) {
    if (auto r = check_generated_overlaps(
            allocations, placed.tile_exchange_plans, second.program_bases, tables_.generated,
            second.final_links.images, placed.host_runtime.host_runtime_ranges,
            placed.template_record_ranges);
        !r) {
      return r;
    }
  }
  return {};
}

Result<Application> PackagingPipeline::assembly() {
  const PlannedTables& planned = tables_.planned;
  const PlacedTables& placed = tables_.placed;
  const SecondPass& second = tables_.second;
  const auto& programs = planned.programs;
  auto initial = initial_data(graph_.initial_buffers);
  if (!initial) return std::unexpected(initial.error());
  auto completion = completion_tile(graph_, programs, topology_);
  if (!completion) return std::unexpected(completion.error());
  // Measured before the per-tile work below moves each generated program out of
  // `tables_.generated`.
  std::size_t max_program_bytes = 0;
  for (const auto& code : tables_.generated) {
    max_program_bytes = std::max(max_program_bytes, code.size());
  }

  // Each tile's image is made on the worker pool; the package takes the tiles' blobs in program
  // order, so blob indices do not depend on the pool.
  auto prepared = qel_support::parallel_map(programs.size(), [&](std::size_t i) {
    return prepare_tile_image(topology_,
                              {.logical_tile = programs[i].tile,
                               .generated = std::move(tables_.generated[i]),
                               .program_base = second.program_bases[i],
                               .image = second.final_links.images[i].get(),
                               .host_plans = &placed.host_runtime.host_plans[i],
                               .completion_address = placed.host_runtime.completion_addresses[i],
                               .worker_sync_address = placed.host_runtime.worker_sync_addresses[i],
                               .exchange_plans = &placed.tile_exchange_plans[i],
                               .host_runtime_ranges = placed.host_runtime.host_runtime_ranges[i],
                               .host_transfers = planned.host_transfers,
                               .staging_address = planned.host.staging_address,
                               .initial = &*initial,
                               .profiling = !options_.profile_code.empty()});
  });
  if (!prepared) return std::unexpected(prepared.error());
  Application app;
  for (auto& tile : *prepared) add_tile_image(app, std::move(tile));
  // The tile images have been moved into the application; the emptied entries are dropped.
  prepared->clear();
  // The sort is stable, so tiles with the same physical tile keep program order.
  std::ranges::stable_sort(app.tiles, {}, &qel_package::TileImage::physical_tile);

  // The outputs are listed as graph outputs, host outputs, overlay host outputs, and then the
  // completion binding last.
  app.inputs = graph_.host_inputs;
  app.weights = graph_.host_weights;
  app.outputs = graph_.outputs;
  app.outputs.insert(app.outputs.end(), graph_.host_outputs.begin(), graph_.host_outputs.end());
  app.outputs.insert(app.outputs.end(), overlay_.host_outputs.begin(), overlay_.host_outputs.end());
  // A single 4-byte u32 binding read from the completion address that belongs to the completion
  // tile's logical index.
  app.outputs.push_back(
      {.name = kRuntimeCompletionBinding,
       .dtype = "u32",
       .shape = {1},
       .slices = {{.tile = completion->physical,
                   .tile_address = placed.host_runtime.completion_addresses[completion->logical],
                   .file_offset = 0,
                   .size = 4}}});
  // The graph's only entry point: command 0 with one external sync.
  app.entry_points.push_back({.name = kGraphEntryPoint, .command = 0, .external_syncs = 1});
  app.host_exchange = planned.host.protocol;
  // Validated before logging, so the packaged event is emitted only for an application that passes
  // validation.
  if (auto r = app.validate(); !r) return std::unexpected(r.error());

  log_packaged(app, graph_, overlay_, planned.exchange_count, max_program_bytes, second.final_links,
               second.program_bases);
  return app;
}

}  // namespace qel_runtime
