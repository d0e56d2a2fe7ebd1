// plan_blocked_gemm: checks and sizes, resident block placement, then the wave schedule.
#include "qel_compiler/gemm.hpp"

#include "gemm_layout.hpp"

#include <utility>
#include <vector>

namespace qel_compiler {

std::expected<BlockedGemmPlan, CompileError> plan_blocked_gemm(const BlockedGemmConfig& config) {
  return gemm_detail::plan_blocked_gemm(config, std::nullopt);
}

std::expected<BlockedGemmPlan, CompileError> gemm_detail::plan_blocked_gemm(
    const BlockedGemmConfig& config, std::optional<std::uint64_t> mlp_layer,
    std::vector<Allocation> allocations, std::uint64_t tensor_base, bool forwarded) {
  auto layout = gemm_detail::derive_gemm_layout(config, tensor_base);
  if (!layout) return std::unexpected(layout.error());

  BlockedGemmPlan plan;
  plan.schedule.tile_count = config.tile_count;
  plan.schedule.allocations = std::move(allocations);
  if (auto placed = gemm_detail::place_gemm_blocks(*layout, plan); !placed) {
    return std::unexpected(placed.error());
  }
  // From here on every resident block has its tile and address; the waves only read them.
  if (auto waves = gemm_detail::append_gemm_waves(*layout, plan, mlp_layer, forwarded); !waves) {
    return std::unexpected(waves.error());
  }
  return plan;
}

}  // namespace qel_compiler
