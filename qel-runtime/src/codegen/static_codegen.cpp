// Emission of one tile's control program: weights once, then per invocation the inputs, the
// control-register setup, the steps and the outputs, looped by a counter on the tile stack,
// and finally the jump into the static runtime's completion routine.
#include "qel_runtime/static_codegen.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <ranges>
#include <string>

#include "qel_exchange/words.hpp"
#include "qel_runtime/static_templates.hpp"
#include "qel_support/checked.hpp"
#include "static_codegen_runs_detail.hpp"
#include "static_template_code.hpp"

namespace qel_runtime::static_codegen {
namespace {

using qel_compiler::LoweredComputeCommand;
using qel_compiler::LoweredTileProgram;
using qel_compiler::LoweredTileStep;

// m3 to m9 carry a kernel's inputs and argument words.
constexpr std::size_t kMaxKernelValueRegisters = 7;
constexpr std::uint8_t kFirstInputRegister = 3;
constexpr std::uint8_t kOne = 1;

class ProgramEmitter {
 public:
  ProgramEmitter(const LoweredTileProgram& program, const RuntimeSymbols& symbols,
                 std::span<const std::uint32_t> plan_addresses,
                 std::span<const ExchangeComputeRun> compute_runs,
                 std::span<const StaticTemplatePlan> templates, const HostCode& host,
                 const ProfileCode* profile, std::uint32_t generated_base,
                 std::uint32_t invocations)
      : program_(program),
        symbols_(symbols),
        plan_addresses_(plan_addresses),
        compute_runs_(compute_runs),
        templates_(templates),
        host_(host),
        profile_(profile),
        generated_base_(generated_base),
        invocations_(invocations) {}

  Result<std::vector<std::uint8_t>> emit();

 private:
  Result<void> write();
  Result<void> open_counter_frame();
  Result<void> emit_control_register_setup();
  Result<void> emit_steps();
  Result<void> emit_template_call(const StaticTemplatePlan& plan);
  Result<void> emit_compact_run(const ExchangeComputeRun& run);
  Result<void> emit_step(const LoweredTileStep& step);
  Result<void> emit_exchange(const LoweredTileStep::Exchange& exchange);
  Result<void> emit_compute(const LoweredComputeCommand& command);
  Result<void> emit_loop_tail();
  Result<std::uint32_t> kernel_address(std::string_view operation);
  Result<void> sample_after_sync();
  Result<void> sample_after_step();

  [[nodiscard]] std::optional<bool> profile_flag(const std::vector<bool>& flags) const {
    if (profile_ == nullptr) return std::nullopt;
    return flags[step_index_];
  }
  [[nodiscard]] bool has_active_exchange() const {
    return std::ranges::any_of(program_.steps, [](const LoweredTileStep& step) {
      const auto* exchange = step.exchange();
      return exchange != nullptr && is_active_row(exchange->row);
    });
  }

  const LoweredTileProgram& program_;
  const RuntimeSymbols& symbols_;
  std::span<const std::uint32_t> plan_addresses_;
  std::span<const ExchangeComputeRun> compute_runs_;
  std::span<const StaticTemplatePlan> templates_;
  const HostCode& host_;
  const ProfileCode* profile_;
  std::uint32_t generated_base_;
  std::uint32_t invocations_;

