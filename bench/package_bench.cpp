// Package formats at the card's full size: 1472 tiles sharing a support image, each with its own
// data blob. Reports time per operation and the process's peak resident memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "qel_package/application.hpp"
#include "qel_package/memory_profile.hpp"
#include "qel_package/profile.hpp"
#include "qel_support/tile_memory_map.hpp"

namespace {

namespace tile_memory = qel_support::tile_memory;

using namespace qel_package;

// Tile count of the full card: full_package builds one tile image, one data blob and one weight
// slice per tile, and BM_WriteProfiles builds one profile and one memory map per tile.
constexpr std::uint32_t kTiles = 1472;

// ru_maxrss is the high-water mark for the whole process, so a benchmark that runs later reports
// at least the peak of any earlier one.
void report_peak_memory(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_memory_kib"] = static_cast<double>(usage.ru_maxrss);
}

// Both writing benchmarks put their file under the system temp directory with a fixed name, and
// each removes its file after its loop.
std::filesystem::path bench_file(const char* name) {
  return std::filesystem::temp_directory_path() / (std::string(name) + "-bench.capnp");
}

// Code shared by every tile (compressible) and per-tile data (half noise, half zeros), the shape
// of what packaging produces.
Application full_package() {
  Application app;
  // The fixed seed 1 makes the per-tile noise, and so the digest and the compressed sizes, the
  // same on every run.
  std::mt19937 random(1);
  std::vector<std::uint8_t> code(48 * 1024);
  // The bytes step through 0..60 by 7 (0, 7, 14, … 56, 2, 9, …), a repeating pattern that
  // compresses well.
  for (std::size_t i = 0; i < code.size(); ++i) code[i] = static_cast<std::uint8_t>((i * 7) % 61);
  const std::size_t code_blob = app.add_blob(code);
  for (std::uint32_t t = 0; t < kTiles; ++t) {
    std::vector<std::uint8_t> data(32 * 1024, 0);
    // Only the first 16 KiB of each 32 KiB blob gets random bytes; the second half stays zero.
    for (std::size_t i = 0; i < data.size() / 2; ++i) data[i] = static_cast<std::uint8_t>(random());
    const std::size_t data_blob = app.add_blob(std::move(data));
    app.tiles.push_back(
        TileImage{.physical_tile = t,
                  .entry_point = tile_memory::kEntryCode,
                  .command_address = 0,
                  .diagnostic_address = 0x4c100,
                  .segments = {Segment{tile_memory::kBase, 0x10, code_blob, 0, 0x10, 5},
                               Segment{0x50000, 48 * 1024, code_blob, 0, 48 * 1024, 7},
                               Segment{0x60000, 32 * 1024, data_blob, 0, 32 * 1024, 1},
                               Segment{0x80000, 0x1000, code_blob, 0, 0, 3}}});
  }
  Binding weights{"w", "f32", {2048, 2048}, {}};
  // Tile t's slice starts at byte t × 4096 of the weight (tile 3 starts at 12288), so the 1472
  // slices are contiguous and do not overlap. The ull keeps the offset in 64 bits.
  for (std::uint32_t t = 0; t < kTiles; ++t)
    weights.slices.push_back({t, 0x60000, t * 4096ull, 4096});
  app.weights.push_back(std::move(weights));
  app.host_exchange.pages = {{0, 4096}, {1, 4096}};
  app.host_exchange.attach_order = {0, 1};
  app.host_exchange.calls.push_back(HostCall{"graph", 2, 1, {{1, 0, 0, 4096}}, {}, 1});
  app.entry_points.push_back({"graph", 2, 0});
  return app;
}

void BM_Validate(benchmark::State& state) {
  const Application app = full_package();
  for (auto _ : state) benchmark::DoNotOptimize(app.validate());
  report_peak_memory(state);
}
BENCHMARK(BM_Validate)->Unit(benchmark::kMillisecond);

void BM_BuildDigest(benchmark::State& state) {
  const Application app = full_package();
  for (auto _ : state) benchmark::DoNotOptimize(app.build_digest());
  report_peak_memory(state);
}
BENCHMARK(BM_BuildDigest)->Unit(benchmark::kMillisecond);

void BM_TileImage(benchmark::State& state) {
  const Application app = full_package();
  std::uint32_t tile = 0;
  for (auto _ : state) {
    // Stepping through tiles 0 to 1471 and then back to 0 means each call extracts a different
    // tile from the one before.
    benchmark::DoNotOptimize(app.tile_image(tile));
    tile = (tile + 1) % kTiles;
  }
  report_peak_memory(state);
}
BENCHMARK(BM_TileImage)->Unit(benchmark::kMicrosecond);

void BM_WriteApplication(benchmark::State& state) {
  const Application app = full_package();
  const auto path = bench_file("package");
  for (auto _ : state) {
    auto output = OutputFile::create(path);
    if (!output || !app.write(std::move(*output))) state.SkipWithError("write failed");
  }
  // This is the size of the file written by the last iteration, read before the file is removed.
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(path));
  std::filesystem::remove(path);
  report_peak_memory(state);
}
BENCHMARK(BM_WriteApplication)->Unit(benchmark::kMillisecond);

void BM_WriteProfiles(benchmark::State& state) {
  // With 32 samples and 32 memory regions per tile, 1472 tiles give 47104 of each.
  ProfileReport report{.clock_hz = 1500000000, .tiles = {}};
  memory_profile::MemoryProfile memory{tile_memory::kBase, tile_memory::kSize, {}};
  for (std::uint32_t t = 0; t < kTiles; ++t) {
    TileProfile& tile = report.tiles.emplace_back(TileProfile{t, {}});
    memory_profile::TileMemory& regions = memory.tiles.emplace_back(memory_profile::TileMemory{
        static_cast<std::uint16_t>(t), static_cast<std::uint16_t>(t), {}});
    for (std::uint32_t s = 0; s < 32; ++s) {
      tile.samples.push_back(CycleSample{ProfileStep{s,
                                                     s / 2,
                                                     0,
                                                     "gemm",
                                                     ProfileStepKind::Compute,
                                                     "qel_stack_gemm",
                                                     {{"label", "layer"}}},
                                         s * 100, s * 100 + 50});
      // Region s starts at 0x60000 + s × 0x100 and is 0x100 long, so the 32 regions sit back to
      // back and the last one ends at 0x62000.
      regions.regions.push_back(memory_profile::MemoryRegion{
          0x60000 + s * 0x100, 0x100, "home", "tensor", s, 0, memory_profile::kForever});
    }
  }
  const auto path = bench_file("profiles");
  for (auto _ : state) {
    auto profile_out = OutputFile::create(path);
    if (!profile_out || !report.write(std::move(*profile_out)))
      state.SkipWithError("profile failed");
    // The memory map reuses the profile's path and overwrites it, so only one file has to be
    // removed at the end.
    auto memory_out = OutputFile::create(path);
    if (!memory_out || !memory.write(std::move(*memory_out))) state.SkipWithError("memory failed");
  }
  std::filesystem::remove(path);
  report_peak_memory(state);
}
BENCHMARK(BM_WriteProfiles)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
