// Builds every tile's exchange plans for the end-to-end program's default network as packaging
// does (one invocation, no profiling, no templates) and prints where the plan areas end, how
// many row words deduplication keeps, how much executable room the plan areas leave, the wall
// time of the builds and the process's peak resident memory.
//
//   qel_exchange_plans [REPEATS]     (default 5; the time is the best and median of the repeats)
//
// Output is one "name: value" line per figure.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "peak_memory.hpp"
#include "qel_compiler_testing/default_mlp.hpp"
#include "tile_exchange_plans.hpp"
#include "tile_memory_regions.hpp"

namespace {

using qel_runtime::AddressRange;
using qel_runtime::TileExchangePlans;

template <typename T>
T median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 5;
  if (repeats < 1) {
    std::fprintf(stderr, "usage: qel_exchange_plans [REPEATS >= 1]\n");
    return 2;
  }
  const auto& plan = qel_compiler_testing::default_mlp_plan();
  const auto& programs = qel_compiler_testing::default_mlp_programs();
  if (!plan || !programs) {
    std::fprintf(stderr, "planning the network failed\n");
    return 1;
  }

  std::size_t exchange_count = 0;
  for (const auto& step : programs->front().steps) exchange_count += step.exchange() != nullptr;
  const qel_runtime::TileExchangePlanContext context{.exchange_count = exchange_count};

  std::vector<double> milliseconds;
  std::vector<TileExchangePlans> plans;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    auto built = qel_runtime::build_tile_exchange_plans_for_tiles(*programs, context);
    const auto stop = std::chrono::steady_clock::now();
    if (!built) {
      std::fprintf(stderr, "building the plans failed: %s\n", built.error().message().c_str());
      return 1;
    }
    milliseconds.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
    plans = std::move(*built);
  }

  std::uint64_t lowered_words = 0;
  for (const auto& program : *programs) {
    for (const auto& step : program.steps) {
      if (const auto* exchange = step.exchange()) lowered_words += exchange->row->size();
    }
  }
  std::uint64_t stored_words = 0;
  std::uint64_t stored_rows = 0;
  std::uint64_t compute_runs = 0;
  std::vector<std::uint32_t> ends;
  for (const auto& tile : plans) {
    stored_rows += tile.rows.size();
    for (const auto& row : tile.rows) stored_words += row.words.size();
    compute_runs += tile.compute_runs.size();
    ends.push_back(tile.end);
  }

  // The largest free executable region of each tile once its allocations and plan area are
  // reserved: the room left for the control program and the support image.
  std::vector<std::vector<AddressRange>> allocations(plan->schedule.tile_count);
  for (const auto& allocation : plan->schedule.allocations) {
    if (const auto range = qel_runtime::allocation_range(allocation)) {
      allocations.at(allocation.tile).push_back(*range);
    }
  }
  std::vector<std::uint32_t> largest_regions;
  for (std::size_t t = 0; t < plans.size(); ++t) {
    std::uint32_t largest = 0;
    for (const auto& region : qel_runtime::executable_regions_for_tile(
             allocations.at((*programs)[t].tile), plans[t].end, {})) {
      largest = std::max(largest, region.length());
    }
    largest_regions.push_back(largest);
  }

  fmt::print("tiles: {}\n", plans.size());
  fmt::print("exchange steps per tile: {}\n", exchange_count);
  fmt::print("plan area end min: {:#x}\n", *std::min_element(ends.begin(), ends.end()));
  fmt::print("plan area end median: {:#x}\n", median(ends));
  fmt::print("plan area end max: {:#x}\n", *std::max_element(ends.begin(), ends.end()));
  fmt::print("row words before deduplication: {}\n", lowered_words);
  fmt::print("row words after deduplication: {}\n", stored_words);
  fmt::print("stored rows: {}\n", stored_rows);
  fmt::print("compact runs: {}\n", compute_runs);
  fmt::print("largest executable region min: {:#x}\n",
             *std::min_element(largest_regions.begin(), largest_regions.end()));
  fmt::print("build wall ms best: {:.1f}\n",
             *std::min_element(milliseconds.begin(), milliseconds.end()));
  fmt::print("build wall ms median: {:.1f}\n", median(milliseconds));
  fmt::print("peak memory MiB: {:.1f}\n", qel_bench::peak_memory_kib() / 1024.0);
  return 0;
}
