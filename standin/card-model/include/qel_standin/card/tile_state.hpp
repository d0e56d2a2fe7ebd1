// The state of one loaded tile of the card model: its memory and registers, the supervisor's
// run state, its cycle counter, the synchronisation counters the release rules compare, and
// the frames of native services that run tile code (they survive blocking and nest).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "qel_driver/card_interface.hpp"
#include "qel_standin/card/fault.hpp"
#include "qel_standin/tile_memory.hpp"
#include "qel_support/tile_memory_map.hpp"

namespace qel_standin::card {

// Context run states as the debug interface reports them.
enum class RunState : std::uint8_t {
  // The workers: kernels run synchronously in the supervisor.
  Inactive = qel_driver::card_interface::tile_debug::kInactive,
  // Executing or blocked at a synchronisation point.
  Running = qel_driver::card_interface::tile_debug::kRunning,
  Stopped = qel_driver::card_interface::tile_debug::kStopped,
  // Completed (status 0) or faulted (status code << 4).
  Trapped = qel_driver::card_interface::tile_debug::kTrapped,
};

// Where a tile that cannot go on waits.
enum class Wait : std::uint8_t {
  None,
  ExchangeSync,  // X(xs): a sync word or a service's native control sync
  HostAck,       // A(ha): an acknowledgement from the host, in svc 3 or 4
  HostPhase,     // H(hp): the resolution of host phase hp, in svc 3 or 4
};

// svc 8 walks its run table one iteration at a time; the tile code it calls returns to
// kResumeAddress, where the frame takes over again. `phase` is what the frame does next.
struct ComputeRunFrame {
  enum class Phase : std::uint8_t {
    Plan,    // the control sync was released: barrier for an active row, then call the plan
    Kernel,  // the plan returned: call the kernel
    Done,    // the kernel returned: next iteration, or back to the caller
  };
  std::uint32_t service_pc = 0;
  std::uint32_t table = 0;
  std::uint32_t iterations = 0;
  std::uint32_t index = 0;
  std::uint32_t output = 0;  // the caller's m4, m5, m6: the kernel's arguments
  std::uint32_t input0 = 0;
  std::uint32_t input1 = 0;
  Phase phase = Phase::Plan;

  friend bool operator==(const ComputeRunFrame&, const ComputeRunFrame&) = default;
};

// svc 3 (a run of host phases with descriptors) and svc 4 (an idle repeat) take every host
// phase in four steps: acknowledgement A, the phase program in host mode, the phase's
// resolution H, acknowledgement B. `stage` names the step that has just ended.
struct HostRunFrame {
  enum class Stage : std::uint8_t {
    Acknowledged,  // A was released: copy the packet words, call the phase program
    Returned,      // the phase program returned: wait for the phase's resolution
    Resolved,      // the phase was resolved: copy out of staging, wait for B
    Finished,      // B was released: next phase, or back to the caller
  };
  bool repeat = false;  // svc 4: no run table, the same program every phase
  std::uint32_t service_pc = 0;
  std::uint32_t phases = 0;
  std::uint32_t index = 0;
  std::uint32_t table = 0;  // svc 3: three-word descriptors, one per phase
  std::uint32_t program = 0;
  Stage stage = Stage::Acknowledged;

  friend bool operator==(const HostRunFrame&, const HostRunFrame&) = default;
};

using ServiceFrame = std::variant<ComputeRunFrame, HostRunFrame>;

// The syncs a host phase program has made so far, in order, with their words' addresses: the
// card checks each against the program's role in the phase as it comes, and the whole against
// the role the phase's streams show when it resolves the phase. No role makes more than three.
struct HostSyncs {
  static constexpr std::size_t kMost = 3;
  std::array<std::uint8_t, kMost> selectors{};
  std::array<std::uint32_t, kMost> at{};
  std::uint8_t count = 0;

  friend bool operator==(const HostSyncs&, const HostSyncs&) = default;
};

// Services that run tile code set the link register to this address; it is never a fetchable
// word, so reaching it hands control back to the innermost frame.
inline constexpr std::uint32_t kResumeAddress = 0xfffffffc;

// Registers and control registers the design names.
namespace reg {
inline constexpr std::size_t kBarrierLink = 7;
inline constexpr std::size_t kRunLink = 9;
inline constexpr std::size_t kKernelLink = 10;
inline constexpr std::size_t kStack = 11;
}  // namespace reg
namespace control {
// Exchange configuration: an active row runs as its timing was planned only while both read 0,
// which the control program writes before its first exchange step.
inline constexpr std::size_t kExchangeConfigurationA = 164;
inline constexpr std::size_t kExchangeConfigurationB = 167;
// The values the start routine hands over.
inline constexpr std::size_t kCompletionAddress = 240;
inline constexpr std::size_t kWorkerBase = 241;
inline constexpr std::size_t kHostStagingAddress = 242;
inline constexpr std::size_t kWorkerSyncContextBase = 243;
inline constexpr std::size_t kPrngSeedBase = 244;
inline constexpr std::size_t kSampleWorkerBase = 245;
inline constexpr std::size_t kSampleNextWorkerBase = 246;
}  // namespace control

// A tile that can never leave the loop it runs: from `pc`, every iteration executes the same
// words in `cycles` cycles and changes nothing that a word of the loop reads. The card lets its
// time pass in whole iterations instead of executing them (see core.cpp).
struct EndlessLoop {
  std::uint32_t pc = 0;
  std::uint64_t cycles = 0;  // of one iteration

