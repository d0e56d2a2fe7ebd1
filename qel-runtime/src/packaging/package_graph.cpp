// The packaging pipeline as one flat list of stages. Per-tile stages run on the worker pool and
// collect their results in program order; links, template record placement and application
// assembly run here, one after the other.
#include "qel_runtime/package_graph.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "code_generation_passes.hpp"
#include "qel_exchange/host_packets.hpp"
#include "qel_exchange/topology.hpp"
#include "qel_runtime/static_host_layout.hpp"
#include "qel_runtime/tile_host_plans.hpp"
#include "qel_support/log.hpp"
#include "qel_support/parallel.hpp"
#include "qel_support/tile_memory_map.hpp"
#include "static_object_placement.hpp"
#include "support_image_links.hpp"
#include "template_data_placement.hpp"
#include "tile_exchange_plans.hpp"
#include "tile_image_assembly.hpp"
#include "tile_memory_regions.hpp"

namespace qel_runtime {

namespace {

namespace log = qel_support::log;
using qel_compiler::LoweredTileProgram;
using qel_package::Application;

constexpr std::string_view kModule = "qel_runtime";

std::string hex(std::uint64_t value) { return fmt::format("{:#x}", value); }

Error fail(std::string message) { return Error(std::move(message)); }

// Later stages index the per-tile tables by a program's logical tile: program i must be tile i.
Result<void> check_programs_match_schedule(std::span<const LoweredTileProgram> programs,
                                           std::uint16_t tile_count) {
  if (programs.size() != tile_count) {
    return std::unexpected(fail(fmt::format(
        "{} lowered tile programs given for a schedule of {} tiles", programs.size(), tile_count)));
  }
  for (std::size_t i = 0; i < programs.size(); ++i) {
    if (programs[i].tile != i) {
      return std::unexpected(fail(fmt::format(
          "lowered tile program {} is for tile {}: programs must be in logical tile order", i,
          programs[i].tile)));
    }
  }
  return {};
}

Result<std::vector<std::vector<AddressRange>>> allocation_ranges_by_tile(
    const qel_compiler::Schedule& schedule) {
  std::vector<std::vector<AddressRange>> out(schedule.tile_count);
  for (const auto& allocation : schedule.allocations) {
    if (allocation.tile >= schedule.tile_count) {
      return std::unexpected(fail("allocation tile exceeds schedule tile count"));
    }
    auto range = allocation_range(allocation);
    if (!range) return std::unexpected(range.error());
    out[allocation.tile].push_back(*range);
  }
  return out;
}

std::size_t exchange_steps(const LoweredTileProgram& program) {
  return static_cast<std::size_t>(std::ranges::count_if(
      program.steps, [](const auto& step) { return step.exchange() != nullptr; }));
}

Result<std::size_t> exchange_launch_count(std::span<const LoweredTileProgram> programs) {
  const std::size_t count = programs.empty() ? 0 : exchange_steps(programs.front());
  for (const auto& program : programs) {
    if (exchange_steps(program) != count) {
      return std::unexpected(fail("per-tile programs disagree on exchange launch count"));
    }
  }
  return count;
}

void log_plan_ends(std::span<const TileExchangePlans> plans) {
  std::uint32_t minimum = qel_support::tile_memory::kPlanAreaBase;
  std::uint32_t maximum = minimum;
  if (!plans.empty()) {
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
    auto hierarchy = qel_exchange::host_hierarchy(transfer.physical_tile);
    if (!hierarchy) return std::unexpected(hierarchy.error());
    if (!log::enabled(log::Level::Debug, kModule)) continue;
    std::vector<log::Field> fields = {
        {"index", index},
        {"direction", std::string(to_string(transfer.direction))},
        {"physical_tile", transfer.physical_tile},
        {"xreq_physical_tile", hierarchy->xreq_physical_tile},
        {"tile_address", hex(transfer.tile_address)},
        {"host_offset", hex(transfer.host_offset)},
        {"bytes", transfer.bytes}};
    if (transfer.copy_destination) {
      fields.emplace_back("copy_destination", hex(*transfer.copy_destination));
    }
    log::emit_fields(log::Level::Debug, kModule, "planned static host transfer", fields);
  }
  return transfers;
}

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
  for (const auto& binding : graph.outputs) {
    if (!binding.slices.empty()) {
      physical = binding.slices.front().tile;
      break;
    }
  }
  if (!physical && !programs.empty()) {
    if (auto first = topology.physical(programs.front().tile)) physical = *first;
  }
  if (!physical) return std::unexpected(fail("static graph has no tile for diagnostic completion"));
  for (const auto& program : programs) {
    const auto mapped = topology.physical(program.tile);
    if (mapped && *mapped == *physical) return CompletionTile{*physical, program.tile};
  }
  return std::unexpected(fail("diagnostic completion tile is outside the schedule"));
}

void log_packaged(const Application& app, const ExecutableGraph& graph, std::size_t exchange_count,
                  std::size_t max_program_bytes, const FinalLinks& links,
                  std::span<const std::uint32_t> program_bases) {
  if (!log::enabled(log::Level::Info, kModule)) return;
  std::optional<std::uint32_t> least_image;
  std::optional<std::uint32_t> greatest_image;
  for (const auto& [key, image] : links.cache) {
    for (const auto& segment : image->segments) {
      least_image = std::min(least_image.value_or(segment.address), segment.address);
      greatest_image = std::max(greatest_image.value_or(segment.address), segment.address);
    }
  }
  std::uint32_t least_base = 0;
  std::uint32_t greatest_base = 0;
  if (!program_bases.empty()) {
    least_base = std::ranges::min(program_bases);
    greatest_base = std::ranges::max(program_bases);
  }
  QEL_INFO(kModule, "packaged static executable graph", {"tiles", app.tiles.size()},
           {"exchange_launches", exchange_count}, {"host_inputs", graph.host_inputs.size()},
           {"host_outputs", graph.host_outputs.size()}, {"max_program_bytes", max_program_bytes},
           {"distinct_image_bases", links.cache.size()},
           {"minimum_image_base", hex(least_image.value_or(0))},
           {"maximum_image_base", hex(greatest_image.value_or(0))},
           {"minimum_program_base", hex(least_base)}, {"maximum_program_base", hex(greatest_base)});
}

}  // namespace

