// The host layout and every tile's host plans for the end-to-end program's default network,
// with its graph formed as the program forms it, and the host phase calls that the tiles'
// control programs make from them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qel_compiler_testing/default_mlp.hpp"
#include "qel_exchange/host_packets.hpp"
#include "qel_exchange/topology.hpp"
#include "qel_runtime/static_codegen_host.hpp"
#include "qel_runtime/static_host_layout.hpp"
#include "qel_runtime/tile_host_plans.hpp"
#include "qel_runtime_testing/default_mlp_graph.hpp"
#include "qel_runtime_testing/host_plans_memory.hpp"
#include "qel_support/parallel.hpp"
#include "qel_support/tile_memory_map.hpp"
#include "tile_exchange_plans.hpp"

namespace qel_runtime {
namespace {

namespace memory = qel_support::tile_memory;

// Page-sized transfers of every slice of `bindings`.
std::size_t page_count(const std::vector<qel_package::Binding>& bindings) {
  // Rounds each slice up to whole 4096-byte pages, so a 5000-byte slice counts 2 pages and an
  // empty slice counts none; the sum is the number of transfers the layout is expected to hold.
  std::size_t pages = 0;
  for (const auto& binding : bindings) {
    for (const auto& slice : binding.slices) pages += (slice.size + 4095) / 4096;
  }
  return pages;
}

// The plans as the host plan area is defined, one entry per phase.
struct DensePlans {
  // One program address per phase; an inactive phase keeps the area start, where nothing of its
  // own is placed.
  std::vector<std::uint32_t> addresses;
  std::vector<std::optional<HostPacketCopy>> packet_copies;
  std::vector<std::optional<std::uint32_t>> run_tables;
  std::uint32_t end = 0;
};

// Rebuilds a tile's plans independently of build_tile_host_plans, for comparison phase by phase:
// programs and packets are deduplicated, then run tables are laid out after them, and `end` is the
// first byte past everything placed.
DensePlans dense_plans(std::uint16_t tile, std::uint32_t exchange_end,
                       std::span<const StaticHostTransfer> transfers,
                       const std::vector<std::size_t>& list_ends) {
  // The area starts at the exchange end rounded up to 64; for example 0x1234 becomes 0x1240.
  const std::uint32_t start = align_up(exchange_end, 64).value();
  DensePlans dense;
  dense.addresses.assign(transfers.size(), start);
  dense.packet_copies.resize(transfers.size());
  dense.run_tables.resize(transfers.size());
  // The first 12 bytes of the area are skipped before any program is placed; with no transfers
  // nothing is placed and the end stays at the exchange end.
  std::uint32_t cursor = transfers.empty() ? exchange_end : start + 12;
  std::map<std::vector<std::uint32_t>, std::uint32_t> programs;
  std::map<std::vector<std::uint32_t>, std::uint32_t> packets;
  // Places a word sequence once: a sequence seen before returns its earlier address and leaves the
  // cursor alone, and a new one is aligned and advances the cursor by four bytes per word.
  const auto place = [&](auto& placed, const std::vector<std::uint32_t>& words,
                         std::uint32_t alignment) {
    const auto [it, added] = placed.try_emplace(words, align_up(cursor, alignment).value());
    if (added) cursor = it->second + 4 * static_cast<std::uint32_t>(words.size());
    return it->second;
  };
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    if (!host_phase_is_active(tile, transfers[i])) continue;
    const auto program = host_phase_instructions(tile, transfers[i], 0x50000).value();
    // Programs are aligned to 8 and packets to 4, each in its own map, so equal programs are
    // shared between phases, as are equal packets.
    dense.addresses[i] = place(programs, program.instructions, 8);
    const std::uint32_t source = place(packets, *program.packet, 4);
    // The target tile copies its packet to the second slot at 0x50008 only when another tile
    // issues its requests; otherwise the packet goes to 0x50000.
    const bool second_slot = tile == transfers[i].physical_tile &&
                             qel_exchange::host_hierarchy(tile).value().xreq_physical_tile != tile;
    dense.packet_copies[i] = HostPacketCopy{source, second_slot ? 0x50008u : 0x50000u,
                                            static_cast<std::uint32_t>(program.packet->size())};
  }
  // Run tables never cross a list boundary: weights, inputs and outputs are scanned separately,
  // using the cumulative ends in list_ends.
  std::size_t list_start = 0;
  for (const std::size_t list_end : list_ends) {
    for (std::size_t i = list_start; i < list_end;) {
      if (!dense.packet_copies[i]) {
        ++i;
        continue;
      }
      std::size_t j = i + 1;
      // A run is a stretch of consecutive active phases with the same program address; for
      // example, if phases 3 to 5 share one address, phase 3 alone gets a table of 36 bytes and
      // phases 4 and 5 get none.
      while (j < list_end && dense.packet_copies[j] && dense.addresses[j] == dense.addresses[i]) {
        ++j;
      }
      cursor = align_up(cursor, 4).value();
      dense.run_tables[i] = cursor;
      cursor += 12 * static_cast<std::uint32_t>(j - i);
      i = j;
    }
    list_start = list_end;
  }
  dense.end = cursor;
  return dense;
}

// Fixed addresses for the two runtime routines, so the emitted code can be compared word for word.
const static_codegen::RuntimeSymbols kSymbols = {{std::string(kHostRunSymbol), 0x4d100},
                                                 {std::string(kRepeatCallSymbol), 0x4d200}};

// Encodes the single instruction that calls the host-run routine with the routine link register,
// for counting occurrences in emitted code.
std::uint32_t host_run_call() {
  static_codegen::TileCode code;
  EXPECT_TRUE(code.call(0x4d100, static_codegen::reg::kRoutineLink));
  return code.words().front();
}

TEST(DefaultMlpHostPlans, LayoutAndEveryTilesPlans) {
  const auto& programs = qel_compiler_testing::default_mlp_programs();
  ASSERT_TRUE(programs.has_value()) << programs.error().message();
  const auto& formed = qel_runtime_testing::default_mlp_graph();
  ASSERT_TRUE(formed.has_value()) << formed.error().message();
  const ExecutableGraph& graph = *formed;
  const qel_exchange::Topology topology = qel_exchange::Topology::k730();
  ASSERT_TRUE(validate_resident_host_bindings(graph, topology));

  // The transfers are laid out for a single run of the graph, which is why the layout has no
  // weights.
  const auto layout = build_static_host_layout(graph, 1);
  ASSERT_TRUE(layout.has_value()) << layout.error().message();
  EXPECT_TRUE(layout->weights.empty());
  EXPECT_EQ(layout->inputs.size(), page_count(graph.host_inputs));
  EXPECT_EQ(layout->outputs.size(), page_count(graph.host_outputs));
  // Every host tensor lies in the tiles' data range, above the host receive window, so all of
  // the input pages are staged, through one area at the bottom of the staging window.
  EXPECT_EQ(layout->staging_address, memory::kHostStagingBegin);
  for (const StaticHostTransfer& transfer : layout->inputs) {
    ASSERT_TRUE(transfer.copy_destination.has_value());
    ASSERT_EQ(transfer.tile_address, memory::kHostStagingBegin);
  }
  const auto& graph_call = layout->protocol.calls.back();
  // The graph call has two phases per transfer, minus one.
  EXPECT_EQ(graph_call.phases, 2 * (layout->inputs.size() + layout->outputs.size()) - 1);

  const std::vector<StaticHostTransfer> transfers = layout->transfers();
  // Cumulative ends of the weight, input and output lists within transfers(), which both the
  // expected plans and host_phase_calls use as list boundaries.
  const std::vector<std::size_t> list_ends = {
      layout->weights.size(), layout->weights.size() + layout->inputs.size(), transfers.size()};
  std::size_t exchange_count = 0;
  // The exchange count is taken from the first tile's program and shared by all tiles' plan
  // builds.
  for (const auto& step : programs->front().steps) exchange_count += step.exchange() != nullptr;
  const TileExchangePlanContext context{.exchange_count = exchange_count};

  // Each tile's exchange plans exist only inside its own task, as in packaging.
  struct Built {
    std::uint32_t exchange_end = 0;
    TileHostPlans plans;
  };
  // If any tile's exchange or host plan build fails, its error comes back in place of the results,
  // and the assertion below prints it.
  const auto built =
      qel_support::parallel_map(programs->size(), [&](std::size_t t) -> Result<Built> {
        const auto exchange = build_tile_exchange_plans((*programs)[t], context);
        if (!exchange) return std::unexpected(exchange.error());
        auto plans = build_tile_host_plans((*programs)[t], exchange->end, topology, transfers,
                                           layout->weights.size(), layout->inputs.size());
        if (!plans) return std::unexpected(plans.error());
        return Built{exchange->end, std::move(*plans)};
      });
  ASSERT_TRUE(built.has_value()) << built.error().message();
  ASSERT_EQ(built->size(), programs->size());

  // Every transfer has its target and its request tile among the tiles that take part.
  std::size_t active_phases = 0;
  std::size_t total_bytes = 0;
  std::size_t largest_bytes = 0;
  for (const Built& tile : *built) {
    active_phases += tile.plans.active.size();
    total_bytes += qel_runtime_testing::host_plans_bytes(tile.plans);
    largest_bytes = std::max(largest_bytes, qel_runtime_testing::host_plans_bytes(tile.plans));
  }
  // A transfer is active on its target tile, and also on a separate request tile when the target
  // does not issue its own requests, so it counts once or twice.
  std::size_t expected_active = 0;
  for (const StaticHostTransfer& transfer : transfers) {
    const auto hierarchy = qel_exchange::host_hierarchy(transfer.physical_tile).value();
    expected_active += hierarchy.xreq_physical_tile == transfer.physical_tile ? 1 : 2;
  }
  EXPECT_EQ(active_phases, expected_active);
  // Plans kept per phase would take (4 + 16 + 8) bytes per transfer and tile.
  std::printf("host plans of %zu transfers on %zu tiles: %zu bytes in all, at most %zu per tile\n",
              transfers.size(), built->size(), total_bytes, largest_bytes);
  // The compact plans must stay under 16 MiB over all tiles and 256 KiB on any single tile.
  EXPECT_LT(total_bytes, std::size_t{16} << 20);
  EXPECT_LT(largest_bytes, std::size_t{256} << 10);

  // A spread of tiles, request tiles among them, against the per-phase definition.
  for (std::size_t t = 0; t < built->size(); t += 97) {
    for (const std::size_t sample : {t, t + 1}) {
      const qel_compiler::LoweredTileProgram& program = (*programs)[sample];
      const std::uint16_t tile = topology.physical(program.tile).value();
      SCOPED_TRACE(fmt::format("logical tile {}, physical {}", program.tile, tile));
      const TileHostPlans& plans = (*built)[sample].plans;
      const DensePlans dense =
          dense_plans(tile, (*built)[sample].exchange_end, transfers, list_ends);
      EXPECT_EQ(plans.end, dense.end);
      for (std::size_t phase = 0; phase < transfers.size(); ++phase) {
        // Every phase is compared, inactive ones included, so the address of an inactive phase
        // must also be the area start.
        ASSERT_EQ(plans.address(phase), dense.addresses[phase]) << phase;
        ASSERT_EQ(plans.packet_copy(phase), dense.packet_copies[phase]) << phase;
        ASSERT_EQ(plans.run_table(phase), dense.run_tables[phase]) << phase;
      }
      // The control program's calls against their definition, phase by phase, and the
      // host-run routine called once per run table of each list.
      std::size_t list_start = 0;
      for (const std::size_t list_end : list_ends) {
        // Phase indices passed to host_phase_calls count from the start of the whole transfer
        // list, so the list start is passed along with the sub-span.
        const auto calls =
            host_phase_calls(plans, tile, list_start,
                             std::span(transfers).subspan(list_start, list_end - list_start));
        ASSERT_EQ(calls.size(), list_end - list_start);
        for (std::size_t i = 0; i < calls.size(); ++i) {
          const std::size_t phase = list_start + i;
          ASSERT_EQ(calls[i].address, dense.addresses[phase]) << phase;
          ASSERT_EQ(calls[i].active, host_phase_is_active(tile, transfers[phase])) << phase;
          ASSERT_EQ(calls[i].run_table, dense.run_tables[phase]) << phase;
        }
        static_codegen::TileCode code;
        ASSERT_TRUE(static_codegen::emit_host_phases(code, kSymbols, calls));
        const auto tables = std::ranges::count_if(
            calls,
            [](const static_codegen::HostPhaseCall& call) { return call.run_table.has_value(); });
        // The host-run routine is called exactly once for each phase that starts a run table, and
        // for no other phase.
        EXPECT_EQ(std::ranges::count(code.words(), host_run_call()), tables);
        list_start = list_end;
      }
    }
  }
}

}  // namespace
}  // namespace qel_runtime
