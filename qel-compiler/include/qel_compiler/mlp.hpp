// The blocked MLP planner: one blocked GEMM per layer, each product passed through a GELU
// into the next layer's input, joined into one schedule. Between layers the products stay in
// the accumulators of the computing tiles; only the last layer's is copied to its blocks.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "qel_compiler/gemm.hpp"
#include "qel_compiler/schedule.hpp"

namespace qel_compiler {

struct BlockedMlpConfig {
  std::uint16_t batch = 0;   // rows of every activation matrix
  std::uint16_t width = 0;   // columns of every activation; every weight is width × width
  std::uint16_t layers = 0;  // at least 1
  std::uint16_t block_dimension = 0;
  std::uint16_t inner_block_dimension = 0;
  std::uint16_t row_block_dimension = 0;
  std::uint16_t tile_count = 0;
  std::uint32_t data_base = 0;  // resident data arena [data_base, data_limit) on every tile
  std::uint32_t data_limit = 0;
  GemmDataType data_type;  // F32 unless chosen
};

struct BlockedMlpPlan {
  Schedule schedule;
  std::vector<BlockPlacement> input;                 // the first layer's left blocks
  std::vector<std::vector<BlockPlacement>> weights;  // each layer's right blocks, in layer order
  std::vector<BlockPlacement> output;                // the network output blocks
};

// Plans the whole network. Each layer gets its own range of the data arena and of tensor
// numbers; the schedule is layer 0's phases, a GELU transition (exchange, compute), layer 1's
// phases, ..., the last layer's phases and the final GELU transition into the output blocks.
[[nodiscard]] std::expected<BlockedMlpPlan, CompileError> plan_blocked_mlp(
    const BlockedMlpConfig& config);

}  // namespace qel_compiler
