// Packages the default network with the stand-in kernel objects through the packaging pipeline,
// then writes the package, and prints each stage's wall time and the calling thread's CPU time
// as the pipeline's observer sees the stage end: a stage whose CPU time is far below its wall
// time spent it waiting for the worker pool, so with OMP_NUM_THREADS=8 the calling thread's
// time is what the pool cannot shorten. qel_package_graph times packaging as a whole.
//
//   OMP_NUM_THREADS=8 qel_package_stages
#include <fmt/format.h>
#include <omp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string_view>

#include "packaging_pipeline.hpp"
#include "peak_memory.hpp"
#include "qel_exchange/topology.hpp"
#include "qel_package/output_file.hpp"
#include "qel_runtime_testing/default_mlp_graph.hpp"
#include "qel_runtime_testing/standin_kernels.hpp"

namespace {

using namespace qel_runtime;

// Wall time and the calling thread's CPU time of each stage since the last mark.
class StageClock {
 public:
  StageClock() { reset(); }

  void mark(std::string_view stage) {
    const auto wall = std::chrono::steady_clock::now();
    const double wall_ms = std::chrono::duration<double, std::milli>(wall - wall_).count();
    const double cpu_ms = thread_cpu_ms() - cpu_ms_;
    fmt::print("{:<34} {:>9.1f} ms {:>9.1f} ms cpu\n", stage, wall_ms, cpu_ms);
    total_ms_ += wall_ms;
    reset();
  }

  [[nodiscard]] double total_ms() const { return total_ms_; }

 private:
  static double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
  }
  void reset() {
    wall_ = std::chrono::steady_clock::now();
    cpu_ms_ = thread_cpu_ms();
  }

  std::chrono::steady_clock::time_point wall_;
  double cpu_ms_ = 0;
  double total_ms_ = 0;
};

int fail(std::string_view what, const auto& error) {
  std::fprintf(stderr, "%.*s failed: %s\n", static_cast<int>(what.size()), what.data(),
               error.message().c_str());
  return 1;
}

}  // namespace

int main() {
  const auto& objects = qel_runtime_testing::standin_kernel_objects();
  if (!objects) return fail("building the kernels", objects.error());
  const auto& graph = qel_runtime_testing::default_mlp_graph();
  if (!graph) return fail("forming the graph", graph.error());
  auto lowered = graph->schedule.lower_tile_programs(qel_exchange::Topology::k730());
  if (!lowered) return fail("lowering", lowered.error());
  fmt::print("threads: {}\n{:<34} {:>12} {:>16}\n", omp_get_max_threads(), "stage", "wall",
             "calling thread");

  // The pipeline takes the programs over; it drops them, with its tables, when it goes.
  std::optional<PackagingPipeline> pipeline;
  pipeline.emplace(*graph, *objects, PackagingOptions{.lowered_programs = std::move(*lowered)});
  StageClock clock;
  pipeline->observe([&](PackagingStage stage, const PackagingTables& tables) {
    if (stage == PackagingStage::SecondPassAndFinalLink) {
      clock.mark(
          fmt::format("{} ({} links)", to_string(stage), tables.second.final_links.cache.size()));
      return;
    }
    clock.mark(to_string(stage));
  });
  auto app = std::move(*pipeline).run();
  if (!app) return fail("packaging", app.error());
  pipeline.reset();
  clock.mark("dropping the working tables");
  const double packaging_ms = clock.total_ms();

  // The write validates again, digests, compresses the blobs on the pool and builds and
  // writes the message; the first two are timed on their own here.
  if (auto r = app->validate(); !r) return fail("validation", r.error());
  clock.mark("write: validation");
  const auto digest = app->build_digest();
  (void)digest;
  clock.mark("write: build digest");
  const auto path = std::filesystem::temp_directory_path() /
                    fmt::format("qel-package-stages-{}.qelpkg", ::getpid());
  auto file = qel_package::OutputFile::create(path);
  if (!file) return fail("creating the package file", file.error());
  if (auto r = app->write(std::move(*file)); !r) return fail("writing the package", r.error());
  clock.mark("write (whole)");
  std::filesystem::remove(path);

  fmt::print("packaging: {:.1f} ms\n", packaging_ms);
  fmt::print("peak memory: {:.1f} MiB\n", qel_bench::peak_memory_kib() / 1024.0);
  return 0;
}