  TileCode code_;
  std::uint32_t worker_barrier_ = 0;
  std::uint32_t invocation_start_ = 0;
  std::size_t plan_index_ = 0;
  std::size_t step_index_ = 0;
  std::size_t run_index_ = 0;
  std::size_t template_index_ = 0;
  std::vector<TemplateBodyCall> template_calls_;
  // Consecutive kernel calls mostly name the same kernel; this spares a symbol text and a
  // map lookup per call.
  std::string last_operation_;
  std::uint32_t last_kernel_ = 0;
  bool has_last_kernel_ = false;
};

Result<std::vector<std::uint8_t>> ProgramEmitter::emit() {
  if (auto r = write(); !r) return std::unexpected(r.error());
  return code_.bytes();
}

Result<void> ProgramEmitter::write() {
  // Checks that need no code come first, so a refused program writes nothing.
  if (invocations_ == 0) {
    return fail("static graph invocation count must be nonzero");
  }
  if (profile_ != nullptr && (profile_->after_sync.size() != program_.steps.size() ||
                              profile_->after_step.size() != program_.steps.size())) {
    return fail("profile boundary count differs from tile step count");
  }
  if (auto r = check_static_templates(program_, templates_, profile_, invocations_); !r) return r;
  // Required even by a program without exchanges.
  const auto barrier = symbol(symbols_, kWorkerBarrierSymbol);
  if (!barrier) return std::unexpected(barrier.error());
  worker_barrier_ = *barrier;

  if (auto r = emit_host_phases(code_, symbols_, host_.weights); !r) return r;
  if (invocations_ > 1) {
    if (auto r = open_counter_frame(); !r) return r;
  }
  const auto loop_head = generated_address(generated_base_, code_.size());
  if (!loop_head) return std::unexpected(loop_head.error());
  invocation_start_ = *loop_head;

  // From here to the loop tail runs once per invocation.
  if (auto r = emit_host_phases(code_, symbols_, host_.inputs); !r) return r;
  if (has_active_exchange()) {
    if (auto r = emit_control_register_setup(); !r) return r;
  }
  if (profile_ != nullptr) {
    if (auto r = emit_cycle_sample(code_, symbols_, profile_->initial); !r) return r;
  }
  if (auto r = emit_steps(); !r) return r;
  if (plan_index_ != plan_addresses_.size()) {
    return fail("unused exchange plan address");
  }
  if (profile_ != nullptr && profile_->aggregate_end) {
    if (auto r = emit_cycle_sample(code_, symbols_, *profile_->aggregate_end); !r) return r;
  }
  if (auto r = emit_host_phases(code_, symbols_, host_.outputs); !r) return r;
  if (invocations_ > 1) {
    if (auto r = emit_loop_tail(); !r) return r;
  }

  const auto complete = symbol(symbols_, kCompleteSymbol);
  if (!complete) return std::unexpected(complete.error());
  if (auto r = code_.jump(*complete); !r) return r;
  // The main program ends here: it never falls through into the template code after it.
  return emit_static_template_subroutines(code_, templates_, symbols_, worker_barrier_,
                                          generated_base_, profile_, template_calls_);
}

// add m11, m11, -8; setzi m0, invocations; st32 m0, [m11 + m15 + 0]
Result<void> ProgramEmitter::open_counter_frame() {
  if (auto r = code_.add_immediate(reg::kStackPointer, reg::kStackPointer, -8); !r) return r;
  if (auto r = code_.setzi(reg::kCounter, invocations_); !r) return r;
  return code_.st32(reg::kCounter, reg::kStackPointer, reg::kZero, 0);
}

// Registers 167 and 164 receive zero and register 166 receives 1.
Result<void> ProgramEmitter::emit_control_register_setup() {
  if (auto r = code_.put_special(kControlRegister167, reg::kZero); !r) return r;
  if (auto r = code_.put_special(kControlRegister164, reg::kZero); !r) return r;
  if (auto r = code_.setzi(reg::kPlanAddress, kOne); !r) return r;
  return code_.put_special(kControlRegister166, reg::kPlanAddress);
}

Result<void> ProgramEmitter::emit_steps() {
  // Templates and runs are matched in list order and only at their exact start step: a run
  // whose start is passed over is never used, and neither is any later one. A template passed
  // over is refused: its steps emitted one by one would call plans that only its body
  // completes (sender words cleared out, one plan slot shared by the instances).
  while (step_index_ < program_.steps.size()) {
    if (template_index_ < templates_.size()) {
      const auto& plan = templates_[template_index_];
      if (plan.instance_steps.front().start < step_index_) break;
      if (plan.instance_steps.front().start == step_index_) {
        if (auto r = emit_template_call(plan); !r) return r;
        continue;
      }
    }
    if (run_index_ < compute_runs_.size() && compute_runs_[run_index_].start_step == step_index_) {
      if (auto r = emit_compact_run(compute_runs_[run_index_]); !r) return r;
      continue;
    }
    if (auto r = emit_step(program_.steps[step_index_]); !r) return r;
    if (auto r = sample_after_step(); !r) return r;
    ++step_index_;
  }
  if (template_index_ < templates_.size()) {
    const auto& plan = templates_[template_index_];
    return fail(fmt::format("static template {} starting at step {} is never called", plan.name,
                            plan.instance_steps.front().start));
  }
  return {};
}

// The body runs the instances' steps and takes their samples.
Result<void> ProgramEmitter::emit_template_call(const StaticTemplatePlan& plan) {
  if (auto r =
          emit_static_template_call_site(code_, plan, template_index_, symbols_, template_calls_);
      !r) {
    return r;
  }
  plan_index_ += static_template_exchange_steps(program_, plan);
  step_index_ = plan.instance_steps.back().end;
  ++template_index_;
  return {};
}

Result<void> ProgramEmitter::emit_compact_run(const ExchangeComputeRun& run) {
  const LoweredComputeCommand* command = nullptr;
  if (step_index_ + 1 < program_.steps.size()) {
    if (const auto* compute = program_.steps[step_index_ + 1].compute()) {
      command = compute->command.get();
    }
  }
  if (command == nullptr || command->input_addresses.size() < 2) {
    return fail(fmt::format("compact exchange/compute run at step {} has no two-input compute step",
                            step_index_));
  }
  const auto iterations = qel_support::narrow<std::uint32_t>(run.iterations);
  if (!iterations) return fail(iterations.error());
  // Each symbol is looked up where its word is written, so an operand that does not encode
  // is reported before a symbol that a later word needs.
  if (auto r = code_.setzi(2, *iterations); !r) return r;
  if (auto r = code_.setzi(3, run.table_address); !r) return r;
  if (auto r = code_.setzi(4, command->output_address); !r) return r;
  if (auto r = code_.setzi(5, command->input_addresses[0]); !r) return r;
  if (auto r = code_.setzi(6, command->input_addresses[1]); !r) return r;
  const auto kernel = kernel_address(command->specialization.operation);
  if (!kernel) return std::unexpected(kernel.error());
  if (auto r = code_.setzi(7, *kernel); !r) return r;
  const auto routine = symbol(symbols_, kExchangeComputeRunSymbol);
  if (!routine) return std::unexpected(routine.error());
  if (auto r = code_.call(*routine, reg::kRoutineLink); !r) return r;

  // No synchronisation word, barrier or sample for the run's own steps: the routine runs them.
  plan_index_ += *iterations;
  step_index_ += 2 * std::size_t{*iterations};
  ++run_index_;
  return {};
}

Result<void> ProgramEmitter::emit_step(const LoweredTileStep& step) {
  if (const auto* exchange = step.exchange()) return emit_exchange(*exchange);
  if (const auto* compute = step.compute()) {
    if (compute->command == nullptr) {
      return fail(fmt::format("compute step {} has no command", step_index_));
    }
    return emit_compute(*compute->command);
  }
  return {};  // IdleCompute
}

Result<void> ProgramEmitter::emit_exchange(const LoweredTileStep::Exchange& exchange) {
  code_.instruction(qel_exchange::kPlanEntryWord);
  if (auto r = sample_after_sync(); !r) return r;
  if (is_active_row(exchange.row)) {
    if (auto r = code_.call(worker_barrier_, reg::kBarrierLink); !r) return r;
  }
  if (plan_index_ >= plan_addresses_.size()) {
    return fail("missing exchange plan address");
  }
  if (auto r = code_.call(plan_addresses_[plan_index_], reg::kKernelLink); !r) return r;
  ++plan_index_;
  return {};
}

Result<void> ProgramEmitter::emit_compute(const LoweredComputeCommand& command) {
  const auto input_count = qel_support::narrow<std::uint8_t>(command.input_addresses.size());
  if (!input_count) return fail(input_count.error());
  const unsigned argument_base = kFirstInputRegister + unsigned{*input_count};
  if (argument_base > 255) return fail("kernel input register overflow");

  // A command without inputs is refused although it needs fewer registers: every kernel
  // entry reads its first input from m3.
  const std::size_t value_registers = command.input_addresses.size() + command.arguments.size();
  if (command.input_addresses.empty() || value_registers > kMaxKernelValueRegisters) {
    return fail(fmt::format(
        "kernel {} on tile {} needs {} input/argument registers; at most {} are available",
        command.specialization.operation, program_.tile, value_registers,
        kMaxKernelValueRegisters));
  }
  const auto kernel = kernel_address(command.specialization.operation);
  if (!kernel) return std::unexpected(kernel.error());

  if (auto r = code_.setzi(reg::kArgument, command.output_address); !r) return r;
  std::uint8_t next = kFirstInputRegister;
  for (const std::uint32_t input : command.input_addresses) {
    if (auto r = code_.setzi(next++, input); !r) return r;
  }
  for (const std::uint32_t argument : command.arguments) {
    if (auto r = code_.setzi(next++, argument); !r) return r;
  }
  return code_.call(*kernel, reg::kKernelLink);
}

Result<std::uint32_t> ProgramEmitter::kernel_address(std::string_view operation) {
  if (has_last_kernel_ && operation == last_operation_) return last_kernel_;
  const auto address = symbol(symbols_, kernel_symbol(operation));
  if (!address) return std::unexpected(address.error());
  last_operation_ = operation;
  last_kernel_ = *address;
  has_last_kernel_ = true;
  return *address;
}

// Counts the invocations down and loops while any remain, then closes the counter frame.
Result<void> ProgramEmitter::emit_loop_tail() {
  if (auto r = code_.ld32(reg::kCounter, reg::kStackPointer, reg::kZero, 0); !r) return r;
  if (auto r = code_.add_immediate(reg::kCounter, reg::kCounter, -1); !r) return r;
  if (auto r = code_.st32(reg::kCounter, reg::kStackPointer, reg::kZero, 0); !r) return r;
  const std::size_t exit_branch = code_.size();
  if (auto r = code_.brz(reg::kCounter, 0); !r) return r;
  if (auto r = code_.jump(invocation_start_); !r) return r;

  const auto done = generated_address(generated_base_, code_.size());
  if (!done) return std::unexpected(done.error());
  const auto exit_word = qel_exchange::encode_brz_m_immediate(reg::kCounter, *done);
  if (!exit_word) return fail(exit_word.error());
  code_.overwrite(exit_branch, *exit_word);
  return code_.add_immediate(reg::kStackPointer, reg::kStackPointer, 8);
}

Result<void> ProgramEmitter::sample_after_sync() {
  if (profile_ == nullptr) return {};
  return emit_next_cycle_sample(code_, symbols_, profile_flag(profile_->after_sync));
}

Result<void> ProgramEmitter::sample_after_step() {
  if (profile_ == nullptr) return {};
  return emit_next_cycle_sample(code_, symbols_, profile_flag(profile_->after_step));
}

}  // namespace

Result<std::vector<std::uint8_t>> emit(const LoweredTileProgram& program,
                                       const RuntimeSymbols& symbols,
                                       std::span<const std::uint32_t> plan_addresses,
                                       std::span<const ExchangeComputeRun> compute_runs,
                                       std::span<const StaticTemplatePlan> templates,
                                       const HostCode& host, const ProfileCode* profile,
                                       std::uint32_t generated_base, std::uint32_t invocations) {
  return ProgramEmitter(program, symbols, plan_addresses, compute_runs, templates, host, profile,
                        generated_base, invocations)
      .emit();
}

}  // namespace qel_runtime::static_codegen
