// Packages the default network with the stand-in kernel objects, linked for real, and prints
// the wall time of each stage of the packaging pipeline (as its observer sees them end), the
// number of distinct links and the process's peak resident memory. The worker pool's size follows
// OMP_NUM_THREADS, so comparing `OMP_NUM_THREADS=1` with `=8` shows what the per-tile stages
// gain; the links run one after the other whatever the pool.
//
//   OMP_NUM_THREADS=8 qel_codegen_placement
#include <fmt/format.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "default_mlp_bench.hpp"
#include "packaging_pipeline.hpp"
#include "peak_memory.hpp"
#include "qel_runtime_testing/default_mlp_graph.hpp"
#include "qel_runtime_testing/standin_kernels.hpp"

int main() {
  const auto& programs = qel_bench::default_mlp_programs();
  const auto& graph = qel_runtime_testing::default_mlp_graph();
  if (!graph) {
    std::fprintf(stderr, "forming the graph failed: %s\n", graph.error().message().c_str());
    return 1;
  }
  const auto& objects = qel_runtime_testing::standin_kernel_objects();
  if (!objects) {
    std::fprintf(stderr, "building the kernels failed: %s\n", objects.error().message().c_str());
    return 1;
  }

  using Clock = std::chrono::steady_clock;
  std::size_t largest = 0;
  std::size_t preliminary_links = 0;
  std::size_t final_links = 0;
  fmt::print("threads: {}\n", omp_get_max_threads());
  // The pipeline takes a copy of the programs over; the copy is not timed.
  qel_runtime::PackagingPipeline pipeline(*graph, *objects, {.lowered_programs = programs});
  const auto start = Clock::now();
  auto last = start;
  pipeline.observe(
      [&](qel_runtime::PackagingStage stage, const qel_runtime::PackagingTables& tables) {
        const auto now = Clock::now();
        fmt::print("{}: {:.1f} ms\n", qel_runtime::to_string(stage),
                   std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
        if (stage == qel_runtime::PackagingStage::FinalPassAndOverlapCheck) {
          for (const auto& program : tables.generated) largest = std::max(largest, program.size());
          preliminary_links = tables.first.preliminary.cache.size();
          final_links = tables.second.final_links.cache.size();
        }
      });
  const auto app = std::move(pipeline).run();
  if (!app) {
    std::fprintf(stderr, "packaging failed: %s\n", app.error().message().c_str());
    return 1;
  }
  fmt::print("total: {:.1f} ms\n",
             std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  fmt::print("tiles: {}\n", programs.size());
  fmt::print("largest program bytes: {}\n", largest);
  fmt::print("distinct preliminary links: {}\n", preliminary_links);
  fmt::print("distinct final links: {}\n", final_links);
  fmt::print("peak memory: {:.1f} MiB\n", qel_bench::peak_memory_kib() / 1024.0);
  return 0;
}
