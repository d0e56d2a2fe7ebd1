// Packages the default network with cycle profiling, as the end-to-end program does, then reads
// a host result of made-up samples in place and writes the cycle profile. Prints each step's
// wall time, the profile's size and the process's peak resident memory. The granularity follows
// QEL_PROFILE_GRANULARITY (phase when unset); the worker pool's size follows OMP_NUM_THREADS.
//
//   QEL_PROFILE_GRANULARITY=step OMP_NUM_THREADS=8 qel_profiled_package
#include <fmt/format.h>
#include <omp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "peak_memory.hpp"
#include "qel_runtime/profiled_package.hpp"
#include "qel_runtime_testing/default_mlp_graph.hpp"
#include "qel_runtime_testing/standin_kernels.hpp"
#include "qel_support/bytes.hpp"

int main() {
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::time_point from) {
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
  };
  const auto granularity = qel_runtime::ProfileGranularity::from_environment();
  if (!granularity) {
    std::fprintf(stderr, "%s\n", granularity.error().message().c_str());
    return 1;
  }
  const auto& objects = qel_runtime_testing::standin_kernel_objects();
  if (!objects) {
    std::fprintf(stderr, "building the kernels failed: %s\n", objects.error().message().c_str());
    return 1;
  }
  const auto& graph = qel_runtime_testing::default_mlp_graph();
  if (!graph) {
    std::fprintf(stderr, "forming the graph failed: %s\n", graph.error().message().c_str());
    return 1;
  }
  fmt::print("threads: {}\ngranularity: {}\n", omp_get_max_threads(), granularity->name());
  fmt::print("peak memory before packaging: {:.1f} MiB\n", qel_bench::peak_memory_kib() / 1024.0);

  auto step = Clock::now();
  auto packaged = qel_runtime::package_graph_with_profile(*graph, *objects, *granularity);
  if (!packaged) {
    std::fprintf(stderr, "packaging failed: %s\n", packaged.error().message().c_str());
    return 1;
  }
  fmt::print("package with profile: {:.1f} ms\n", ms(step));
  fmt::print("peak memory after packaging: {:.1f} MiB\n", qel_bench::peak_memory_kib() / 1024.0);
  const auto& layout = packaged->layout;
  std::size_t steps = 0;
  std::size_t metadata = 0;
  std::size_t words = 0;
  for (const auto& tile : layout.tiles) {
    steps += tile.steps.size();
    for (const auto& s : tile.steps) metadata += s.metadata.size();
    words += tile.boundary_samples ? tile.steps.size() + 1 : 2 * tile.steps.size();
  }
  fmt::print("profile steps: {}\nmetadata entries: {}\nsample bytes: {}\n", steps, metadata,
             4 * words);

  // The other host outputs are zero; sample j of every tile reads 16 × j.
  std::vector<std::uint8_t> output(layout.output_offset);
  for (const auto& tile : layout.tiles) {
    const std::size_t count = tile.boundary_samples ? tile.steps.size() + 1 : 2 * tile.steps.size();
    for (std::size_t j = 0; j < count; ++j) {
      qel_support::append_le(output, static_cast<std::uint32_t>(16 * j));
    }
  }
  // As the end-to-end program does: the samples read in place, never copied into a report.
  step = Clock::now();
  auto samples = layout.samples(output, 1'500'000'000);
  if (!samples) {
    std::fprintf(stderr, "decoding failed: %s\n", samples.error().message().c_str());
    return 1;
  }
  fmt::print("decode: {:.1f} ms\n", ms(step));
  step = Clock::now();
  const auto path =
      std::filesystem::temp_directory_path() / fmt::format("qel-profile-bench-{}.bin", ::getpid());
  auto file = qel_package::OutputFile::create(path);
  if (!file || !qel_package::write_profile(*samples, std::move(*file))) {
    std::fprintf(stderr, "writing the profile failed\n");
    return 1;
  }
  fmt::print("write profile: {:.1f} ms\nprofile bytes written: {}\n", ms(step),
             std::filesystem::file_size(path));
  std::filesystem::remove(path);
  fmt::print("peak memory: {:.1f} MiB\n", qel_bench::peak_memory_kib() / 1024.0);
  return 0;
}
