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

// A host phase of a list in which the tile takes part, by its position in the list.
struct ActiveHostPhaseCall {
  std::size_t index = 0;
  std::uint32_t address = 0;
  std::optional<std::uint32_t> run_table;
  friend bool operator==(const ActiveHostPhaseCall&, const ActiveHostPhaseCall&) = default;
};

// One host phase list of a tile, borrowed from the caller: a call per phase, or only the phases
// in which the tile takes part, every other phase running the idle plan. Both forms emit the
// same code for the same calls. Packaging hands over the second: a tile takes part in a few
// dozen of the default network's tens of thousands of host phases, and spelling out every
// phase for every tile and pass was most of the code generation passes.
class HostPhaseList {
 public:
  HostPhaseList() = default;
  HostPhaseList(std::span<const HostPhaseCall> calls) : calls_(calls) {}     // NOLINT: a list
  HostPhaseList(const std::vector<HostPhaseCall>& calls) : calls_(calls) {}  // NOLINT: a list

  // `count` phases; those of `active` (ascending, each index below `count`) as given, every
  // other one inactive at `idle_address`.
  [[nodiscard]] static HostPhaseList sparse(std::size_t count, std::uint32_t idle_address,
                                            std::span<const ActiveHostPhaseCall> active);

  [[nodiscard]] std::size_t size() const { return sparse_ ? count_ : calls_.size(); }
  [[nodiscard]] bool is_sparse() const { return sparse_; }
  [[nodiscard]] std::span<const HostPhaseCall> calls() const { return calls_; }  // not sparse
  [[nodiscard]] std::uint32_t idle_address() const { return idle_address_; }     // sparse
  [[nodiscard]] std::span<const ActiveHostPhaseCall> active() const { return active_; }  // sparse

 private:
  std::span<const HostPhaseCall> calls_;
  bool sparse_ = false;
  std::size_t count_ = 0;
  std::uint32_t idle_address_ = 0;
  std::span<const ActiveHostPhaseCall> active_;
};

// The host phase calls of one tile, borrowed from the caller.
struct HostCode {
  HostPhaseList weights;  // once per start of the program
  HostPhaseList inputs;   // at the start of every invocation
  HostPhaseList outputs;  // at the end of every invocation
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
// Either form of a list gives the same runs; in the sparse form an active call out of order or
// beyond the list fails with "host phase calls out of order".
[[nodiscard]] Result<void> emit_host_phases(TileCode& code, const RuntimeSymbols& symbols,
                                            const HostPhaseList& phases);

// setzi m2, address; call the sample routine.
[[nodiscard]] Result<void> emit_cycle_sample(TileCode& code, const RuntimeSymbols& symbols,
                                             std::uint32_t address);

// Calls the next-sample routine only when `enabled` holds true; otherwise writes nothing and
// needs no symbol.
[[nodiscard]] Result<void> emit_next_cycle_sample(TileCode& code, const RuntimeSymbols& symbols,
                                                  std::optional<bool> enabled);

}  // namespace qel_runtime::static_codegen