  friend bool operator==(const EndlessLoop&, const EndlessLoop&) = default;
};

// What the core keeps of a tile that runs long without blocking, to recognise an endless loop:
// an iteration from a head (pc, registers, cycle counter) back to the same pc, and the words it
// executed on the way.
struct LoopWatch {
  std::uint64_t words = 0;       // executed since the tile last blocked, stopped or resumed a frame
  std::uint64_t watch_from = 0;  // `words` from which the core watches; 0: its first threshold
  std::uint64_t quiet = 0;       // the words the next unsuccessful look is followed by unwatched
  bool armed = false;
  std::uint32_t head_pc = 0;
  std::array<std::uint32_t, 16> head_m{};
  std::uint64_t head_cycles = 0;
  bool head_in_row = false;
  std::size_t path_limit = 0;  // a new head is taken when the path grows this long
  std::vector<std::uint32_t> path;
  std::optional<EndlessLoop> endless;
};

// What a control register holds before anything wrote it: nothing that a check accepts or an
// address that lies in tile memory.
inline constexpr std::uint32_t kUnsetControlRegister = 0xffbadbadu;
// What every word of tile memory reads before a loader frame, a store, an exchange, a host
// packet or a service wrote it: a NaN as a float, an address outside tile memory (and off
// alignment as a byte address), a word no core decodes. Neither the card nor the loader clears
// memory, so nothing unwritten ever reads as zero.
inline constexpr std::uint32_t kUnwrittenMemoryWord = 0xffbadbadu;

struct TileState {
  // `tile_memory` covers tile memory and reads kUnwrittenMemoryWord where nothing wrote it.
  TileState(std::uint16_t physical_tile, std::uint16_t logical_tile, TileMemory tile_memory)
      : physical(physical_tile), logical(logical_tile), memory(std::move(tile_memory)) {
    control.fill(kUnsetControlRegister);
  }

  std::uint16_t physical;
  std::uint16_t logical;
  TileMemory memory;
  std::array<std::uint32_t, 16> m{};
  std::uint32_t pc = 0;
  std::array<std::uint32_t, 256> control{};
  std::uint64_t cycles = 0;

  RunState run_state = RunState::Inactive;
  std::uint32_t status = 0;    // the supervisor's context status word
  std::optional<Fault> fault;  // set together with run state Trapped and status code << 4
  bool completed = false;      // svc 2 ran

  Wait wait = Wait::None;
  std::uint32_t exchange_syncs = 0;  // xs
  std::uint32_t host_acks = 0;       // ha
  std::uint32_t host_phases = 0;     // hp
  bool host_mode = false;            // a host phase program runs: its syncs do not block
  bool in_row = false;               // between an even release and the row's return word
  // The selector of a sans executed since the tile's last sync word: a sync that stands aside
  // from a step or phase must follow one (see sync_roles.hpp).
  std::optional<std::uint8_t> sans;
  HostSyncs host_syncs;  // of the host phase program that runs or ran last

  std::vector<ServiceFrame> frames;
  // What the host-mode sends of the current host phase passed to the host multiplexer, in
  // order, and the word address after the last send's data, where a send_off goes on.
  std::vector<std::uint32_t> host_stream;
  std::optional<std::uint32_t> host_send_next;
  // The tile memory ranges [begin, end) that the host wrote in the current host phase: a staged
  // copy may take only what its phase delivered.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> host_delivered;
  // The current exchange sync wait belongs to the innermost frame (a native control sync): on
  // release the frame continues instead of the pc moving past a sync word.
  bool frame_resumes = false;

  LoopWatch loop;

  [[nodiscard]] bool runnable() const {
    return run_state == RunState::Running && wait == Wait::None;
  }
  [[nodiscard]] bool blocked() const {
    return run_state == RunState::Running && wait != Wait::None;
  }
  // Held where the core recognised an endless loop: it runs but executes no word (core.cpp).
  [[nodiscard]] bool in_endless_loop() const {
    return loop.endless.has_value() && loop.endless->pc == pc;
  }

  // Everything a tile holds, memory included, is equal; the loop watch is the core's own
  // bookkeeping and no state of the tile.
  friend bool operator==(const TileState& a, const TileState& b) {
    return a.physical == b.physical && a.logical == b.logical && a.memory == b.memory &&
           a.m == b.m && a.pc == b.pc && a.control == b.control && a.cycles == b.cycles &&
           a.run_state == b.run_state && a.status == b.status && a.fault == b.fault &&
           a.completed == b.completed && a.wait == b.wait && a.exchange_syncs == b.exchange_syncs &&
           a.host_acks == b.host_acks && a.host_phases == b.host_phases &&
           a.host_mode == b.host_mode && a.in_row == b.in_row && a.sans == b.sans &&
           a.host_syncs == b.host_syncs && a.frames == b.frames && a.host_stream == b.host_stream &&
           a.host_send_next == b.host_send_next && a.host_delivered == b.host_delivered &&
           a.frame_resumes == b.frame_resumes;
  }

  // Stops the supervisor on `code` at `at`.
  void raise(FaultCode code, std::uint32_t at) {
    run_state = RunState::Trapped;
    status = fault_status_word(code);
    fault = Fault{.code = code, .pc = at};
    pc = at;
    wait = Wait::None;
  }
};

}  // namespace qel_standin::card
