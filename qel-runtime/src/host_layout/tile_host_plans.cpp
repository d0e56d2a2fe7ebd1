// Host phase programs, packets and run tables of one tile, and the per-phase calls that its
// control program makes.
#include "qel_runtime/tile_host_plans.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "qel_compiler/lowered.hpp"
#include "qel_exchange/host_operations.hpp"
#include "qel_exchange/host_packets.hpp"
#include "qel_exchange/topology.hpp"
#include "qel_support/checked.hpp"
#include "qel_support/tile_memory_map.hpp"

namespace qel_runtime {
namespace {

namespace memory = qel_support::tile_memory;

using qel_support::checked_align_up;

// Places `words` 32-bit words at `cursor` raised to `alignment`, reusing the address of
// identical contents placed before, and advances the cursor past a new object.
class ObjectPlacer {
 public:
  // Both messages are held as string views, so the text they refer to must outlive the placer;
  // every caller here passes string literals.
  ObjectPlacer(std::uint32_t alignment, std::string_view size_overflow,
               std::string_view address_overflow)
      : alignment_(alignment), size_overflow_(size_overflow), address_overflow_(address_overflow) {}

  // Example with alignment 8: for three new words and a cursor of 0x1004, the object is placed at
  // 0x1008, ends at 0x1014, that range is appended to `objects`, and the cursor moves to 0x1014.
  // On any failure nothing is recorded and the cursor is unchanged.
  Result<std::uint32_t> place(const std::vector<std::uint32_t>& words, std::uint32_t& cursor,
                              std::vector<AddressRange>& objects) {
    // A repeat returns the first copy's address and leaves both the cursor and `objects`
    // untouched, so identical phase programs or identical packets take space once per placer.
    if (const auto found = placed_.find(words); found != placed_.end()) return found->second;
    const auto count = qel_support::narrow<std::uint32_t>(words.size());
    // Fails when the word count does not fit in 32 bits, before any size or address is computed.
    if (!count) return fail(count.error());
    const auto size = qel_support::checked_mul<std::uint32_t>(*count, 4);
    if (!size) return fail(std::string(size_overflow_));
    // The aligned start may lie past the cursor; the gap is left unused and is not recorded in
    // `objects`.
    const auto address = checked_align_up(cursor, alignment_);
    if (!address) return fail(std::string(address_overflow_));
    const auto end = qel_support::checked_add(*address, *size);
    if (!end) return fail(std::string(address_overflow_));
    objects.push_back({*address, *end});
    // Recorded only after every check has passed, so a failed placement is never reused by a later
    // call.
    placed_.emplace(words, *address);
    cursor = *end;
    return *address;
  }

