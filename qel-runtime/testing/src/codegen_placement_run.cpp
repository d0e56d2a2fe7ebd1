// The stages in the order the packaging pipeline calls them, with the tables handed on.
#include "qel_runtime_testing/codegen_placement_run.hpp"

#include <utility>

#include "qel_exchange/topology.hpp"
#include "qel_support/parallel.hpp"
#include "template_data_placement.hpp"
#include "tile_exchange_plans.hpp"

namespace qel_runtime_testing {

using namespace qel_runtime;

// Runs each stage in turn, stopping at the first failure with that stage's error. The topology is
// always k730.
Result<CodegenPlacementRun> run_codegen_placement(
    const ExecutableGraph& graph, std::span<const qel_compiler::LoweredTileProgram> programs,
    std::span<const std::vector<std::uint8_t>> objects,
    std::span<const StaticTemplateRegion> template_regions,
    const std::function<void(std::string_view)>& stage_done) {
  // Skips the call when no callback was given, so an empty std::function is never invoked.
  const auto done = [&](std::string_view stage) {
    if (stage_done) stage_done(stage);
  };
  const auto topology = qel_exchange::Topology::k730();
  CodegenPlacementRun run;
  // Groups allocation ranges by tile. at() throws if an allocation names a tile at or past
  // tile_count.
  run.allocation_ranges_by_tile.resize(graph.schedule.tile_count);
  for (const auto& allocation : graph.schedule.allocations) {
    auto range = allocation_range(allocation);
    if (!range) return std::unexpected(range.error());
    run.allocation_ranges_by_tile.at(allocation.tile).push_back(*range);
  }
  // Only the first program's exchange steps are counted, and that count is handed to every tile's
  // plans. It is zero when there are no programs.
  std::size_t exchange_count = 0;
  if (!programs.empty()) {
    for (const auto& step : programs.front().steps) exchange_count += step.exchange() != nullptr;
  }
  auto plans = build_tile_exchange_plans_for_tiles(
      programs, TileExchangePlanContext{.template_regions = template_regions,
                                        .exchange_count = exchange_count});
  if (!plans) return std::unexpected(plans.error());
  run.exchange_plans = std::move(*plans);
  done("exchange plans");

  // The 1 is the single invocation this run covers.
  auto layout = build_static_host_layout(graph, 1);
  if (!layout) return std::unexpected(layout.error());
  run.host_layout = std::move(*layout);
  // The transfers and the active-phase set are built once and read by every tile's plan build.
  const auto transfers = run.host_layout.transfers();
  const ActiveHostPhases active(transfers);
  // Builds the host plans in parallel; result i belongs to programs[i], matched by
  // exchange_plans[i].
  auto host_plans = qel_support::parallel_map(programs.size(), [&](std::size_t i) {
    return build_tile_host_plans(programs[i], run.exchange_plans[i].end, topology, transfers,
                                 active, run.host_layout.weights.size(),
                                 run.host_layout.inputs.size());
  });
  if (!host_plans) return std::unexpected(host_plans.error());
  run.host_plans = std::move(*host_plans);
  done("host layout and plans");

  // The same inputs feed the first, second and final passes.
  const CodeGenerationInputs inputs{
      .programs = programs,
      .exchange_plans = run.exchange_plans,
      .host_calls = host_calls_from_plans(programs, run.host_plans, topology, run.host_layout)};
  auto first = first_generation_pass(inputs, objects, !template_regions.empty());
  if (!first) return std::unexpected(first.error());
  run.first = std::move(*first);
  done("first pass");

  std::vector<TilePlacementInput> tiles;
  std::vector<std::uint64_t> image_sizes;
  // Placement works per program. Allocation ranges are looked up by the program's tile, not by its
  // index.
  for (std::size_t i = 0; i < programs.size(); ++i) {
    tiles.push_back({.tile = programs[i].tile,
                     .allocation_ranges = run.allocation_ranges_by_tile[programs[i].tile],
                     .runtime_end = run.exchange_plans[i].end});
    image_sizes.push_back(run.first.preliminary.images[i]->bytes.size());
  }
  // Reserves code space from the first pass's program sizes and preliminary image sizes.
  auto reservations = reserve_code_for_tiles(tiles, run.first.program_sizes, image_sizes);
  if (!reservations) return std::unexpected(reservations.error());
  run.reservations = std::move(*reservations);
  done("reservations");

  auto host_runtime =
      pack_host_runtimes(tiles, run.host_plans, run.reservations, run.first.program_sizes);
  if (!host_runtime) return std::unexpected(host_runtime.error());
  run.host_runtime = std::move(*host_runtime);
  done("host runtime packing");

  auto records = place_template_records(programs, tiles, run.exchange_plans,
                                        run.host_runtime.host_runtime_ranges, run.reservations);
  if (!records) return std::unexpected(records.error());
  run.template_record_ranges = std::move(*records);
  done("template data placement");

  // The final link uses the reserved program ranges, host-runtime ranges and template record
  // ranges placed above.
  auto second = second_generation_pass_and_final_link(
      inputs, objects, run.first, run.allocation_ranges_by_tile, run.reservations.programs,
      run.host_runtime.host_runtime_ranges, run.template_record_ranges);
  if (!second) return std::unexpected(second.error());
  run.second = std::move(*second);
  done("second pass and final link");

  auto generated =
      final_generation_pass(inputs, run.second.final_links.images, run.second.program_bases,
                            run.second.preliminary_generated);
  if (!generated) return std::unexpected(generated.error());
  run.generated = std::move(*generated);
  done("final pass");

  // Only the error matters here; a passing check adds nothing to the run.
  auto checked = check_generated_overlaps(
      graph.schedule.allocations, run.exchange_plans, run.second.program_bases, run.generated,
      run.second.final_links.images, run.host_runtime.host_runtime_ranges,
      run.template_record_ranges);
  if (!checked) return std::unexpected(checked.error());
  done("overlap check");
  return run;
}

}  // namespace qel_runtime_testing
