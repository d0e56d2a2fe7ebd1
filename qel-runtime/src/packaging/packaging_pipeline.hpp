// The packaging pipeline as one object: it owns every per-tile table of one packaging call and
// runs the stages in order, each a named method that reads the tables of the stages before and
// adds its own. Placement takes the provisional exchange and host plans over and hands back the
// placed ones, so that every table means one thing for as long as it exists. An observer, when
// given, sees every table after each stage (tests and benches read the intermediate tables
// there instead of chaining the stages themselves).
//
//   PackagingPipeline pipeline(graph, objects, {.invocations = 2});  // an overlay may follow
//   pipeline.observe([](PackagingStage stage, const PackagingTables& tables) { ... });
//   auto app = std::move(pipeline).run();
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "code_generation_passes.hpp"
#include "qel_compiler/lowered.hpp"
#include "qel_exchange/topology.hpp"
#include "qel_package/application.hpp"
#include "qel_runtime/error.hpp"
#include "qel_runtime/executable_graph.hpp"
#include "qel_runtime/static_codegen_host.hpp"
#include "qel_runtime/static_host_layout.hpp"
#include "qel_runtime/static_templates.hpp"
#include "qel_runtime/tile_host_plans.hpp"
#include "static_object_placement.hpp"
#include "tile_exchange_plans.hpp"
#include "tile_memory_regions.hpp"

namespace qel_runtime {

struct PackagingOptions {
  // Empty, or one entry per tile program: where each tile samples its cycle counter.
  std::span<const static_codegen::ProfileCode> profile_code = {};
  // When given, the tile programs (one per schedule tile, in logical tile order) instead of
  // lowering the schedule; the pipeline takes them over.
  std::optional<std::vector<qel_compiler::LoweredTileProgram>> lowered_programs = std::nullopt;
  std::span<const StaticTemplateRegion> template_regions = {};
  // How many times one "graph" call runs the graph.
  std::uint32_t invocations = 1;
};

// In the order the pipeline runs them.
enum class PackagingStage : std::uint8_t {
  Plan,                      // programs, allocation ranges, exchange and host plans
  FirstPass,                 // symbol sets, preliminary links, measured program sizes
  Placement,                 // code reservations, host runtime, template records
  SecondPassAndFinalLink,    // relocated programs, image regions, final links
  FinalPassAndOverlapCheck,  // final programs, checked against every allocation
  Assembly,                  // tile images, bindings, entry point, validation
};

[[nodiscard]] std::string_view to_string(PackagingStage stage);

// What the plan stage builds; the exchange and host plans are provisional, and placement takes
// them over (they are empty from then on).
struct PlannedTables {
  std::vector<qel_compiler::LoweredTileProgram> programs;  // program i is logical tile i
  std::vector<std::vector<AddressRange>> allocation_ranges_by_tile;
  std::size_t exchange_count = 0;                      // Exchange steps of every program
  std::vector<TileExchangePlans> tile_exchange_plans;  // provisional template addresses
  StaticHostLayout host;
  std::vector<StaticHostTransfer> host_transfers;  // weights, then inputs, then outputs
  std::vector<TileHostPlans> tile_host_plans;      // provisional addresses
};

// What placement decides: every static object's tile address is final from here on.
struct PlacedTables {
  CodeReservations reservations;
  std::vector<TileExchangePlans> tile_exchange_plans;  // templates placed
  HostRuntimeTables host_runtime;  // its host_plans are the placed tile host plans
  std::vector<std::vector<AddressRange>> template_record_ranges;
};

// Every table of one packaging call. Tile image assembly takes `generated` over.
struct PackagingTables {
  PlannedTables planned;
  FirstPass first;
  PlacedTables placed;
  SecondPass second;
  std::vector<std::vector<std::uint8_t>> generated;  // final control programs
};

class PackagingPipeline {
 public:
  // Called after each stage that succeeded, on the calling thread.
  using Observer = std::function<void(PackagingStage, const PackagingTables&)>;

  // `objects` reach every link whole, in this order. The overlay's allocations and host outputs
  // are packaged as the graph's own, after them; the schedule is lowered without them. The
  // graph, the objects, the overlay and the spans of `options` are borrowed and must outlive the
  // pipeline.
  PackagingPipeline(const ExecutableGraph& graph,
                    std::span<const std::vector<std::uint8_t>> objects, PackagingOptions options,
                    GraphOverlay overlay = {});

  void observe(Observer observer) { observer_ = std::move(observer); }

  // Every stage in order; the first failure ends packaging with its error. One run per
  // pipeline: the tables are dropped with it.
  [[nodiscard]] Result<qel_package::Application> run() &&;

 private:
  [[nodiscard]] Result<void> plan();
  [[nodiscard]] Result<void> first_pass();
  [[nodiscard]] Result<void> placement();
  [[nodiscard]] Result<void> second_pass_and_final_link();
  [[nodiscard]] Result<void> final_pass_and_overlap_check();
  [[nodiscard]] Result<qel_package::Application> assembly();

  [[nodiscard]] std::vector<TilePlacementInput> placement_inputs() const;
  [[nodiscard]] HostPhaseCounts host_phase_counts() const;
  // What the passes after placement read: the placed plans.
  [[nodiscard]] CodeGenerationInputs placed_inputs() const;
  void stage_done(PackagingStage stage) const;

  const ExecutableGraph& graph_;
  std::span<const std::vector<std::uint8_t>> objects_;
  PackagingOptions options_;
  GraphOverlay overlay_;
  qel_exchange::Topology topology_;
  Observer observer_;
  PackagingTables tables_;
};

}  // namespace qel_runtime