Result<Application> package_graph(const ExecutableGraph& graph,
                                  std::span<const std::vector<std::uint8_t>> objects) {
  return package_graph_impl(graph, objects, {}, std::nullopt, {}, 1);
}

Result<Application> package_graph_impl(
    const ExecutableGraph& graph, std::span<const std::vector<std::uint8_t>> objects,
    std::span<const static_codegen::ProfileCode> profile_code,
    std::optional<std::vector<LoweredTileProgram>> lowered_programs,
    std::span<const StaticTemplateRegion> template_regions, std::uint32_t invocations) {
  // Refused before any work: the control program's repeat loop and the host calls need a run.
  if (invocations == 0) return std::unexpected(fail("static graph invocation count must be nonzero"));

  const auto topology = qel_exchange::Topology::k730();
  const auto& schedule = graph.schedule;
  if (schedule.tile_count != topology.tile_count()) {
    return std::unexpected(
        fail("the direct K730 runtime requires a schedule for every discovered tile"));
  }
  if (auto r = validate_resident_host_bindings(graph, topology); !r) return std::unexpected(r.error());
  if (auto r = schedule.validate_allocations(); !r) return std::unexpected(r.error());

  std::vector<LoweredTileProgram> programs;
  if (lowered_programs) {
    programs = std::move(*lowered_programs);
  } else {
    auto lowered = schedule.lower_tile_programs(topology);
    if (!lowered) return std::unexpected(lowered.error());
    programs = std::move(*lowered);
  }
  // From here on, program i is the program of logical tile i: the per-tile tables rely on it.
  if (auto r = check_programs_match_schedule(programs, schedule.tile_count); !r) {
    return std::unexpected(r.error());
  }
  if (!profile_code.empty() && profile_code.size() != programs.size()) {
    return std::unexpected(fail("profile layout tile count differs from schedule"));
  }
  auto allocation_ranges = allocation_ranges_by_tile(schedule);
  if (!allocation_ranges) return std::unexpected(allocation_ranges.error());
  auto exchange_count = exchange_launch_count(programs);
  if (!exchange_count) return std::unexpected(exchange_count.error());

  auto exchange_plans = build_tile_exchange_plans_for_tiles(
      programs, {.template_regions = template_regions,
                 .exchange_count = *exchange_count,
                 .profile_code = profile_code,
                 .invocations = invocations});
  if (!exchange_plans) return std::unexpected(exchange_plans.error());
  log_plan_ends(*exchange_plans);

  auto host = build_static_host_layout(graph, invocations);
  if (!host) return std::unexpected(host.error());
  auto host_transfers = host_transfers_of(*host);
  if (!host_transfers) return std::unexpected(host_transfers.error());
  const ActiveHostPhases active_host_phases(*host_transfers);
  auto host_plans = qel_support::parallel_map(programs.size(), [&](std::size_t i) {
    return build_tile_host_plans(programs[i], (*exchange_plans)[i].end, topology, *host_transfers,
                                 active_host_phases, host->weights.size(), host->inputs.size());
  });
  if (!host_plans) return std::unexpected(host_plans.error());

  // Every pass reads the plans as they stand when it runs: placement below rewrites them.
  const CodeGenerationInputs inputs{
      .programs = programs,
      .exchange_plans = *exchange_plans,
      .host_calls = host_calls_from_plans(programs, *host_plans, topology, *host),
      .profile_code = profile_code,
      .invocations = invocations};
  auto first = first_generation_pass(inputs, objects, !template_regions.empty());
  if (!first) return std::unexpected(first.error());

  std::vector<TilePlacementInput> tiles;
  std::vector<std::uint64_t> image_sizes;
  tiles.reserve(programs.size());
  image_sizes.reserve(programs.size());
  for (std::size_t i = 0; i < programs.size(); ++i) {
    tiles.push_back({.tile = programs[i].tile,
                     .allocation_ranges = (*allocation_ranges)[i],
                     .runtime_end = (*exchange_plans)[i].end});
    image_sizes.push_back(first->preliminary.images[i]->bytes.size());
  }
  auto reservations = reserve_code_for_tiles(tiles, first->program_sizes, image_sizes);
  if (!reservations) return std::unexpected(reservations.error());
  auto host_runtime = pack_host_runtimes(tiles, *host_plans, *reservations, first->program_sizes);
  if (!host_runtime) return std::unexpected(host_runtime.error());
  auto template_records = place_template_records(programs, tiles, *exchange_plans,
                                                 host_runtime->host_runtime_ranges, *reservations);
  if (!template_records) return std::unexpected(template_records.error());
  // From here on, every static object's tile address is final.

  auto second = second_generation_pass_and_final_link(
      inputs, objects, *first, *allocation_ranges, reservations->programs,
      host_runtime->host_runtime_ranges, *template_records);
  if (!second) return std::unexpected(second.error());
  auto generated = final_generation_pass(inputs, second->final_links.images,
                                         second->program_bases, second->preliminary_generated);
  if (!generated) return std::unexpected(generated.error());
  if (auto r = check_generated_overlaps(schedule.allocations, *exchange_plans,
                                        second->program_bases, *generated,
                                        second->final_links.images,
                                        host_runtime->host_runtime_ranges, *template_records);
      !r) {
    return std::unexpected(r.error());
  }

  auto initial = initial_data(graph.initial_buffers);
  if (!initial) return std::unexpected(initial.error());
  auto completion = completion_tile(graph, programs, topology);
  if (!completion) return std::unexpected(completion.error());
  std::size_t max_program_bytes = 0;
  for (const auto& code : *generated) max_program_bytes = std::max(max_program_bytes, code.size());

  // Each tile's image is made on the worker pool; the package takes the tiles' blobs in program
  // order, so blob indices do not depend on the pool.
  auto prepared = qel_support::parallel_map(programs.size(), [&](std::size_t i) {
    return prepare_tile_image(
        topology,
        {.logical_tile = programs[i].tile,
         .generated = std::move((*generated)[i]),
         .program_base = second->program_bases[i],
         .image = second->final_links.images[i].get(),
         .host_plans = &(*host_plans)[i],
         .completion_address = host_runtime->completion_addresses[i],
         .worker_sync_address = host_runtime->worker_sync_addresses[i],
         .exchange_plans = &(*exchange_plans)[i],
         .host_runtime_ranges = host_runtime->host_runtime_ranges[i],
         .host_transfers = *host_transfers,
         .staging_address = host->staging_address,
         .initial = &*initial,
         .profiling = !profile_code.empty()});
  });
  if (!prepared) return std::unexpected(prepared.error());
  Application app;
  for (auto& tile : *prepared) add_tile_image(app, std::move(tile));
  prepared->clear();
  std::ranges::stable_sort(app.tiles, {}, &qel_package::TileImage::physical_tile);

  app.inputs = graph.host_inputs;
  app.weights = graph.host_weights;
  app.outputs = graph.outputs;
  app.outputs.insert(app.outputs.end(), graph.host_outputs.begin(), graph.host_outputs.end());
  app.outputs.push_back(
      {.name = kRuntimeCompletionBinding,
       .dtype = "u32",
       .shape = {1},
       .slices = {{.tile = completion->physical,
                   .tile_address = host_runtime->completion_addresses[completion->logical],
                   .file_offset = 0,
                   .size = 4}}});
  app.entry_points.push_back({.name = kGraphEntryPoint, .command = 0, .external_syncs = 1});
  app.host_exchange = host->protocol;
  if (auto r = app.validate(); !r) return std::unexpected(r.error());

  log_packaged(app, graph, *exchange_count, max_program_bytes, second->final_links,
               second->program_bases);
  return app;
}

}  // namespace qel_runtime
