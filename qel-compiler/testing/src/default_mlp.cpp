// The default network's configuration, plan and lowered programs, each kept in a function-local
// static so that the many tests of one binary plan the network once.
#include "qel_compiler_testing/default_mlp.hpp"

#include "qel_exchange/topology.hpp"
#include "qel_support/tile_memory_map.hpp"

namespace qel_compiler_testing {

using qel_compiler::BlockedMlpConfig;
using qel_compiler::BlockedMlpPlan;
using qel_compiler::CompileError;
using qel_compiler::LoweredTileProgram;

BlockedMlpConfig default_mlp_config() {
  return BlockedMlpConfig{.batch = 512,
                          .width = 2048,
                          .layers = 8,
                          .block_dimension = 64,
                          .inner_block_dimension = 64,
                          .row_block_dimension = 13,
                          .tile_count = 1472,
                          .data_base = qel_support::tile_memory::kDefaultDataBase,
                          .data_limit = qel_support::tile_memory::kDefaultDataLimit,
                          .data_type = qel_compiler::GemmDataType::F32{}};
}

const std::expected<BlockedMlpPlan, CompileError>& default_mlp_plan() {
  // Built once on the first call; a failed plan is kept as well, so every later call returns the
  // same error without planning again.
  static const auto plan = qel_compiler::plan_blocked_mlp(default_mlp_config());
  return plan;
}

const std::expected<std::vector<LoweredTileProgram>, CompileError>& default_mlp_programs() {
  // The lambda lets the static hold either the programs or the plan's error, and asking for the
  // plan first means it is built once even when a test calls this function first.
  static const auto programs = [] -> std::expected<std::vector<LoweredTileProgram>, CompileError> {
    const auto& plan = default_mlp_plan();
    if (!plan) return std::unexpected(plan.error());
    return plan->schedule.lower_tile_programs(qel_exchange::Topology::k730());
  }();
  // Every caller gets a reference to the same object, which lives until the process exits.
  return programs;
}

}  // namespace qel_compiler_testing
