// Packages the default network with the stand-in kernel objects (plan, lower, package, write)
// and prints the package's figures, each step's wall time and the process's peak resident
// memory. The worker pool's size follows OMP_NUM_THREADS; compare `=1` with `=8`. The per-stage
// times inside packaging are those of qel_package_stages.
//
//   OMP_NUM_THREADS=8 qel_package_graph
#include <fmt/format.h>
#include <omp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "packaging_pipeline.hpp"
#include "peak_memory.hpp"
#include "qel_exchange/topology.hpp"
#include "qel_runtime_testing/default_mlp_graph.hpp"
#include "qel_runtime_testing/standin_kernels.hpp"

int main() {
  using Clock = std::chrono::steady_clock;
  // Returns milliseconds since a start point as a double, so steps shorter than a millisecond
  // still print with one decimal.
  const auto ms = [](Clock::time_point from) {
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
  };
  // The kernel objects are built before the clock starts, so their build time is left out of every
  // printed figure, the total included.
  const auto& objects = qel_runtime_testing::standin_kernel_objects();
  if (!objects) {
    std::fprintf(stderr, "building the kernels failed: %s\n", objects.error().message().c_str());
    return 1;
  }
  fmt::print("threads: {}\n", omp_get_max_threads());
  // The "plan" figure covers forming the default graph, whose schedule is then lowered for the
  // K730 topology.
  const auto start = Clock::now();
  const auto& graph = qel_runtime_testing::default_mlp_graph();
  if (!graph) {
    std::fprintf(stderr, "forming the graph failed: %s\n", graph.error().message().c_str());
    return 1;
  }
  fmt::print("plan: {:.1f} ms\n", ms(start));
  auto step = Clock::now();
  auto programs = graph->schedule.lower_tile_programs(qel_exchange::Topology::k730());
  if (!programs) {
    std::fprintf(stderr, "lowering failed: %s\n", programs.error().message().c_str());
    return 1;
  }
  fmt::print("lower: {:.1f} ms\n", ms(step));
  step = Clock::now();
  // The lowered programs are moved into the pipeline options, so packaging owns them from here on.
  auto app =
      qel_runtime::PackagingPipeline(*graph, *objects, {.lowered_programs = std::move(*programs)})
          .run();
  if (!app) {
    std::fprintf(stderr, "packaging failed: %s\n", app.error().message().c_str());
    return 1;
  }
  fmt::print("package: {:.1f} ms\n", ms(step));
  step = Clock::now();
  // The process id in the name keeps runs that happen at the same time from writing the same
  // temporary file.
  const auto path = std::filesystem::temp_directory_path() /
                    fmt::format("qel-package-bench-{}.qelpkg", ::getpid());
  auto file = qel_package::OutputFile::create(path);
  if (!file || !app->write(std::move(*file))) {
    std::fprintf(stderr, "writing the package failed\n");
    return 1;
  }
  fmt::print("write: {:.1f} ms\n", ms(step));
  // The total runs from the start of planning through the end of the write.
  fmt::print("total: {:.1f} ms\n", ms(start));
  std::uint64_t blob_bytes = 0;
  // This sums every blob's in-memory bytes; the file size printed beside it shows what the write
  // produced from them.
  for (const auto& blob : app->blobs) blob_bytes += blob.bytes.size();
  fmt::print("tiles: {}\nblobs: {}\nblob bytes: {}\npackage bytes written: {}\n", app->tiles.size(),
             app->blobs.size(), blob_bytes, std::filesystem::file_size(path));
  std::filesystem::remove(path);
  // ru_maxrss, which is in KiB, divided by 1024 gives MiB.
  fmt::print("peak memory: {:.1f} MiB\n", qel_bench::peak_memory_kib() / 1024.0);
  return 0;
}
