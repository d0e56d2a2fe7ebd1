// Building a tile's exchange plans: rows first, then the compact-run tables after them, then the
// template plans over the stored rows and sender patches.
#include "tile_exchange_plans.hpp"

#include <utility>

#include "exchange_plan_rows.hpp"
#include "qel_compiler/lowered.hpp"
#include "qel_support/parallel.hpp"

namespace qel_runtime {

Result<TileExchangePlans> build_tile_exchange_plans(const qel_compiler::LoweredTileProgram& program,
                                                    const TileExchangePlanContext& context) {
  auto placed = place_exchange_rows(program, context.template_regions, context.exchange_count);
  if (!placed) return std::unexpected(placed.error());

  // A compact run walks its table inside one runtime call, so no sample and no template step
  // can sit between its iterations.
  const bool compact_runs = context.profile_code.empty() && context.template_regions.empty();
  auto runs = static_codegen::plan_exchange_compute_runs(program, placed->addresses, placed->end,
                                                         compact_runs);
  if (!runs) return std::unexpected(runs.error());

  // Template data does not live in the plan area: its addresses are assigned when it is placed,
  // so the planner starts from 0 and its cursor is dropped.
  const bool cyclic = context.invocations >= 2;
  auto templates =
      static_codegen::plan_static_templates(program, placed->addresses, placed->step_rows,
                                            placed->patches, context.template_regions, 0, cyclic);
  if (!templates) return std::unexpected(templates.error());

  return TileExchangePlans{.addresses = std::move(placed->addresses),
                           .rows = std::move(placed->rows),
                           .compute_runs = std::move(runs->runs),
                           .templates = std::move(templates->plans),
                           .end = runs->cursor};
}

Result<std::vector<TileExchangePlans>> build_tile_exchange_plans_for_tiles(
    std::span<const qel_compiler::LoweredTileProgram> programs,
    const TileExchangePlanContext& context) {
  return qel_support::parallel_map(programs.size(), [&](std::size_t i) {
    return build_tile_exchange_plans(programs[i], context);
  });
}

}  // namespace qel_runtime
