// Packages the default network with the stand-in kernel objects stage by stage, in the order of
// the packaging pipeline, then writes the package, and prints each stage's wall time and the
// calling thread's CPU time: a stage marked "pool" runs per tile on the worker pool, any other
// runs on the calling thread alone, so with OMP_NUM_THREADS=8 the unmarked stages are what the
// pool cannot shorten. The stages call the pipeline's own functions; the pipeline itself is
// package_graph_impl, which qel_package_graph times as a whole.
//
//   OMP_NUM_THREADS=8 qel_package_stages
#include <fmt/format.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string_view>

#include "code_generation_passes.hpp"
#include "default_mlp_bench.hpp"
#include "peak_memory.hpp"
#include "qel_exchange/host_packets.hpp"
#include "qel_exchange/topology.hpp"
#include "qel_package/output_file.hpp"
#include "qel_runtime/package_graph.hpp"
#include "qel_runtime/static_host_layout.hpp"
#include "qel_runtime/tile_host_plans.hpp"
#include "qel_runtime_testing/default_mlp_graph.hpp"
#include "qel_runtime_testing/standin_kernels.hpp"
#include "qel_support/parallel.hpp"
#include "static_object_placement.hpp"
#include "support_image_links.hpp"
#include "template_data_placement.hpp"
#include "tile_exchange_plans.hpp"
#include "tile_image_assembly.hpp"
#include "tile_memory_regions.hpp"

namespace {

using namespace qel_runtime;

// Wall time and the calling thread's CPU time of each stage since the last mark.
class StageClock {
 public:
  StageClock() { reset(); }

  void mark(std::string_view stage, bool pool) {
    const auto wall = std::chrono::steady_clock::now();
    const double wall_ms = std::chrono::duration<double, std::milli>(wall - wall_).count();
    const double cpu_ms = thread_cpu_ms() - cpu_ms_;
    fmt::print("{:<34} {:>9.1f} ms {:>9.1f} ms cpu{}\n", stage, wall_ms, cpu_ms,
               pool ? "  pool" : "");
    total_ms_ += wall_ms;
    if (!pool) serial_ms_ += wall_ms;
    reset();
  }

  [[nodiscard]] double total_ms() const { return total_ms_; }
  [[nodiscard]] double serial_ms() const { return serial_ms_; }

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
  double serial_ms_ = 0;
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
  const auto topology = qel_exchange::Topology::k730();
  auto lowered = graph->schedule.lower_tile_programs(topology);
  if (!lowered) return fail("lowering", lowered.error());
  fmt::print("threads: {}\n{:<34} {:>12} {:>16}\n", omp_get_max_threads(), "stage", "wall",
             "calling thread");

  StageClock clock;
  // The pipeline takes the programs over; it drops them when it returns.
  std::vector<qel_compiler::LoweredTileProgram> programs = std::move(*lowered);
  if (auto r = validate_resident_host_bindings(*graph, topology); !r) {
    return fail("resident bindings", r.error());
  }
  if (auto r = graph->schedule.validate_allocations(); !r) {
    return fail("allocations", r.error());
  }
  clock.mark("validate bindings and allocations", false);

  std::vector<std::vector<AddressRange>> allocation_ranges(graph->schedule.tile_count);
  for (const auto& allocation : graph->schedule.allocations) {
    auto range = allocation_range(allocation);
    if (!range) return fail("allocation ranges", range.error());
    allocation_ranges.at(allocation.tile).push_back(*range);
  }
  std::size_t exchange_count = 0;
  for (const auto& step : programs.front().steps) exchange_count += step.exchange() != nullptr;
  clock.mark("allocation ranges", false);

  auto exchange_plans = build_tile_exchange_plans_for_tiles(
      programs, {.template_regions = {}, .exchange_count = exchange_count});
  if (!exchange_plans) return fail("exchange plans", exchange_plans.error());
  clock.mark("exchange plans", true);

  auto host = build_static_host_layout(*graph, 1);
  if (!host) return fail("host layout", host.error());
  clock.mark("host layout", false);
  const auto host_transfers = host->transfers();
  for (const auto& transfer : host_transfers) {
    if (auto hierarchy = qel_exchange::host_hierarchy(transfer.physical_tile); !hierarchy) {
      return fail("host transfers", hierarchy.error());
    }
  }
  const ActiveHostPhases active(host_transfers);
  clock.mark("host transfers and active phases", false);
  auto host_plans = qel_support::parallel_map(programs.size(), [&](std::size_t i) {
    return build_tile_host_plans(programs[i], (*exchange_plans)[i].end, topology, host_transfers,
                                 active, host->weights.size(), host->inputs.size());
  });
  if (!host_plans) return fail("host plans", host_plans.error());
  clock.mark("host plans", true);

  const CodeGenerationInputs inputs{
      .programs = programs,
      .exchange_plans = *exchange_plans,
      .host_calls = host_calls_from_plans(programs, *host_plans, topology, *host)};
  auto first = first_generation_pass(inputs, *objects, false);
  if (!first) return fail("first pass", first.error());
  clock.mark("first pass (preliminary links)", true);

