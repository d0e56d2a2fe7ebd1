// One tile's host plan area: the host phase programs it runs, stored once per distinct content,
// the packet words each phase it takes part in copies into a packet slot first, and the tables
// that let the static runtime run a sequence of like phases with one call.
//
// The default network has tens of thousands of host phases and a tile takes part in a few dozen,
// so plans hold only those; every other phase runs the idle program. Dense per-phase lists are
// made on demand (`host_phase_calls`) for whoever needs them; code generation takes only the
// active phases (`active_host_phase_calls`).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "qel_exchange/host_programs.hpp"
#include "qel_exchange/words.hpp"
#include "qel_runtime/address.hpp"
#include "qel_runtime/error.hpp"
#include "qel_runtime/static_codegen_host.hpp"
#include "qel_runtime/static_host_layout.hpp"

namespace qel_compiler {
struct LoweredTileProgram;
}
namespace qel_exchange {
struct Topology;
}

namespace qel_runtime {

// The program of every phase in which a tile takes no part: deselect, the host phase entry
// synchronisation of a bystander, return.
inline constexpr std::uint32_t kIdleHostEntryWord = 0x41800001;
inline constexpr std::array<std::uint32_t, 3> kIdleHostPhaseProgram = {
    qel_exchange::sans(1), kIdleHostEntryWord, qel_exchange::kReturnWord};

// Where one phase's packet words lie in the plan area and which slot they are copied to.
struct HostPacketCopy {
  std::uint32_t source = 0;
  std::uint32_t destination = 0;  // kPrimaryPacketSlot or kSecondaryPacketSlot
  std::uint32_t words = 0;
  friend bool operator==(const HostPacketCopy&, const HostPacketCopy&) = default;
};

// A host phase in which the tile takes part.
struct ActiveHostPhase {
  std::uint32_t phase = 0;    // index in the combined transfer list
  std::uint32_t address = 0;  // of the tile's program for the phase
  HostPacketCopy packet_copy;
  // Present at the first phase of each host phase run: consecutive active phases of one
  // transfer list on one program.
  std::optional<std::uint32_t> run_table;
  friend bool operator==(const ActiveHostPhase&, const ActiveHostPhase&) = default;
};

// Addresses are provisional: the objects lie one after the other from `start`, and placement
// moves every object, address, packet source and run table together.
struct TileHostPlans {
  std::uint32_t start = 0;  // the exchange plan end, raised to 64
  // The idle program first, then each distinct phase program in order of first use.
  std::vector<AddressRange> executable_objects;
  std::vector<AddressRange> ordinary_data_objects;  // empty here; packaging adds its own
  // Each distinct packet in order of first use, then each run table.
  std::vector<AddressRange> data_objects;
  // The plan address of every phase in which the tile takes no part.
  std::uint32_t idle_address = 0;
  std::vector<ActiveHostPhase> active;  // ascending phase
  std::size_t phase_count = 0;          // of the combined transfer list
  std::uint32_t end = 0;                // first address after the area

  // Per-phase views, for any phase below phase_count.
  [[nodiscard]] const ActiveHostPhase* find(std::size_t phase) const;
  [[nodiscard]] std::uint32_t address(std::size_t phase) const;
  [[nodiscard]] std::optional<HostPacketCopy> packet_copy(std::size_t phase) const;
  [[nodiscard]] std::optional<std::uint32_t> run_table(std::size_t phase) const;

  friend bool operator==(const TileHostPlans&, const TileHostPlans&) = default;
};

// The instruction words of one tile's program for one phase and, when it takes part, the packet
// words it reads from `packet_address`.
struct HostPhaseProgram {
  std::vector<std::uint32_t> instructions;
  std::optional<std::vector<std::uint32_t>> packet;
  friend bool operator==(const HostPhaseProgram&, const HostPhaseProgram&) = default;
};

// The tile is the transfer's tile or the tile that issues its host requests.
[[nodiscard]] bool host_phase_is_active(std::uint16_t physical_tile,
                                        const StaticHostTransfer& transfer);

// The transfer's target program reading its packet words at `packet_address`.
[[nodiscard]] Result<qel_exchange::TileToHostProgram> host_target_program(
    const StaticHostTransfer& transfer, std::uint32_t packet_address);

// The request, target, combined or idle program of `physical_tile` for the transfer; request
// and combined programs read from `packet_address`, target programs from 8 bytes further on.
[[nodiscard]] Result<HostPhaseProgram> host_phase_instructions(std::uint16_t physical_tile,
                                                               const StaticHostTransfer& transfer,
                                                               std::uint32_t packet_address);

// The phases of `transfers` in which each physical tile is active (host_phase_is_active), in
// ascending order, indexed by physical tile number: one pass over the list for all tiles, where
// asking per tile and phase costs tiles × phases look-ups.
class ActiveHostPhases {
 public:
  explicit ActiveHostPhases(std::span<const StaticHostTransfer> transfers);
  [[nodiscard]] std::span<const std::uint32_t> of(std::uint16_t physical_tile) const;

 private:
  std::vector<std::vector<std::uint32_t>> by_tile_;
};

// The host plan area of the program's tile, after its exchange plans, for the combined list
// `transfers` of `weight_count` weight, `input_count` input and then output transfers.
// `active` was built from the same `transfers`.
[[nodiscard]] Result<TileHostPlans> build_tile_host_plans(
    const qel_compiler::LoweredTileProgram& program, std::uint32_t exchange_plans_end,
    const qel_exchange::Topology& topology, std::span<const StaticHostTransfer> transfers,
    const ActiveHostPhases& active, std::size_t weight_count, std::size_t input_count);
// The same for a single tile, finding its active phases by looking at every transfer.
[[nodiscard]] Result<TileHostPlans> build_tile_host_plans(
    const qel_compiler::LoweredTileProgram& program, std::uint32_t exchange_plans_end,
    const qel_exchange::Topology& topology, std::span<const StaticHostTransfer> transfers,
    std::size_t weight_count, std::size_t input_count);

// One call per transfer of `transfers`, the list that starts at phase `offset` of the combined
// list. `plans` must be those of `physical_tile`, built from the same combined list: a call is
// active when the phase is among the plans' active phases.
[[nodiscard]] std::vector<static_codegen::HostPhaseCall> host_phase_calls(
    const TileHostPlans& plans, std::uint16_t physical_tile, std::size_t offset,
    std::span<const StaticHostTransfer> transfers);

// The active calls alone of the same list of `count` transfers, indexed from `offset`: what
// host_phase_calls sets apart from the idle plan.
[[nodiscard]] std::vector<static_codegen::ActiveHostPhaseCall> active_host_phase_calls(
    const TileHostPlans& plans, std::size_t offset, std::size_t count);

}  // namespace qel_runtime
