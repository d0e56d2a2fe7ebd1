// Host phase runs and cycle samples in the control program.
#include "qel_runtime/static_codegen_host.hpp"

#include "qel_support/checked.hpp"

namespace qel_runtime::static_codegen {
namespace {

constexpr std::uint8_t kPlanRegister = 3;  // the run table, or the plan of a repeat run
constexpr std::uint8_t kRunPlanRegister = 4;

// The number of calls that a run starting at `start` covers. An active run also ends before a
// call with its own table: the runtime reads one descriptor per call of the run from the
// starting call's table, and that table ends where the next one was laid out.
std::size_t run_length(std::span<const HostPhaseCall> phases, std::size_t start) {
  const HostPhaseCall& first = phases[start];
  std::size_t end = start + 1;
  while (end < phases.size() && phases[end].active == first.active &&
         (!first.active ||
          (phases[end].address == first.address && !phases[end].run_table))) {
    ++end;
  }
  return end - start;
}

}  // namespace

Result<void> emit_host_phases(TileCode& code, const RuntimeSymbols& symbols,
                              std::span<const HostPhaseCall> phases) {
  // Required even for an empty list: every program runs the three host phase lists.
  const auto repeat_call = symbol(symbols, kRepeatCallSymbol);
  if (!repeat_call) return std::unexpected(repeat_call.error());

  for (std::size_t start = 0; start < phases.size();) {
    const HostPhaseCall& first = phases[start];
    const std::size_t length = run_length(phases, start);
    const auto count = qel_support::narrow<std::uint32_t>(length);
    if (!count) return std::unexpected(Error(count.error()));
    // Only the starting call's table is read: it describes the whole run.
    if (first.active && !first.run_table) {
      return std::unexpected(Error("active host run has no descriptor table"));
    }
    if (auto r = code.setzi(reg::kArgument, *count); !r) return r;
    if (first.active) {
      if (auto r = code.setzi(kPlanRegister, *first.run_table); !r) return r;
      if (auto r = code.setzi(kRunPlanRegister, first.address); !r) return r;
      const auto host_run = symbol(symbols, kHostRunSymbol);
      if (!host_run) return std::unexpected(host_run.error());
      if (auto r = code.call(*host_run, reg::kRoutineLink); !r) return r;
    } else {
      // Every inactive call of the run goes through the starting call's plan.
      if (auto r = code.setzi(kPlanRegister, first.address); !r) return r;
      if (auto r = code.call(*repeat_call, reg::kRoutineLink); !r) return r;
    }
    start += length;
  }
  return {};
}

Result<void> emit_cycle_sample(TileCode& code, const RuntimeSymbols& symbols,
                               std::uint32_t address) {
  if (auto r = code.setzi(reg::kArgument, address); !r) return r;
  const auto routine = symbol(symbols, kSampleCycleSymbol);
  if (!routine) return std::unexpected(routine.error());
  return code.call(*routine, reg::kKernelLink);
}

Result<void> emit_next_cycle_sample(TileCode& code, const RuntimeSymbols& symbols,
                                    std::optional<bool> enabled) {
  if (!enabled.value_or(false)) return {};
  const auto routine = symbol(symbols, kSampleCycleNextSymbol);
  if (!routine) return std::unexpected(routine.error());
  return code.call(*routine, reg::kKernelLink);
}

}  // namespace qel_runtime::static_codegen