  std::vector<TilePlacementInput> tiles;
  std::vector<std::uint64_t> image_sizes;
  for (std::size_t i = 0; i < programs.size(); ++i) {
    tiles.push_back({.tile = programs[i].tile,
                     .allocation_ranges = allocation_ranges[i],
                     .runtime_end = (*exchange_plans)[i].end});
    image_sizes.push_back(first->preliminary.images[i]->bytes.size());
  }
  auto reservations = reserve_code_for_tiles(tiles, first->program_sizes, image_sizes);
  if (!reservations) return fail("reservations", reservations.error());
  clock.mark("code reservations", true);
  auto host_runtime = pack_host_runtimes(tiles, *host_plans, *reservations, first->program_sizes);
  if (!host_runtime) return fail("host runtime packing", host_runtime.error());
  clock.mark("host runtime packing", true);
  auto records = place_template_records(programs, tiles, *exchange_plans,
                                        host_runtime->host_runtime_ranges, *reservations);
  if (!records) return fail("template records", records.error());
  clock.mark("template record placement", false);

  auto relocated =
      relocated_generation_pass(inputs, first->preliminary.images, first->program_sizes);
  if (!relocated) return fail("second pass", relocated.error());
  clock.mark("second pass", true);
  std::vector<std::uint32_t> program_bases;
  for (const auto& reservation : reservations->programs) program_bases.push_back(reservation.start);
  auto regions = image_regions_for_tiles(allocation_ranges, programs, *exchange_plans,
                                         host_runtime->host_runtime_ranges, *records,
                                         program_bases, *relocated);
  if (!regions) return fail("image regions", regions.error());
  clock.mark("image regions", true);
  auto links = link_final_images(*objects, first->tile_retained_symbols, *regions);
  if (!links) return fail("final links", links.error());
  clock.mark(fmt::format("final links ({})", links->cache.size()), false);

  auto generated = final_generation_pass(inputs, links->images, program_bases, *relocated);
  if (!generated) return fail("final pass", generated.error());
  clock.mark("final pass", true);
  if (auto r = check_generated_overlaps(graph->schedule.allocations, *exchange_plans,
                                        program_bases, *generated, links->images,
                                        host_runtime->host_runtime_ranges, *records);
      !r) {
    return fail("overlap check", r.error());
  }
  clock.mark("overlap check", true);

  auto initial = initial_data(graph->initial_buffers);
  if (!initial) return fail("initial data", initial.error());
  clock.mark("initial data", false);
  auto prepared = qel_support::parallel_map(programs.size(), [&](std::size_t i) {
    return prepare_tile_image(
        topology, {.logical_tile = programs[i].tile,
                   .generated = std::move((*generated)[i]),
                   .program_base = program_bases[i],
                   .image = links->images[i].get(),
                   .host_plans = &(*host_plans)[i],
                   .completion_address = host_runtime->completion_addresses[i],
                   .worker_sync_address = host_runtime->worker_sync_addresses[i],
                   .exchange_plans = &(*exchange_plans)[i],
                   .host_runtime_ranges = host_runtime->host_runtime_ranges[i],
                   .host_transfers = host_transfers,
                   .staging_address = host->staging_address,
                   .initial = &*initial,
                   .profiling = false});
  });
  if (!prepared) return fail("tile image assembly", prepared.error());
  clock.mark("tile images", true);
  qel_package::Application app;
  for (auto& tile : *prepared) add_tile_image(app, std::move(tile));
  prepared->clear();
  clock.mark("tile images join the package", false);
  std::ranges::stable_sort(app.tiles, {}, &qel_package::TileImage::physical_tile);
  app.inputs = graph->host_inputs;
  app.weights = graph->host_weights;
  app.outputs = graph->outputs;
  app.outputs.insert(app.outputs.end(), graph->host_outputs.begin(), graph->host_outputs.end());
  app.host_exchange = host->protocol;
  if (auto r = app.validate(); !r) return fail("validation", r.error());
  clock.mark("bindings and validation", false);
  // What the pipeline drops when it returns: the lowered programs, then its own tables.
  { auto dropped = std::move(programs); }
  clock.mark("dropping the lowered programs", false);
  {
    auto dropped_host = std::move(*host_plans);
    auto dropped_exchange = std::move(*exchange_plans);
    auto dropped_first = std::move(*first);
    auto dropped_relocated = std::move(*relocated);
    auto dropped_links = std::move(*links);
    auto dropped_ranges = std::move(allocation_ranges);
  }
  clock.mark("dropping the working tables", false);
  const double packaging_ms = clock.total_ms();
  const double packaging_serial_ms = clock.serial_ms();

  // The write validates again, digests, compresses the blobs on the pool and builds and
  // writes the message; the first two are timed on their own here.
  if (auto r = app.validate(); !r) return fail("validation", r.error());
  clock.mark("write: validation", false);
  const auto digest = app.build_digest();
  (void)digest;
  clock.mark("write: build digest", false);
  const auto path = std::filesystem::temp_directory_path() /
                    fmt::format("qel-package-stages-{}.qelpkg", ::getpid());
  auto file = qel_package::OutputFile::create(path);
  if (!file) return fail("creating the package file", file.error());
  if (auto r = app.write(std::move(*file)); !r) return fail("writing the package", r.error());
  clock.mark("write (whole)", false);
  std::filesystem::remove(path);

  fmt::print("packaging: {:.1f} ms, of which on the calling thread alone: {:.1f} ms\n",
             packaging_ms, packaging_serial_ms);
  fmt::print("peak memory: {:.1f} MiB\n", qel_bench::peak_memory_kib() / 1024.0);
  return 0;
}
