// Shared by the GEMM and MLP planner tests: configurations and read access to the phases and
// metadata of a planned schedule.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qel_compiler/gemm.hpp"
#include "qel_support/tile_memory_map.hpp"

namespace qel_compiler::testing {

// A product on the tiles' default data range, with profile metadata.
inline BlockedGemmConfig gemm_config(GemmDataType type, std::uint16_t rows, std::uint16_t inner,
                                     std::uint16_t columns, std::uint16_t block,
                                     std::uint16_t inner_block, std::uint16_t row_block,
                                     std::uint16_t tiles) {
  // retain_profile_metadata is always true here, so plans made from these configurations carry
  // profile metadata that entries below can read; the data range is the tile memory map's default
  // base and limit.
  return BlockedGemmConfig{.rows = rows,
                           .inner_dimension = inner,
                           .columns = columns,
                           .block_dimension = block,
                           .inner_block_dimension = inner_block,
                           .row_block_dimension = row_block,
                           .tile_count = tiles,
                           .data_base = qel_support::tile_memory::kDefaultDataBase,
                           .data_limit = qel_support::tile_memory::kDefaultDataLimit,
                           .data_type = type,
                           .retain_profile_metadata = true};
}

// On a planning error this records a non-fatal failure with the planner's message and returns a
// default-constructed plan, so the calling test keeps running and fails on its later checks
// instead of dereferencing an empty result.
inline BlockedGemmPlan plan_or_fail(const BlockedGemmConfig& config) {
  auto plan = plan_blocked_gemm(config);
  EXPECT_TRUE(plan) << plan.error().message();
  return plan ? std::move(*plan) : BlockedGemmPlan{};
}

// If the phase holds another kind, this records a failure and returns a reference to a static
// default Compute, so callers always get a valid reference; an index past the end still throws
// std::out_of_range from at().
inline const Phase::Compute& compute_at(const Schedule& schedule, std::size_t index) {
  const auto* compute = schedule.phases.at(index).compute();
  EXPECT_NE(compute, nullptr) << "phase " << index << " is not a compute phase";
  static const Phase::Compute none;
  return compute != nullptr ? *compute : none;
}

// Same pattern as compute_at, for exchange phases.
inline const Phase::Exchange& exchange_at(const Schedule& schedule, std::size_t index) {
  const auto* exchange = schedule.phases.at(index).exchange();
  EXPECT_NE(exchange, nullptr) << "phase " << index << " is not an exchange phase";
  static const Phase::Exchange none;
  return exchange != nullptr ? *exchange : none;
}

// Copies each entry into a key/value string pair in the metadata's own iteration order, so whole
// metadata can be compared against a vector of pairs.
inline std::vector<std::pair<std::string, std::string>> entries(const Metadata& metadata) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Metadata::Entry entry : metadata) out.emplace_back(entry.key, entry.value);
  return out;
}

}  // namespace qel_compiler::testing
