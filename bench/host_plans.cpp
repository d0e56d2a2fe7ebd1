// Lays out the host transfers of the end-to-end program's default network and builds every
// tile's host plans on the worker pool, as packaging does after the exchange plans. Prints the
// transfer counts, the memory the plans take in all and on the largest tile (beside what one
// entry per phase and tile would take), the wall times and the process's peak resident memory.
//
// Output is one "name: value" line per figure.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "peak_memory.hpp"
#include "qel_compiler_testing/default_mlp.hpp"
#include "qel_exchange/topology.hpp"
#include "qel_runtime/static_host_layout.hpp"
#include "qel_runtime/tile_host_plans.hpp"
#include "qel_runtime_testing/default_mlp_graph.hpp"
#include "qel_runtime_testing/host_plans_memory.hpp"
#include "qel_support/parallel.hpp"
#include "tile_exchange_plans.hpp"

namespace {

using namespace qel_runtime;
using Clock = std::chrono::steady_clock;

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
  const auto& graph = qel_runtime_testing::default_mlp_graph();
  const auto& programs = qel_compiler_testing::default_mlp_programs();
  if (!graph || !programs) {
    std::fprintf(stderr, "forming the network failed\n");
    return 1;
  }
  std::size_t exchange_count = 0;
  for (const auto& step : programs->front().steps) exchange_count += step.exchange() != nullptr;
  const auto exchange =
      build_tile_exchange_plans_for_tiles(*programs, {.exchange_count = exchange_count});
  if (!exchange) {
    std::fprintf(stderr, "exchange plans failed: %s\n", exchange.error().message().c_str());
    return 1;
  }

  const auto layout_start = Clock::now();
  const auto layout = build_static_host_layout(*graph, 1);
  const double layout_ms = milliseconds_since(layout_start);
  if (!layout) {
    std::fprintf(stderr, "host layout failed: %s\n", layout.error().message().c_str());
    return 1;
  }
  const std::vector<StaticHostTransfer> transfers = layout->transfers();
  const qel_exchange::Topology topology = qel_exchange::Topology::k730();

  const auto plans_start = Clock::now();
  const auto plans = qel_support::parallel_map(programs->size(), [&](std::size_t t) {
    return build_tile_host_plans((*programs)[t], (*exchange)[t].end, topology, transfers,
                                 layout->weights.size(), layout->inputs.size());
  });
  const double plans_ms = milliseconds_since(plans_start);
  if (!plans) {
    std::fprintf(stderr, "host plans failed: %s\n", plans.error().message().c_str());
    return 1;
  }

  std::size_t total = 0;
  std::size_t largest = 0;
  std::size_t active = 0;
  std::size_t most_active = 0;
  for (const TileHostPlans& tile : *plans) {
    total += qel_runtime_testing::host_plans_bytes(tile);
    largest = std::max(largest, qel_runtime_testing::host_plans_bytes(tile));
    active += tile.active.size();
    most_active = std::max(most_active, tile.active.size());
  }
  // One plan address, optional packet copy and optional run table per phase and tile.
  const std::size_t per_phase_entry = sizeof(std::uint32_t) +
                                      sizeof(std::optional<HostPacketCopy>) +
                                      sizeof(std::optional<std::uint32_t>);

  fmt::print("weight_transfers: {}\n", layout->weights.size());
  fmt::print("input_transfers: {}\n", layout->inputs.size());
  fmt::print("output_transfers: {}\n", layout->outputs.size());
  fmt::print("staging_address: 0x{:x}\n", layout->staging_address);
  fmt::print("tiles: {}\n", plans->size());
  fmt::print("active_phases: {} (at most {} on one tile)\n", active, most_active);
  fmt::print("host_plan_bytes_total: {}\n", total);
  fmt::print("host_plan_bytes_largest_tile: {}\n", largest);
  fmt::print("per_phase_lists_would_take_bytes: {}\n",
             per_phase_entry * transfers.size() * plans->size());
  fmt::print("layout_ms: {:.1f}\n", layout_ms);
  fmt::print("all_tiles_host_plans_ms: {:.1f}\n", plans_ms);
  fmt::print("peak_memory_kib: {:.0f}\n", qel_bench::peak_memory_kib());
  return 0;
}
