// How the rest of the system tells the control program generator which host phases to call
// and where to sample the cycle counter, and the emitters that turn those records into calls
// of the static runtime's host-run, repeat-call and cycle-sample routines.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "qel_runtime/error.hpp"
#include "qel_runtime/static_codegen_tile_code.hpp"

namespace qel_runtime::static_codegen {

// One host phase as one tile's control program sees it.
struct HostPhaseCall {
  std::uint32_t address = 0;  // the tile's host plan for this phase
  bool active = false;        // the tile takes part in the phase's transfer
  // The descriptor table of the host-run routine; required where an active run starts.
  std::optional<std::uint32_t> run_table;
  friend bool operator==(const HostPhaseCall&, const HostPhaseCall&) = default;
};

// The host phase calls of one tile, borrowed from the caller.
struct HostCode {
  std::span<const HostPhaseCall> weights;  // once per start of the program
  std::span<const HostPhaseCall> inputs;   // at the start of every invocation
  std::span<const HostPhaseCall> outputs;  // at the end of every invocation
};

// Where one tile's program samples the cycle counter.
struct ProfileCode {
  std::uint32_t initial = 0;                   // first sample slot, written before the first step
  std::vector<bool> after_sync;                // per lowered step: sample right after its sync word
  std::vector<bool> after_step;                // per lowered step: sample after the step
  std::optional<std::uint32_t> aggregate_end;  // slot written after the last step
  friend bool operator==(const ProfileCode&, const ProfileCode&) = default;
};

// Cuts `phases` into runs and calls the host-run routine (a run of active calls that share a
// plan address, of which only the first carries a table) or the repeat-call routine (a run of
// inactive calls) once per run.
[[nodiscard]] Result<void> emit_host_phases(TileCode& code, const RuntimeSymbols& symbols,
                                            std::span<const HostPhaseCall> phases);

// setzi m2, address; call the sample routine.
[[nodiscard]] Result<void> emit_cycle_sample(TileCode& code, const RuntimeSymbols& symbols,
                                             std::uint32_t address);

// Calls the next-sample routine only when `enabled` holds true; otherwise writes nothing and
// needs no symbol.
[[nodiscard]] Result<void> emit_next_cycle_sample(TileCode& code, const RuntimeSymbols& symbols,
                                                  std::optional<bool> enabled);

}  // namespace qel_runtime::static_codegen