 private:
  std::uint32_t alignment_;
  std::string_view size_overflow_;
  std::string_view address_overflow_;
  // Keyed by the full word contents. Each placer has its own map, so a program and a packet with
  // equal words are still placed separately.
  std::map<std::vector<std::uint32_t>, std::uint32_t> placed_;
};

// The transfer list (weights 0, inputs 1, outputs 2) that `phase` belongs to: runs never cross
// from one into the next.
int transfer_list(std::size_t phase, std::size_t weight_count, std::size_t input_count) {
  // Example with weight_count 2 and input_count 3: phases 0 and 1 give list 0, phases 2 to 4 give
  // list 1, and phase 5 onward gives list 2.
  if (phase < weight_count) return 0;
  return phase < weight_count + input_count ? 1 : 2;
}

}  // namespace

// The binary search relies on `active` being sorted by phase. build_tile_host_plans provides this
// because it appends phases in the ascending order of ActiveHostPhases::of.
const ActiveHostPhase* TileHostPlans::find(std::size_t phase) const {
  const auto found = std::ranges::lower_bound(active, phase, {}, &ActiveHostPhase::phase);
  return found != active.end() && found->phase == phase ? &*found : nullptr;
}

// Phases in which this tile takes no part run the shared idle program.
std::uint32_t TileHostPlans::address(std::size_t phase) const {
  const ActiveHostPhase* found = find(phase);
  return found != nullptr ? found->address : idle_address;
}

// Every active phase has a packet copy, so nullopt here means the phase is not active on this
// tile.
std::optional<HostPacketCopy> TileHostPlans::packet_copy(std::size_t phase) const {
  const ActiveHostPhase* found = find(phase);
  if (found == nullptr) return std::nullopt;
  return found->packet_copy;
}

// Only the first phase of each run holds a table address. Later phases in the same run, like
// inactive phases, give nullopt.
std::optional<std::uint32_t> TileHostPlans::run_table(std::size_t phase) const {
  const ActiveHostPhase* found = find(phase);
  return found != nullptr ? found->run_table : std::nullopt;
}

// A tile takes part in a phase if it is the transfer's target or the tile that issues the target's
// requests. If the target has no host hierarchy, only the target itself counts, which matches the
// tiles that ActiveHostPhases lists.
bool host_phase_is_active(std::uint16_t physical_tile, const StaticHostTransfer& transfer) {
  if (physical_tile == transfer.physical_tile) return true;
  const auto hierarchy = qel_exchange::host_hierarchy(transfer.physical_tile);
  return hierarchy && hierarchy->xreq_physical_tile == physical_tile;
}

// A transfer to the host also passes the host command word address to the assembler; a transfer to
// the tile does not. Assembly errors are passed through unchanged.
Result<qel_exchange::TileToHostProgram> host_target_program(const StaticHostTransfer& transfer,
                                                            std::uint32_t packet_address) {
  auto program = transfer.direction == HostDirection::ToHost
                     ? qel_exchange::assemble_tile_to_host_target_program(
                           transfer.physical_tile, transfer.tile_address, transfer.host_offset,
                           transfer.bytes, packet_address, memory::kHostCommandWord)
                     : qel_exchange::assemble_host_to_tile_target_program(
                           transfer.physical_tile, transfer.tile_address, transfer.host_offset,
                           transfer.bytes, packet_address);
  if (!program) return fail(program.error());
  return std::move(*program);
}

// Selects this tile's program by role: tile is both target and request tile, tile is request tile
// only, tile takes no part (idle, with no packet), or tile is target only. Each non-idle role
// returns the instructions together with the packet words the program reads.
Result<HostPhaseProgram> host_phase_instructions(std::uint16_t physical_tile,
                                                 const StaticHostTransfer& transfer,
                                                 std::uint32_t packet_address) {
  // The request packet comes first at `packet_address`; the target's packets follow it.
  const auto target_packet_address = qel_support::checked_add(packet_address, 8u);
  if (!target_packet_address) {
    return fail(qel_exchange::ExchangeError::host_packet());
  }
  // The target program is assembled before the role is known. An error there, or in the hierarchy
  // look-up below, therefore fails the phase for every tile, including tiles that would only run
  // the idle program.
  auto target = host_target_program(transfer, *target_packet_address);
  if (!target) return std::unexpected(target.error());
  const auto hierarchy = qel_exchange::host_hierarchy(transfer.physical_tile);
  if (!hierarchy) return fail(hierarchy.error());
  const std::uint16_t target_tile = transfer.physical_tile;
  const std::uint16_t request_tile = hierarchy->xreq_physical_tile;

  // A single wrapped program does both the request and the target work, so one packet carries both
  // parts, starting at `packet_address`.
  if (request_tile == target_tile && physical_tile == target_tile) {
    auto instructions = qel_exchange::wrap_combined_host_operation(
        physical_tile, target->instructions, packet_address);
    if (!instructions) return fail(instructions.error());
    // The runtime's two words of the tile's own request come before the target packets.
    std::vector<std::uint32_t> packet = {1, 0};
    packet.insert(packet.end(), target->packet_words.begin(), target->packet_words.end());
    return HostPhaseProgram{std::move(*instructions), std::move(packet)};
  }
  // A tile that only issues requests gets a packet holding just the request words.
  if (physical_tile == request_tile) {
    auto request = qel_exchange::assemble_host_xreq_program(target_tile, packet_address);
    if (!request) return fail(request.error());
    auto instructions =
        qel_exchange::wrap_host_xreq_operation(physical_tile, request->instructions);
    if (!instructions) return fail(instructions.error());
    return HostPhaseProgram{std::move(*instructions), std::move(request->packet_words)};
  }
  // The idle result has no packet. build_tile_host_plans rejects a missing packet, so it must only
  // reach this branch for tiles that are not active.
  if (physical_tile != target_tile) {
    return HostPhaseProgram{{kIdleHostPhaseProgram.begin(), kIdleHostPhaseProgram.end()},
                            std::nullopt};
  }
  // Only the target program is wrapped here, and the packet holds the target's words alone.
  auto instructions = qel_exchange::wrap_host_target_operation(physical_tile, target->instructions);
  if (!instructions) return fail(instructions.error());
  return HostPhaseProgram{std::move(*instructions), std::move(target->packet_words)};
}

// `by_tile_` is indexed by physical tile and grows on demand. Phases are visited in increasing
// order, so each tile's list comes out ascending and free of duplicates.
ActiveHostPhases::ActiveHostPhases(std::span<const StaticHostTransfer> transfers) {
  const auto add = [this](std::uint16_t tile, std::size_t phase) {
    // Resizes to `tile + 1` in size_t, so the largest tile number also gets a slot.
    if (tile >= by_tile_.size()) by_tile_.resize(std::size_t{tile} + 1);
    auto& phases = by_tile_[tile];
    // The target may be its own request tile: the phase is listed once.
    if (phases.empty() || phases.back() != phase) {
      phases.push_back(static_cast<std::uint32_t>(phase));
    }
  };
  for (std::size_t phase = 0; phase < transfers.size(); ++phase) {
    const std::uint16_t target = transfers[phase].physical_tile;
    add(target, phase);
    // Without a hierarchy the target alone is listed, and its plans report why.
    if (const auto hierarchy = qel_exchange::host_hierarchy(target)) {
      add(hierarchy->xreq_physical_tile, phase);
    }
  }
}

// A tile beyond the table takes part in no phase and gets an empty span.
std::span<const std::uint32_t> ActiveHostPhases::of(std::uint16_t physical_tile) const {
  if (physical_tile >= by_tile_.size()) return {};
  return by_tile_[physical_tile];
}

// Builds the phase index from `transfers` for this one call. The overload below takes an index
// that can be built once and shared across tiles.
Result<TileHostPlans> build_tile_host_plans(const qel_compiler::LoweredTileProgram& program,
                                            std::uint32_t exchange_plans_end,
                                            const qel_exchange::Topology& topology,
                                            std::span<const StaticHostTransfer> transfers,
                                            std::size_t weight_count, std::size_t input_count) {
  return build_tile_host_plans(program, exchange_plans_end, topology, transfers,
                               ActiveHostPhases(transfers), weight_count, input_count);
}

// Layout from a 64-aligned start after the exchange plans: a 12-byte idle program, then each
// active phase's program (8-aligned) and packet (4-aligned) in phase order with duplicates shared,
// then the run tables. `end` is the cursor after the last object.
Result<TileHostPlans> build_tile_host_plans(const qel_compiler::LoweredTileProgram& program,
                                            std::uint32_t exchange_plans_end,
                                            const qel_exchange::Topology& topology,
                                            std::span<const StaticHostTransfer> transfers,
                                            const ActiveHostPhases& active,
                                            std::size_t weight_count, std::size_t input_count) {
  const auto physical = topology.physical(program.tile);
  if (!physical) return fail(physical.error());
  const std::uint16_t tile = *physical;

  TileHostPlans plans;
  // Example: an `exchange_plans_end` of 0x1234 gives a start of 0x1240, and the idle program then
  // occupies 0x1240 to 0x124c.
  const auto start = checked_align_up<std::uint32_t>(exchange_plans_end, 64);
  if (!start) return fail("static host plan address overflow");
  plans.start = *start;
  plans.idle_address = plans.start;
  plans.phase_count = transfers.size();
  const auto idle_end = qel_support::checked_add<std::uint32_t>(plans.start, 12);
  if (!idle_end) return fail("static host plan address overflow");
  // The idle program's range is recorded even when there are no transfers.
  plans.executable_objects.push_back({plans.start, *idle_end});
  // With no transfers the cursor stays at `exchange_plans_end`, so `plans.end` claims nothing
  // beyond the exchange plans.
  std::uint32_t cursor = transfers.empty() ? exchange_plans_end : *idle_end;

  // Both failures of the program placer carry the same message. The packet placer tells a size
  // overflow apart from an address overflow.
  ObjectPlacer programs(8, "static host plan address overflow",
                        "static host plan address overflow");
  ObjectPlacer packets(4, "host packet size overflow", "static host packet address overflow");
  // Phases come in ascending order, which keeps `plans.active` sorted for the binary search in
  // TileHostPlans::find.
  for (const std::uint32_t phase : active.of(tile)) {
    const StaticHostTransfer& transfer = transfers[phase];
    // Every program is assembled with the primary slot as its packet address. The packet copy
    // below records which slot the words are copied into.
    auto instructions = host_phase_instructions(tile, transfer, memory::kPrimaryPacketSlot);
    if (!instructions) return std::unexpected(instructions.error());
    if (!instructions->packet) return fail("active host phase has no packet");
    const std::vector<std::uint32_t>& packet = *instructions->packet;

    // Programs and packets advance the same cursor, so they alternate in memory. A deduplicated
    // program or packet does not move the cursor.
    const auto address =
        programs.place(instructions->instructions, cursor, plans.executable_objects);
    if (!address) return std::unexpected(address.error());
    const auto source = packets.place(packet, cursor, plans.data_objects);
    if (!source) return std::unexpected(source.error());

    // A target whose requests another tile issues reads its packets from the second slot. The
    // hierarchy is known to exist: the phase's program was just built from it.
    const bool own_request_tile =
        qel_exchange::host_hierarchy(transfer.physical_tile)->xreq_physical_tile == tile;
    // The secondary slot is chosen only when this tile is the target and another tile issues its
    // requests. Request tiles and combined tiles use the primary slot.
    const std::uint32_t slot = tile == transfer.physical_tile && !own_request_tile
                                   ? memory::kSecondaryPacketSlot
                                   : memory::kPrimaryPacketSlot;
    const auto words = qel_support::narrow<std::uint32_t>(packet.size());
    if (!words) return fail(words.error());
    // The words must not reach the command word that the host writes during the phase.
    if (std::uint64_t{slot} + 4 * std::uint64_t{*words} > memory::kHostCommandWord) {
      return fail(
          fmt::format("host packet of {} words at 0x{:x} reaches the command word at 0x{:x}",
                      *words, slot, memory::kHostCommandWord));
    }
    const auto index = qel_support::narrow<std::uint32_t>(phase);
    if (!index) return fail(index.error());
    // The run table is filled in by the loop below, and only for the first phase of each run.
    plans.active.push_back(
        ActiveHostPhase{.phase = *index,
                        .address = *address,
                        .packet_copy = {.source = *source, .destination = slot, .words = *words},
                        .run_table = std::nullopt});
  }

  // Run tables, after every program and packet: one 12-byte descriptor per phase of a run.
  for (std::size_t first = 0; first < plans.active.size();) {
    // A run extends while the phase numbers are consecutive, stay in the head's transfer list, and
    // share the head's program address. Example: active phases 4, 5 and 6 with one address, all in
    // the input list, form a run of length 3 and need a 36-byte table.
    const ActiveHostPhase& head = plans.active[first];
    const int list = transfer_list(head.phase, weight_count, input_count);
    std::size_t next = first + 1;
    while (next < plans.active.size() &&
           plans.active[next].phase == plans.active[next - 1].phase + 1 &&
           transfer_list(plans.active[next].phase, weight_count, input_count) == list &&
           plans.active[next].address == head.address) {
      ++next;
    }
    const auto length = qel_support::narrow<std::uint32_t>(next - first);
    if (!length) return fail(length.error());
    const auto size = qel_support::checked_mul<std::uint32_t>(*length, 12);
    if (!size) return fail("static host run descriptor size overflow");
    // Each table starts 4-aligned after the previous object. The unused gap before it is not
    // recorded.
    const auto table = checked_align_up<std::uint32_t>(cursor, 4);
    // A failed alignment is carried through as nullopt, so both overflows report the same message.
    const auto table_end = table ? qel_support::checked_add(*table, *size) : std::nullopt;
    if (!table_end) return fail("static host run descriptor address overflow");
    plans.active[first].run_table = *table;
    plans.data_objects.push_back({*table, *table_end});
    cursor = *table_end;
    first = next;
  }
  // `end` covers the run tables too, since they are placed last.
  plans.end = cursor;
  // Packaging keeps every tile's plans until the images are assembled.
  plans.executable_objects.shrink_to_fit();
  plans.data_objects.shrink_to_fit();
  plans.active.shrink_to_fit();
  return plans;
}

// The tile argument is not used; the result depends only on `plans`. `offset` is the global number
// of the list's first phase, and each call's index is relative to that offset.
std::vector<static_codegen::HostPhaseCall> host_phase_calls(
    const TileHostPlans& plans, std::uint16_t /*physical_tile*/, std::size_t offset,
    std::span<const StaticHostTransfer> transfers) {
  // Every phase runs the idle program but the tile's active ones. The plans hold exactly the
  // phases for which host_phase_is_active held when they were built, so being among them gives
  // the same answer without a host hierarchy look-up per phase: done for every phase of every
  // list of every tile, that look-up was most of the code generation passes.
  std::vector<static_codegen::HostPhaseCall> calls(
      transfers.size(), {.address = plans.idle_address, .active = false, .run_table = {}});
  // Each active call overwrites the idle entry at its relative index; all other entries stay idle.
  for (const auto& call : active_host_phase_calls(plans, offset, transfers.size())) {
    calls[call.index] = {.address = call.address, .active = true, .run_table = call.run_table};
  }
  return calls;
}

std::vector<static_codegen::ActiveHostPhaseCall> active_host_phase_calls(const TileHostPlans& plans,
                                                                         std::size_t offset,
                                                                         std::size_t count) {
  std::vector<static_codegen::ActiveHostPhaseCall> out;
  // `lower_bound` skips the phases before `offset`. Because every visited phase is at least
  // `offset`, the subtraction in the loop condition cannot wrap.
  const auto first = std::ranges::lower_bound(plans.active, offset, {}, &ActiveHostPhase::phase);
  // Example with offset 5 and count 3: phases 5, 6 and 7 give indices 0, 1 and 2, and phase 8 ends
  // the loop.
  for (auto it = first; it != plans.active.end() && it->phase - offset < count; ++it) {
    out.push_back(
        {.index = it->phase - offset, .address = it->address, .run_table = it->run_table});
  }
  return out;
}

}  // namespace qel_runtime
