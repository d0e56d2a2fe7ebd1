// Host phase programs, packets and run-table descriptors written into tile memory images.
#include "qel_runtime/host_plan_bytes.hpp"

#include <algorithm>
#include <vector>

#include "qel_runtime/address.hpp"
#include "qel_support/checked.hpp"
#include "qel_support/tile_memory_map.hpp"

namespace qel_runtime {
namespace {

namespace memory = qel_support::tile_memory;

Result<void> write_words(std::span<const ByteRegion> regions, std::uint32_t address,
                         std::span<const std::uint32_t> words) {
  return write_sparse_region_bytes(regions, address, words_to_bytes(words));
}

}  // namespace

Result<std::array<std::uint32_t, kDescriptorWords>> host_run_descriptor(
    std::uint16_t physical_tile, const StaticHostTransfer& transfer, const HostPacketCopy& copy) {
  // Only the transfer's own tile copies staged data out of the staging area.
  const std::optional<std::uint32_t> destination =
      physical_tile == transfer.physical_tile ? transfer.copy_destination : std::nullopt;
  const std::uint32_t copy_words = destination ? transfer.bytes >> 2 : 0;
  if (copy_words >= kDescriptorCopyWordsLimit || copy.words >= kDescriptorPacketWordsLimit) {
    return fail("host descriptor copy count exceeds packed field");
  }
  std::uint32_t slot_flag = 0;
  if (copy.destination == memory::kSecondaryPacketSlot) {
    slot_flag = kDescriptorSecondSlotFlag;
  } else if (copy.destination != memory::kPrimaryPacketSlot) {
    return fail("host packet destination is not encodable");
  }
  return std::array<std::uint32_t, kDescriptorWords>{
      destination.value_or(0), copy_words | slot_flag | copy.words << 24, copy.source};
}

Result<void> write_static_host_plans(std::uint16_t physical_tile,
                                     const StaticHostPacketLayout& layout,
                                     std::span<const ByteRegion> regions) {
  const std::size_t phase_count = layout.transfers.size();
  // Phases beyond the transfer list have nothing to write.
  const auto active_end =
      std::ranges::lower_bound(layout.active, phase_count, {}, &ActiveHostPhase::phase);
  const std::span<const ActiveHostPhase> active(layout.active.begin(), active_end);

  // All phases in which the tile takes no part share the idle program, written once. It is
  // written as the constant it is rather than through host_phase_instructions, which builds the
  // transfer's target program before it finds the tile idle and so could fail for a transfer
  // that layout already accepted on its own tile; the words are the same either way.
  if (active.size() < phase_count) {
    if (auto r = write_words(regions, layout.idle_address, kIdleHostPhaseProgram); !r) return r;
  }
  for (const ActiveHostPhase& phase : active) {
    const StaticHostTransfer& transfer = layout.transfers[phase.phase];
    // Exactly the program that was laid out, reading its packets from the first slot.
    const auto program =
        host_phase_instructions(physical_tile, transfer, memory::kPrimaryPacketSlot);
    if (!program) return std::unexpected(program.error());
    if (auto r = write_words(regions, phase.address, program->instructions); !r) return r;
    if (!program->packet) continue;
    const auto words = qel_support::narrow<std::uint32_t>(program->packet->size());
    if (!words) return fail(words.error());
    if (*words != phase.packet_copy.words) {
      return fail("host packet copy size changed after layout");
    }
    if (auto r = write_words(regions, phase.packet_copy.source, *program->packet); !r) return r;
  }

  // A run covers the consecutive active phases after its first that carry no table of their
  // own, as the control program cuts its host-run calls.
  for (std::size_t first = 0; first < active.size(); ++first) {
    if (!active[first].run_table) continue;
    std::vector<std::uint32_t> table;
    for (std::size_t j = first; j < active.size(); ++j) {
      if (j != first && (active[j].run_table || active[j].phase != active[j - 1].phase + 1)) {
        break;
      }
      const auto words = host_run_descriptor(physical_tile, layout.transfers[active[j].phase],
                                             active[j].packet_copy);
      if (!words) return std::unexpected(words.error());
      table.insert(table.end(), words->begin(), words->end());
    }
    if (auto r = write_words(regions, *active[first].run_table, table); !r) return r;
  }
  return {};
}

Result<void> write_plan_bytes(std::span<std::uint8_t> plan_region, std::uint32_t address,
                              std::span<const std::uint8_t> bytes) {
  return write_region_bytes(plan_region, memory::kPlanAreaBase, address, bytes);
}

Result<void> write_region_bytes(std::span<std::uint8_t> region, std::uint32_t base,
                                std::uint32_t address, std::span<const std::uint8_t> bytes) {
  if (address < base) return fail("static data address precedes its region");
  const std::uint32_t offset = address - base;
  const auto count = qel_support::narrow<std::uint32_t>(bytes.size());
  if (!count) return fail(count.error());
  const auto end = qel_support::checked_add(offset, *count);
  if (!end) return fail("static plan range overflow");
  if (*end > region.size()) {
    return fail("static plan exceeds reserved plan region");
  }
  std::ranges::copy(bytes, region.begin() + static_cast<std::ptrdiff_t>(offset));
  return {};
}

Result<void> write_sparse_region_bytes(std::span<const ByteRegion> regions, std::uint32_t address,
                                       std::span<const std::uint8_t> bytes) {
  const auto count = qel_support::narrow<std::uint32_t>(bytes.size());
  const auto end = count ? qel_support::checked_add(address, *count) : std::nullopt;
  for (const ByteRegion& region : regions) {
    const auto length = qel_support::narrow<std::uint32_t>(region.bytes.size());
    const auto region_end = length ? qel_support::checked_add(region.base, *length) : std::nullopt;
    // An overflowing end matches no region.
    if (!end || !region_end) continue;
    if (region.base <= address && *region_end >= *end) {
      return write_region_bytes(region.bytes, region.base, address, bytes);
    }
  }
  return fail("static data object is outside its packed regions");
}

}  // namespace qel_runtime
