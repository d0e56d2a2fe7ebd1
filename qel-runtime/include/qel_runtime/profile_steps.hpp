// What a tile's cycle samples measure: the granularity the user chooses, the per-step flags
// that tell the control program where to read the cycle counter, and the profile steps that
// the samples delimit.
//
// Sample 0 is taken before the tile's first lowered step; then, walking the steps, one sample
// after a step's synchronisation when its `after_sync` is set and one after the step when its
// `after_step` is set. Except under Graph, the k-th set flag (after_sync before after_step of
// one step) ends profile step k, so step k spans samples k and k + 1.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "qel_package/profile.hpp"
#include "qel_runtime/error.hpp"

namespace qel_compiler {
struct LoweredTileProgram;
struct LoweredTileStep;
struct Schedule;
}  // namespace qel_compiler

namespace qel_runtime {

class ProfileScheduleIndex;

// A value class around the enumeration so that the variants and from_environment share one
// name: ProfileGranularity::Step, ProfileGranularity::from_environment().
class ProfileGranularity {
 public:
  enum Value : std::uint8_t {
    Graph = 0,  // one start and one end sample around all of a tile's steps
    Phase = 1,  // one step per compute phase; a sync and an exchange step per epoch, compacted
    Step = 2,   // one step per lowered compute or idle step; sync and exchange per epoch
  };

  constexpr ProfileGranularity(Value value) : value_(value) {}  // NOLINT: a granularity is one
  constexpr operator Value() const { return value_; }           // NOLINT: switch over it

  // Graph when QEL_PROFILE_AGGREGATE is set to anything; else QEL_PROFILE_GRANULARITY, exactly
  // "graph", "phase" or "step", with "phase" when unset or not UTF-8.
  [[nodiscard]] static Result<ProfileGranularity> from_environment();

  // "Graph", "Phase" or "Step".
  [[nodiscard]] std::string_view name() const;

 private:
  Value value_;
};

// Where the control program samples around one lowered step.
struct ProfileBoundary {
  bool after_sync = false;  // after the step's synchronisation, before its exchange
  bool after_step = false;
  friend bool operator==(const ProfileBoundary&, const ProfileBoundary&) = default;
};

// One tile's profile steps in sample order, and one boundary per lowered step.
struct TileProfileSteps {
  std::vector<qel_package::ProfileStep> steps;
  std::vector<ProfileBoundary> boundaries;
};

// The schedule phase that a lowered step belongs to.
[[nodiscard]] std::uint64_t lowered_step_phase(const qel_compiler::LoweredTileStep& step);

// The steps and boundaries of one tile. Graph sets no flag and makes no step: profiled
// packaging adds the aggregate step itself. A tile may have several compute steps in one
// phase (one per kernel command); Step gives each its own profile step, Phase one for all.
// Callers that profile many tiles of one schedule index it once and use the second form.
[[nodiscard]] TileProfileSteps profile_steps(const qel_compiler::Schedule& schedule,
                                             const qel_compiler::LoweredTileProgram& program,
                                             ProfileGranularity granularity);
[[nodiscard]] TileProfileSteps profile_steps(const ProfileScheduleIndex& schedule,
                                             const qel_compiler::LoweredTileProgram& program,
                                             ProfileGranularity granularity);

// Appends the synchronisation and exchange steps of the Exchange step at `step_index` and sets
// both of its flags; `compact` shortens the exchange step's metadata.
void append_exchange_profile(const ProfileScheduleIndex& schedule,
                             const qel_compiler::LoweredTileProgram& program,
                             TileProfileSteps& profile, std::size_t step_index, bool compact);

}  // namespace qel_runtime
