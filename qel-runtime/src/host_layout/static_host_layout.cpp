// Host transfers, the staging area and the host protocol of an executable graph, and the check
// that resident host weights stay in tile memory for the whole run.
#include "qel_runtime/static_host_layout.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "qel_exchange/host_transfers.hpp"
#include "qel_exchange/topology.hpp"
#include "qel_support/checked.hpp"
#include "qel_support/tile_memory_map.hpp"

namespace qel_runtime {
namespace {

namespace memory = qel_support::tile_memory;
using qel_package::Binding;
using qel_package::HostCall;
using qel_package::HostSlice;

// Only allocations that are both of Home kind and permanent count, because
// validate_resident_host_bindings accepts a weight slice only inside one of these.
bool is_permanent_home(const qel_compiler::Allocation& allocation) {
  return std::holds_alternative<qel_compiler::AllocationKind::Home>(allocation.kind.value) &&
         allocation.is_permanent();
}

// Every host phase writes the packet slots and the command word: nothing that must survive a
// host phase may live there.
bool overlaps_host_phase_scratch(std::uint64_t start, std::uint64_t size) {
  // Tests the half-open range [start, start + size) against [kPrimaryPacketSlot,
  // kHostPhaseScratchEnd); an empty range never overlaps.
  return size != 0 && start < memory::kHostPhaseScratchEnd &&
         memory::kPrimaryPacketSlot < start + size;
}

std::string host_phase_scratch_text() {
  return fmt::format("the host packet slots and command word at 0x{:x}..0x{:x}",
                     memory::kPrimaryPacketSlot, memory::kHostPhaseScratchEnd);
}

Result<void> refuse_host_phase_scratch_overlaps(const ExecutableGraph& graph,
                                                const GraphOverlay& overlay) {
  // Covers the graph's host weights, inputs and outputs and the overlay's outputs, whose slice
  // addresses are on physical tiles.
  for (const std::span<const Binding> bindings :
       {std::span<const Binding>(graph.host_weights), std::span<const Binding>(graph.host_inputs),
        std::span<const Binding>(graph.host_outputs), overlay.host_outputs}) {
    for (const Binding& binding : bindings) {
      for (const qel_package::RegionSlice& slice : binding.slices) {
        if (!overlaps_host_phase_scratch(slice.tile_address, slice.size)) continue;
        // The end is widened to 64 bits before the add, so the reported range cannot wrap.
        return fail(
            fmt::format("host tensor {} slice on physical tile {} at 0x{:x}..0x{:x} overlaps {}",
                        binding.name, slice.tile, slice.tile_address,
                        std::uint64_t{slice.tile_address} + slice.size, host_phase_scratch_text()));
      }
    }
  }
  // Allocations come from both the graph schedule and the overlay, and their tiles are logical, as
  // the message says; only kinds with a home address have an address to compare.
  for (const std::span<const qel_compiler::Allocation> allocations :
       {std::span<const qel_compiler::Allocation>(graph.schedule.allocations),
        overlay.allocations}) {
    for (const qel_compiler::Allocation& allocation : allocations) {
      if (!allocation.kind.has_home_address() ||
          !overlaps_host_phase_scratch(allocation.address, allocation.size)) {
        continue;
      }
      return fail(fmt::format(
          "tensor {} allocation on logical tile {} at 0x{:x}..0x{:x} overlaps {}",
          allocation.tensor.value, allocation.tile, allocation.address,
          std::uint64_t{allocation.address} + allocation.size, host_phase_scratch_text()));
    }
  }
  return {};
}

// A host-to-tile transfer that the host cannot write in place: its range leaves the host
// receive window.
bool is_staged(const StaticHostTransfer& transfer) {
  // An end that overflows 32 bits is treated as leaving the window as well.
  const auto end = qel_support::checked_add(transfer.tile_address, transfer.bytes);
  return !end || *end > memory::kHostReceiveWindowEnd;
}

// Concatenates, call by call and in order, either the input or the output slices, as `inputs`
// selects.
std::vector<HostSlice> collect_slices(std::span<const HostCall> calls, bool inputs) {
  std::vector<HostSlice> slices;
  for (const HostCall& call : calls) {
    const auto& from = inputs ? call.inputs : call.outputs;
    slices.insert(slices.end(), from.begin(), from.end());
  }
  return slices;
}

}  // namespace

// The order is weights, then inputs, then outputs, the order in which build_static_host_layout
// lays them out.
std::vector<StaticHostTransfer> StaticHostLayout::transfers() const {
  std::vector<StaticHostTransfer> all;
  all.reserve(weights.size() + inputs.size() + outputs.size());
  all.insert(all.end(), weights.begin(), weights.end());
  all.insert(all.end(), inputs.begin(), inputs.end());
  all.insert(all.end(), outputs.begin(), outputs.end());
  return all;
}

Result<void> validate_resident_host_bindings(const ExecutableGraph& graph,
                                             const qel_exchange::Topology& topology,
                                             const GraphOverlay& overlay) {
  // Per physical tile: permanent ranges sorted by start, each end raised to the largest end
  // so far, so that the last range starting at or below an address tells how far one
  // permanent allocation starting there reaches.
  std::map<std::uint16_t, std::vector<AddressRange>> permanent;
  for (const std::span<const qel_compiler::Allocation> allocations :
       {std::span<const qel_compiler::Allocation>(graph.schedule.allocations),
        overlay.allocations}) {
    for (const qel_compiler::Allocation& allocation : allocations) {
      if (!is_permanent_home(allocation)) continue;
      // Allocation tiles are logical, so they are mapped to physical tiles to match the tile
      // numbers of host weight slices.
      const auto tile = topology.physical(allocation.tile);
      if (!tile) return fail(tile.error());
      const auto end = qel_support::checked_add(allocation.address, allocation.size);
      if (!end) return fail("resident allocation address overflow");
      permanent[*tile].push_back({allocation.address, *end});
    }
  }
  for (auto& [tile, ranges] : permanent) {
    // A stable sort by start, then a running maximum of ends. For example, [0x100,0x300) and
    // [0x180,0x200) become [0x100,0x300) and [0x180,0x300).
    std::ranges::stable_sort(ranges, {}, &AddressRange::start);
    std::uint32_t reach = 0;
    for (AddressRange& range : ranges) {
      reach = std::max(reach, range.end);
      range.end = reach;
    }
  }

  for (const Binding& binding : graph.host_weights) {
    for (const qel_package::RegionSlice& slice : binding.slices) {
      const auto size = qel_support::narrow<std::uint32_t>(slice.size);
      if (!size) return fail(size.error());
      const auto end = qel_support::checked_add(slice.tile_address, *size);
      if (!end) return fail("resident host binding address overflow");
      // Weight slices already name physical tiles, so they index the map directly.
      const auto tile = static_cast<std::uint16_t>(slice.tile);
      bool resident = false;
      if (const auto found = permanent.find(tile); found != permanent.end()) {
        const auto& ranges = found->second;
        const auto after =
            std::ranges::upper_bound(ranges, slice.tile_address, {}, &AddressRange::start);
        // upper_bound finds the first range that starts above the slice, so the range before it is
        // the last one starting at or below. Its raised end is the furthest any such range
        // reaches. With the ranges above, a slice at 0x190..0x250 lands on the second range and
        // passes on its raised end 0x300, because the first range covers it. A slice below every
        // start is not resident.
        resident = after != ranges.begin() && std::prev(after)->end >= *end;
      }
      if (!resident) {
        return fail(fmt::format(
            "resident host tensor {} slice on physical tile {} at 0x{:x}..0x{:x} has no "
            "permanent allocation",
            binding.name, tile, slice.tile_address, *end));
      }
    }
  }
  return {};
}

Result<StaticHostLayout> build_static_host_layout(const ExecutableGraph& graph,
                                                  std::uint32_t invocations,
                                                  const GraphOverlay& overlay) {
  StaticHostLayout layout;
  // With nothing to move, the default layout is returned: it has no protocol calls and a staging
  // address of zero.
  if (graph.host_weights.empty() && graph.host_inputs.empty() && graph.host_outputs.empty() &&
      overlay.host_outputs.empty()) {
    return layout;
  }
  if (auto refused = refuse_host_phase_scratch_overlaps(graph, overlay); !refused) {
    return std::unexpected(refused.error());
  }

  // Weights, inputs and outputs each have their own file offset space, starting at zero. Graph and
  // overlay outputs share output_cursor, so the overlay's outputs follow the graph's.
  std::uint64_t weight_cursor = 0;
  std::uint64_t input_cursor = 0;
  std::uint64_t output_cursor = 0;
  // Receives one HostCall per transfer, in the same order as the transfers. It is split by the
  // transfer counts further down.
  std::vector<HostCall> scratch;
  if (auto r = append_host_bindings(graph.host_weights, HostDirection::ToTile, weight_cursor,
                                    layout.weights, scratch);
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = append_host_bindings(graph.host_inputs, HostDirection::ToTile, input_cursor,
                                    layout.inputs, scratch);
      !r) {
    return std::unexpected(r.error());
  }
  for (const std::span<const Binding> outputs :
       {std::span<const Binding>(graph.host_outputs), overlay.host_outputs}) {
    if (auto r = append_host_bindings(outputs, HostDirection::ToHost, output_cursor, layout.outputs,
                                      scratch);
        !r) {
      return std::unexpected(r.error());
    }
  }

  // One staging area, at one address on every staging tile, as long as the longest staged
  // transfer.
  std::uint32_t staging_size = 0;
  // Each transfer is at most kHostPageSize bytes, because append_host_bindings cuts at page size.
  // So the staging area is never longer than one page.
  std::set<std::uint16_t> staging_tiles;
  for (const auto* list : {&layout.weights, &layout.inputs}) {
    for (const StaticHostTransfer& transfer : *list) {
      if (!is_staged(transfer)) continue;
      staging_size = std::max(staging_size, transfer.bytes);
      staging_tiles.insert(transfer.physical_tile);
    }
  }
  std::optional<std::uint32_t> staging;
  if (staging_size != 0) {
    // Data that an earlier host phase delivered in place must survive the staging of later
    // ones, so the in-place host-to-tile ranges of the staging tiles are kept clear. Host
    // outputs are read back after every host-to-tile phase of their invocation.
    std::vector<AddressRange> reserved;
    for (const auto* list : {&layout.weights, &layout.inputs}) {
      for (const StaticHostTransfer& transfer : *list) {
        // Only in-place transfers on tiles that also stage are reserved. Ranges from different
        // tiles are pooled, because the staging address is shared by every staging tile.
        if (is_staged(transfer) || !staging_tiles.contains(transfer.physical_tile)) continue;
        reserved.push_back({transfer.tile_address, transfer.tile_address + transfer.bytes});
      }
    }
    const auto start = allocate_low_runtime_range(graph.schedule, staging_size, staging_tiles,
                                                  reserved, overlay.allocations);
    if (!start) return std::unexpected(start.error());
    staging = *start;
  }

  for (auto* list : {&layout.weights, &layout.inputs}) {
    for (StaticHostTransfer& transfer : *list) {
      // A staged transfer keeps its real destination in copy_destination, and the host writes it
      // to the staging address instead. host_run_descriptor later turns this into a copy of bytes
      // >> 2 words on that tile.
      if (is_staged(transfer)) {
        if (!staging) return fail("missing host staging allocation");
        // The tile copies whole words out of the staging area.
        if (transfer.tile_address % 4 != 0) {
          return fail(fmt::format(
              "staged host transfer destination 0x{:x} on physical tile {} is not word aligned",
              transfer.tile_address, transfer.physical_tile));
        }
        transfer.copy_destination = transfer.tile_address;
        transfer.tile_address = *staging;
      }
      // Only the failure of this plan is used. It runs after staging may have moved the address,
      // so it checks the address the host actually writes.
      const auto chunks = qel_exchange::plan_host_to_tile(
          transfer.physical_tile, transfer.tile_address, transfer.host_offset, transfer.bytes);
      if (!chunks) return fail(chunks.error());
    }
  }

  // The scratch calls hold one transfer's host slices each, in transfer order.
  const std::span<const HostCall> calls(scratch);
  // The first weights.size() scratch calls belong to weights, the next inputs.size() to inputs,
  // and the rest to outputs.
  const std::vector<HostSlice> weight_slices =
      collect_slices(calls.first(layout.weights.size()), true);
  const std::vector<HostSlice> input_slices =
      collect_slices(calls.subspan(layout.weights.size(), layout.inputs.size()), true);
  std::vector<HostSlice> output_slices =
      collect_slices(calls.subspan(layout.weights.size() + layout.inputs.size()), false);

  // Weights are not counted here, because they go to the separate "initialize" call.
  const auto graph_transfers =
      qel_support::narrow<std::uint32_t>(layout.inputs.size() + layout.outputs.size());
  if (!graph_transfers) return fail(graph_transfers.error());
  std::uint32_t graph_phases = 0;
  // One invocation needs 2n - 1 phases, so 3 transfers give 5. Several invocations need 2n, so 3
  // transfers give 6: the extra phase hands over between invocations. With no transfers, both
  // cases give 0.
  if (invocations == 1) {
    const auto phases = host_transfer_phase_count(*graph_transfers);
    if (!phases) return std::unexpected(phases.error());
    graph_phases = *phases;
  } else {
    // Several invocations also hand over between the last output and the next first input.
    const auto phases = qel_support::checked_mul<std::uint32_t>(2, *graph_transfers);
    if (!phases) return fail("host graph phase count overflow");
    graph_phases = *phases;
  }

  // The protocol is fixed: a startup mark, then a command word at offset 0 of the command page,
  // and two pages of kHostPageSize, attached command page first.
  qel_package::HostExchange& protocol = layout.protocol;
  protocol.startup_mark = kHostStartupMark;
  protocol.command_page = kHostCommandPage;
  protocol.command_offset = 0;
  protocol.pages = {{.index = kHostCommandPage, .size = kHostPageSize},
                    {.index = kHostDataPage, .size = kHostPageSize}};
  protocol.attach_order = {kHostCommandPage, kHostDataPage};
  // The "initialize" call exists only when there are weights. It takes 2 phases per weight
  // transfer (not 2n - 1) and runs once.
  if (!layout.weights.empty()) {
    const auto weights = qel_support::narrow<std::uint32_t>(layout.weights.size());
    if (!weights) return fail(weights.error());
    const auto phases = qel_support::checked_mul<std::uint32_t>(2, *weights);
    if (!phases) return fail("host initialization phase count overflow");
    protocol.calls.push_back(HostCall{.name = "initialize",
                                      .command = 0,
                                      .phases = *phases,
                                      .inputs = weight_slices,
                                      .outputs = {},
                                      .invocations = 1});
  }
  // The "graph" call is always added, even when only weights exist; in that case it has no slices
  // and 0 phases.
  protocol.calls.push_back(HostCall{.name = "graph",
                                    .command = 0,
                                    .phases = graph_phases,
                                    .inputs = input_slices,
                                    .outputs = std::move(output_slices),
                                    .invocations = invocations});
  // Zero stands for "no staging" when nothing was staged.
  layout.staging_address = staging.value_or(0);
  return layout;
}

// Each binding slice is cut into transfers of at most kHostPageSize bytes, each with its own
// HostCall whose host side starts at kHostDataPageOffset. A slice of two and a half pages gives
// two full transfers and one half transfer. File positions start at the binding's base plus the
// slice's file_offset and advance chunk by chunk alongside the tile address.
Result<void> append_host_bindings(std::span<const Binding> bindings, HostDirection direction,
                                  std::uint64_t& file_cursor,
                                  std::vector<StaticHostTransfer>& transfers,
                                  std::vector<HostCall>& calls) {
  for (const Binding& binding : bindings) {
    const std::uint64_t base = file_cursor;
    for (const qel_package::RegionSlice& slice : binding.slices) {
      std::uint32_t tile_cursor = slice.tile_address;
      const auto first_position = qel_support::checked_add(base, slice.file_offset);
      if (!first_position) return fail("host transfer file range overflow");
      std::uint64_t file_position = *first_position;
      const auto size = qel_support::narrow<std::uint32_t>(slice.size);
      if (!size) return fail(size.error());
      std::uint32_t remaining = *size;
      while (remaining != 0) {
        const std::uint32_t bytes = std::min(remaining, kHostPageSize);
        const auto tile = qel_support::narrow<std::uint16_t>(slice.tile);
        if (!tile) return fail(tile.error());
        // Only tile-to-host chunks are checked here. Host-to-tile ones are checked once staging
        // has settled their tile address.
        if (direction == HostDirection::ToHost) {
          const auto chunks =
              qel_exchange::plan_tile_to_host(*tile, tile_cursor, kHostDataPageOffset, bytes);
          if (!chunks) return fail(chunks.error());
        }
        std::vector<HostSlice> slices;
        // A chunk is at most one page. So, depending on kHostDataPageOffset, it yields one or two
        // host slices.
        if (auto r = append_host_slices(slices, kHostDataPageOffset, file_position, bytes); !r) {
          return std::unexpected(r.error());
        }
        transfers.push_back(StaticHostTransfer{.direction = direction,
                                               .physical_tile = *tile,
                                               .tile_address = tile_cursor,
                                               .host_offset = kHostDataPageOffset,
                                               .bytes = bytes,
                                               .copy_destination = std::nullopt});
        const bool to_tile = direction == HostDirection::ToTile;
        // The number is the transfer's index in `transfers`, so it keeps counting across calls
        // that share the vector. "input" labels every to-tile transfer, weights included.
        HostCall call{
            .name = fmt::format("host-{}-{}", to_tile ? "input" : "output", transfers.size() - 1),
            .command = 0,
            .phases = 0,
            .inputs = {},
            .outputs = {},
            .invocations = 1};
        (to_tile ? call.inputs : call.outputs) = std::move(slices);
        calls.push_back(std::move(call));

        const auto next_tile = qel_support::checked_add(tile_cursor, bytes);
        if (!next_tile) return fail("host transfer tile range overflow");
        const auto next_file = qel_support::checked_add<std::uint64_t>(file_position, bytes);
        if (!next_file) return fail("host transfer file range overflow");
        tile_cursor = *next_tile;
        file_position = *next_file;
        remaining -= bytes;
      }
    }
    // The cursor advances by the binding's full size rather than by the bytes its slices cover, so
    // bindings sit back to back in file space.
    const auto size = binding_size(binding);
    if (!size) return std::unexpected(size.error());
    const auto next = qel_support::checked_add(base, *size);
    if (!next) return fail("host binding file range overflow");
    file_cursor = *next;
  }
  return {};
}

// Splits a host range at page boundaries. With P = kHostPageSize, a host_offset of P - 16 and a
// size of 48 give 16 bytes on page 0 at offset P - 16, then 32 bytes on page 1 at offset 0, with
// the file offset advancing in step.
Result<void> append_host_slices(std::vector<HostSlice>& slices, std::uint32_t host_offset,
                                std::uint64_t file_offset, std::uint64_t size) {
  while (size != 0) {
    const std::uint32_t page_offset = host_offset % kHostPageSize;
    const std::uint64_t piece = std::min<std::uint64_t>(size, kHostPageSize - page_offset);
    slices.push_back(HostSlice{.page = host_offset / kHostPageSize,
                               .page_offset = page_offset,
                               .file_offset = file_offset,
                               .size = piece});
    // piece is at most one page, so it fits 32 bits.
    const auto next_host = qel_support::checked_add(host_offset, static_cast<std::uint32_t>(piece));
    if (!next_host) return fail("host page offset overflow");
    const auto next_file = qel_support::checked_add(file_offset, piece);
    if (!next_file) return fail("host file offset overflow");
    host_offset = *next_host;
    file_offset = *next_file;
    size -= piece;
  }
  return {};
}

// n transfers take 2n - 1 phases, so 4 give 7 and 0 give 0. Doubling is checked so that a large
// count fails instead of wrapping.
Result<std::uint32_t> host_transfer_phase_count(std::uint32_t transfers) {
  if (transfers == 0) return 0u;
  const auto doubled = qel_support::checked_mul<std::uint32_t>(2, transfers);
  if (!doubled) return fail("host phase count overflow");
  return *doubled - 1;
}

// First fit: candidates start at kHostStagingBegin and step by kHostStagingStep. The first
// candidate whose range ends by kHostStagingLimit and clears both the blocking and the reserved
// ranges is taken.
Result<std::uint32_t> allocate_low_runtime_range(const qel_compiler::Schedule& schedule,
                                                 std::uint32_t size,
                                                 const std::set<std::uint16_t>& physical_tiles,
                                                 std::span<const AddressRange> reserved,
                                                 std::span<const qel_compiler::Allocation> more) {
  // Logical allocation tiles are mapped with the k730 topology.
  const qel_exchange::Topology topology = qel_exchange::Topology::k730();
  // What can block a candidate does not depend on it: Home allocations of the staging tiles.
  // An allocation on no tile of the topology blocks every candidate.
  bool unknown_tile = false;
  std::vector<AddressRange> blocking;
  for (const std::span<const qel_compiler::Allocation> allocations :
       {std::span<const qel_compiler::Allocation>(schedule.allocations), more}) {
    for (const qel_compiler::Allocation& allocation : allocations) {
      const auto tile = topology.physical(allocation.tile);
      if (!tile) {
        unknown_tile = true;
        // The break only leaves the inner loop; the check after it leaves the outer one.
        break;
      }
      // Every Home allocation on a staging tile blocks a candidate, permanent or not; allocations
      // on other tiles do not.
      if (!physical_tiles.contains(*tile) ||
          !std::holds_alternative<qel_compiler::AllocationKind::Home>(allocation.kind.value)) {
        continue;
      }
      const std::uint32_t end =
          qel_support::checked_add(allocation.address, allocation.size).value_or(UINT32_MAX);
      blocking.push_back({allocation.address, end});
    }
    if (unknown_tile) break;
  }
  const auto overlaps = [](std::span<const AddressRange> ranges, std::uint32_t start,
                           std::uint32_t end) {
    return std::ranges::any_of(ranges, [&](const AddressRange& range) {
      return ranges_overlap(start, end, range.start, range.end);
    });
  };

  std::uint32_t candidate = memory::kHostStagingBegin;
  while (candidate < memory::kHostStagingLimit) {
    const auto end = qel_support::checked_add(candidate, size);
    if (!end) return fail("low runtime allocation overflow");
    // An unknown tile makes every candidate fail this test, so the scan runs to the limit and ends
    // in the failure below.
    if (*end <= memory::kHostStagingLimit && !unknown_tile &&
        !overlaps(blocking, candidate, *end) && !overlaps(reserved, candidate, *end)) {
      return candidate;
    }
    const auto next = qel_support::checked_add(candidate, memory::kHostStagingStep);
    if (!next) return fail("low runtime allocation overflow");
    candidate = *next;
  }
  return fail("no exchange-window range is available for host runtime data");
}

}  // namespace qel_runtime
