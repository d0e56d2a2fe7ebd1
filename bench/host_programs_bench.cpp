// Cost of building every K730 tile's host transfer programs for one 16 KiB transfer each way,
// as the host layout does once per host phase. Reports time and the process's peak memory.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "peak_memory.hpp"
#include "qel_exchange/host_operations.hpp"
#include "qel_exchange/host_programs.hpp"
#include "qel_exchange/topology.hpp"
#include "qel_support/tile_memory_map.hpp"

namespace {

namespace tile_memory = qel_support::tile_memory;

using namespace qel_exchange;

// 0x4000 is the 16384-byte (16 KiB) transfer each tile makes in each direction, and also the step
// by which host_offset advances, so the tiles take back-to-back slices of host memory.
constexpr std::uint32_t kTransferBytes = 0x4000;
constexpr std::uint32_t kPacketAddress = 0x58000;

// Each iteration builds, for every tile in logical order, its host hierarchy, its request program,
// both target programs and the wrapped tile-to-host operation. The words counter adds up every
// generated word over all iterations and is averaged per iteration at the end.
void BM_HostProgramsForEveryTile(benchmark::State& state) {
  const Topology topology = Topology::k730();
  std::uint64_t words = 0;
  for (auto _ : state) {
    // Reset on each iteration so the n-th tile always gets offset n × 16384; for example, the
    // third tile starts at 32768.
    std::uint32_t host_offset = 0;
    for (const std::uint16_t tile : topology.logical_to_physical) {
      const auto hierarchy = host_hierarchy(tile);
      const auto request = assemble_host_xreq_program(tile, kPacketAddress);
      const auto to_tile = assemble_host_to_tile_target_program(
          tile, tile_memory::kHostReceiveWindowBegin, host_offset, kTransferBytes, kPacketAddress);
      const auto to_host =
          assemble_tile_to_host_target_program(tile, 0x60000, host_offset, kTransferBytes,
                                               kPacketAddress, tile_memory::kHostCommandWord);
      // Any failure stops the whole benchmark: SkipWithError only flags the error, so the return
      // is what leaves the loop.
      if (!hierarchy || !request || !to_tile || !to_host) {
        state.SkipWithError("host program failed");
        return;
      }
      const auto wrapped = wrap_host_target_operation(tile, to_host->instructions);
      if (!wrapped) {
        state.SkipWithError("wrapping failed");
        return;
      }
      words += wrapped->size() + to_tile->packet_words.size() + to_host->packet_words.size();
      benchmark::DoNotOptimize(wrapped->data());
      host_offset += kTransferBytes;
    }
  }
  state.counters["tiles"] = static_cast<double>(topology.tile_count());
  state.counters["words_per_iteration"] =
      static_cast<double>(words) / static_cast<double>(state.iterations());
  state.counters["peak_memory_kib"] = qel_bench::peak_memory_kib();
}
BENCHMARK(BM_HostProgramsForEveryTile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
