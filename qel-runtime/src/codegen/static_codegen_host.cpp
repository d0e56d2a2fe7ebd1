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
         (!first.active || (phases[end].address == first.address && !phases[end].run_table))) {
    ++end;
  }
  return end - start;
}

// One run of `count` calls: the host-run routine over an active run's table and plan, or the
// repeat-call routine over an inactive run's plan.
Result<void> emit_run(TileCode& code, const RuntimeSymbols& symbols, std::uint32_t repeat_call,
                      std::size_t length, bool active, std::uint32_t address,
                      std::optional<std::uint32_t> run_table) {
  const auto count = qel_support::narrow<std::uint32_t>(length);
  if (!count) return fail(count.error());
  // Only the starting call's table is read: it describes the whole run.
  if (active && !run_table) return fail("active host run has no descriptor table");
  if (auto r = code.setzi(reg::kArgument, *count); !r) return r;
  if (active) {
    if (auto r = code.setzi(kPlanRegister, *run_table); !r) return r;
    if (auto r = code.setzi(kRunPlanRegister, address); !r) return r;
    const auto host_run = symbol(symbols, kHostRunSymbol);
    if (!host_run) return std::unexpected(host_run.error());
    return code.call(*host_run, reg::kRoutineLink);
  }
  // Every inactive call of the run goes through the starting call's plan.
  if (auto r = code.setzi(kPlanRegister, address); !r) return r;
  return code.call(repeat_call, reg::kRoutineLink);
}

// The runs of a list given by its active calls: each gap between them is one inactive run.
Result<void> emit_sparse_host_phases(TileCode& code, const RuntimeSymbols& symbols,
                                     std::uint32_t repeat_call, const HostPhaseList& phases) {
  const auto active = phases.active();
  std::size_t next = 0;  // the first phase not yet emitted
  for (std::size_t first = 0; first < active.size();) {
    const ActiveHostPhaseCall& head = active[first];
    if (head.index < next || head.index >= phases.size()) {
      return fail("host phase calls out of order");
    }
    if (head.index > next) {
      if (auto r = emit_run(code, symbols, repeat_call, head.index - next, false,
                            phases.idle_address(), std::nullopt);
          !r) {
        return r;
      }
    }
    std::size_t last = first + 1;
    while (last < active.size() && active[last].index == active[last - 1].index + 1 &&
           active[last].address == head.address && !active[last].run_table) {
      ++last;
    }
    if (auto r =
            emit_run(code, symbols, repeat_call, last - first, true, head.address, head.run_table);
        !r) {
      return r;
    }
    next = head.index + (last - first);
    first = last;
  }
  if (next < phases.size()) {
    return emit_run(code, symbols, repeat_call, phases.size() - next, false, phases.idle_address(),
                    std::nullopt);
  }
  return {};
}

}  // namespace

HostPhaseList HostPhaseList::sparse(std::size_t count, std::uint32_t idle_address,
                                    std::span<const ActiveHostPhaseCall> active) {
  HostPhaseList out;
  out.sparse_ = true;
  out.count_ = count;
  out.idle_address_ = idle_address;
  out.active_ = active;
  return out;
}

Result<void> emit_host_phases(TileCode& code, const RuntimeSymbols& symbols,
                              const HostPhaseList& list) {
  // Required even for an empty list: every program runs the three host phase lists.
  const auto repeat_call = symbol(symbols, kRepeatCallSymbol);
  if (!repeat_call) return std::unexpected(repeat_call.error());
  if (list.is_sparse()) return emit_sparse_host_phases(code, symbols, *repeat_call, list);

  const std::span<const HostPhaseCall> phases = list.calls();
  for (std::size_t start = 0; start < phases.size();) {
    const HostPhaseCall& first = phases[start];
    const std::size_t length = run_length(phases, start);
    if (auto r = emit_run(code, symbols, *repeat_call, length, first.active, first.address,
                          first.run_table);
        !r) {
      return r;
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
