// The kernel toolchain with the stand-in SDK: a cold build of the three device kernels (three
// tool runs each), a warm compile that only forms the build key and inspects the cached object,
// and the inspection alone. Reports time and the process's peak memory.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "peak_memory.hpp"
#include "qel_elf/toolchain.hpp"
#include "qel_support_testing/scoped_env.hpp"
#include "qel_support_testing/temp_dir.hpp"

namespace {

struct Kernel {
  const char* source;
  std::vector<std::string> flags;
};

const std::vector<Kernel> kKernels = {
    {"static_runtime.S", {}},
    {"gelu_relayout_f32.S", {}},
    {"gemm_f32_64_amp.S",
     {"-DGEMM_INNER_BLOCK_DIMENSION=64", "-DGEMM_SMALL_ROWS=13", "-DGEMM_LARGE_ROWS=14"}},
};

// A private kernel cache for the benchmark's lifetime.
class Cache {
 public:
  Cache() : variable_("QEL_KERNEL_CACHE", root_.path().string()) {}
  [[nodiscard]] const std::filesystem::path& root() const { return root_.path(); }

 private:
  qel_support_testing::TempDir root_{"qel_bench_"};
  qel_support_testing::ScopedEnv variable_;
};

bool compile_all(const qel_elf::Toolchain& toolchain, const std::filesystem::path& out,
                 std::vector<qel_elf::KernelArtifact>* artifacts) {
  for (const auto& kernel : kKernels) {
    auto artifact = toolchain.compile(std::filesystem::path(QEL_DEVICE_DIR) / kernel.source, out,
                                      kernel.source, kernel.flags);
    if (!artifact) return false;
    if (artifacts != nullptr) artifacts->push_back(*artifact);
  }
  return true;
}

void BM_ColdBuildThreeKernels(benchmark::State& state) {
  const Cache cache;
  const auto toolchain = qel_elf::Toolchain::from_sdk(QEL_STANDIN_SDK_DIR);
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(cache.root());
    state.ResumeTiming();
    if (!compile_all(toolchain, cache.root() / "out", nullptr)) state.SkipWithError("build failed");
  }
  state.counters["peak_memory_kib"] = qel_bench::peak_memory_kib();
}
// The SDK tools run as child processes, whose time the process CPU clock does not see: sized
// by it, the iteration count grows until one run takes tens of seconds. Wall time counts them.
BENCHMARK(BM_ColdBuildThreeKernels)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CachedCompileThreeKernels(benchmark::State& state) {
  const Cache cache;
  const auto toolchain = qel_elf::Toolchain::from_sdk(QEL_STANDIN_SDK_DIR);
  if (!compile_all(toolchain, cache.root() / "out", nullptr)) state.SkipWithError("build failed");
  for (auto _ : state) {
    if (!compile_all(toolchain, cache.root() / "out", nullptr)) state.SkipWithError("reuse failed");
  }
  state.counters["peak_memory_kib"] = qel_bench::peak_memory_kib();
}
BENCHMARK(BM_CachedCompileThreeKernels)->Unit(benchmark::kMicrosecond);

void BM_InspectRuntimeObject(benchmark::State& state) {
  const Cache cache;
  const auto toolchain = qel_elf::Toolchain::from_sdk(QEL_STANDIN_SDK_DIR);
  std::vector<qel_elf::KernelArtifact> artifacts;
  if (!compile_all(toolchain, cache.root() / "out", &artifacts))
    state.SkipWithError("build failed");
  const auto bytes = qel_elf::read_file(artifacts.at(0).object);
  for (auto _ : state) {
    auto summary = qel_elf::inspect_object(*bytes);
    benchmark::DoNotOptimize(summary);
  }
  state.counters["peak_memory_kib"] = qel_bench::peak_memory_kib();
}
BENCHMARK(BM_InspectRuntimeObject)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
