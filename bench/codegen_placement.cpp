// Runs the code generation and static placement stages of packaging on the default network with
// the stand-in kernel objects, linked for real, and prints each stage's wall time, the number
// of distinct links and the process's peak resident memory. The worker pool's size follows
// OMP_NUM_THREADS, so comparing `OMP_NUM_THREADS=1` with `=8` shows what the per-tile stages
// gain; the links run one after the other whatever the pool.
//
//   OMP_NUM_THREADS=8 qel_codegen_placement
#include <fmt/format.h>
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "default_mlp_bench.hpp"
#include "peak_memory.hpp"
#include "qel_runtime_testing/codegen_placement_run.hpp"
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
  const auto start = Clock::now();
  auto last = start;
  const auto stage_done = [&](std::string_view stage) {
    const auto now = Clock::now();
    fmt::print("{}: {:.1f} ms\n", stage,
               std::chrono::duration<double, std::milli>(now - last).count());
    last = now;
  };
  fmt::print("threads: {}\n", omp_get_max_threads());
  const auto run =
      qel_runtime_testing::run_codegen_placement(*graph, programs, *objects, {}, stage_done);
  if (!run) {
    std::fprintf(stderr, "code generation failed: %s\n", run.error().message().c_str());
    return 1;
  }
  fmt::print("total: {:.1f} ms\n",
             std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  std::size_t largest = 0;
  for (const auto& program : run->generated) largest = std::max(largest, program.size());
  fmt::print("tiles: {}\n", programs.size());
  fmt::print("largest program bytes: {}\n", largest);
  fmt::print("distinct preliminary links: {}\n", run->first.preliminary.cache.size());
  fmt::print("distinct final links: {}\n", run->second.final_links.cache.size());
  fmt::print("peak memory: {:.1f} MiB\n", qel_bench::peak_memory_kib() / 1024.0);
  return 0;
}
