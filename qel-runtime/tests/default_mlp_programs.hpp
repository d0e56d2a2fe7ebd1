// The lowered per-tile programs of the end-to-end program's default network (batch 512,
// width 2048, 8 layers, the row block the compiler chooses for it, 1472 tiles), planned and
// lowered as packaging does. Shared by the code generator's trace test and its benchmark.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "qel_compiler/lowered.hpp"
#include "qel_compiler/mlp.hpp"
#include "qel_exchange/topology.hpp"

namespace codegen_fixture {

inline std::expected<std::vector<qel_compiler::LoweredTileProgram>, std::string>
default_mlp_programs() {
  const qel_compiler::BlockedMlpConfig config{.batch = 512,
                                              .width = 2048,
                                              .layers = 8,
                                              .block_dimension = 64,
                                              .inner_block_dimension = 64,
                                              .row_block_dimension = 13,
                                              .tile_count = 1472,
                                              .data_base = 0xA0000,
                                              .data_limit = 0xE8000,
                                              .data_type = qel_compiler::GemmDataType::F32{}};
  const auto plan = qel_compiler::plan_blocked_mlp(config);
  if (!plan) return std::unexpected(plan.error().message());
  auto programs = plan->schedule.lower_tile_programs(qel_exchange::Topology::k730());
  if (!programs) return std::unexpected(programs.error().message());
  return std::move(*programs);
}

}  // namespace codegen_fixture
