// Template call sites, the shared template exchange routine, template bodies and the loads
// of template values. Record values are read at run time through the body frame, whose words
// 0 and 1 hold the primary and secondary record addresses.
#include "static_template_code.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "qel_exchange/words.hpp"
#include "qel_support/checked.hpp"

namespace qel_runtime::static_codegen {
namespace {

constexpr std::uint8_t kRecordBase = 1;    // scratch: record or shared table base
constexpr std::uint8_t kValue = 3;         // values stored into plans; patch group address
constexpr std::uint8_t kPatchHalf = 7;     // 1 for a group of the secondary part
constexpr std::uint8_t kFirstOperand = 2;  // output, then inputs and argument words
// Four 32-bit words. The call site and the body each lower the stack pointer by this amount, so a
// body's frame lies directly below its caller's.
constexpr std::int32_t kFrameBytes = 16;
// Operands go to m2 upwards; a kernel taken from the record is branched to through m8.
constexpr std::size_t kDynamicKernelOperands = 6;

// Call frame words, from m11 at the call site.
constexpr std::uint16_t kCallPrimary = 0;
constexpr std::uint16_t kCallSecondary = 1;
constexpr std::uint16_t kCallSplit = 2;
constexpr std::uint16_t kCallSecondaryLength = 3;
// Body frame words, from m11 inside a body; the call frame lies four words above.
constexpr std::uint16_t kBodyPrimary = 0;
constexpr std::uint16_t kBodySecondary = 1;
constexpr std::uint16_t kBodySavedLink = 2;
// Four words equal kFrameBytes, so from the body's stack pointer, word 4 + k is word k of the call
// site's frame.
constexpr std::uint16_t kParentFrame = 4;

bool all_equal(std::span<const std::uint32_t> values) {
  return std::adjacent_find(values.begin(), values.end(), std::not_equal_to<>()) == values.end();
}

// A range of per-step profile flags, as a list.
std::vector<bool> flags_of(const std::vector<bool>& flags, IndexRange steps) {
  // No bounds check here: steps.end must not exceed flags.size().
  return {flags.begin() + static_cast<std::ptrdiff_t>(steps.start),
          flags.begin() + static_cast<std::ptrdiff_t>(steps.end)};
}

bool any_set(const std::vector<bool>& flags) {
  return std::find(flags.begin(), flags.end(), true) != flags.end();
}

// Replaces the placeholder brz at `index` with a branch to the next word to be written.
Result<void> branch_here(TileCode& code, std::size_t index, std::uint8_t reg,
                         std::uint32_t generated_base) {
  // The target is the address of the next word to be written. When reg is zero, the patched brz
  // jumps over everything emitted since the placeholder.
  const auto target = generated_address(generated_base, code.size());
  if (!target) return fail(target.error());
  const auto word = qel_exchange::encode_brz_m_immediate(reg, *target);
  if (!word) return fail(word.error());
  code.overwrite(index, *word);
  return {};
}

// The patch groups of one patch list that carry changes, each applied by the patch routine.
Result<void> emit_patch_groups(TileCode& code, const StaticTemplatePlan& plan, std::size_t list,
                               const RuntimeSymbols& symbols) {
  // The groups are built from the first record's length and the split.
  const std::size_t record_words = plan.records.empty() ? 0 : plan.records.front().size();
  const auto groups = template_patch_ranges(record_words, plan.record_split).groups();
  for (std::size_t g = 0; g < groups.size(); ++g) {
    // A group that this list leaves unchanged costs no code.
    if (template_patch_storage_words_range(groups[g], plan.patches[list]) == 0) continue;
    // The first two groups get 0 in kPatchHalf, and every later group gets 1.
    if (auto r = code.setzi(kPatchHalf, g > 1 ? 1 : 0); !r) return r;
    if (auto r = code.setzi(kValue, plan.patch_addresses[list][g]); !r) return r;
    // Looked up for the call itself: a group address that does not encode is reported first.
    const auto routine = symbol(symbols, kTemplatePatchSymbol);
    if (!routine) return fail(routine.error());
    if (auto r = code.call(*routine, reg::kRoutineLink); !r) return r;
  }
  return {};
}

// Writes the instance's words into the shared plan, then an optional sender word, then calls the
// shared exchange routine with the plan in kPlanAddress and the active flag in kCounter. kValue
// and kPlanAddress are overwritten.
Result<void> emit_exchange_step(TileCode& code, const StaticTemplatePlan& plan,
                                const StaticTemplateStep::Exchange& step,
                                std::uint32_t template_exchange, std::uint32_t generated_base) {
  const auto load = [&](const TemplateValue& value, std::uint8_t reg) {
    return emit_template_value(code, value, reg, plan.shared_address, plan.record_split);
  };
  // The instance's words go into the shared plan program before it runs.
  if (!step.plan_words.empty()) {
    if (auto r = load(step.plan_address, reg::kPlanAddress); !r) return r;
    // Each value passes through kValue into word `word` of the plan.
    for (const auto& [word, value] : step.plan_words) {
      if (auto r = load(value, kValue); !r) return r;
      if (auto r = code.st32(kValue, reg::kPlanAddress, reg::kZero, word); !r) return r;
    }
  }
  if (step.sender_instruction) {
    if (auto r = load(*step.sender_instruction, kValue); !r) return r;
    // An instance without a sender patch has instruction 0 and writes nothing.
    const std::size_t skip = code.size();
    if (auto r = code.brz(kValue, 0); !r) return r;
    // The word goes to the separate sender address if there is one. Otherwise it goes to
    // sender_word_offset within the plan itself, which fails when no offset is given.
    if (step.sender_address) {
      if (auto r = load(*step.sender_address, reg::kPlanAddress); !r) return r;
      if (auto r = code.st32(kValue, reg::kPlanAddress, reg::kZero, 0); !r) return r;
    } else {
      if (!step.sender_word_offset) {
        return fail(fmt::format("template {} patches a sender without its word offset", plan.name));
      }
      if (auto r = load(step.plan_address, reg::kPlanAddress); !r) return r;
      if (auto r = code.st32(kValue, reg::kPlanAddress, reg::kZero, *step.sender_word_offset); !r) {
        return r;
      }
    }
    if (auto r = branch_here(code, skip, kValue, generated_base); !r) return r;
  }
  // Reloaded because the sender store may have left kPlanAddress pointing at the sender address.
  if (auto r = load(step.plan_address, reg::kPlanAddress); !r) return r;
  // The exchange routine skips the worker barrier when this value is zero.
  if (auto r = load(step.active, reg::kCounter); !r) return r;
  return code.call(template_exchange, reg::kRoutineLink);
}

// Loads the condition, the record's kernel address and the operands, then calls the kernel or
// branches to it. When there is a condition, a brz on it guards that call or branch.
Result<void> emit_compute_step(TileCode& code, const StaticTemplatePlan& plan,
                               std::size_t step_index, const StaticTemplateStep::Compute& step,
                               const RuntimeSymbols& symbols, std::uint32_t generated_base) {
  const auto load = [&](const TemplateValue& value, std::uint8_t reg) {
    return emit_template_value(code, value, reg, plan.shared_address, plan.record_split);
  };
  // Operands fill registers from m2 upwards, so six of them reach m7 and stay below m8, which
  // holds the kernel address.
  if (step.kernel && step.operands.size() > kDynamicKernelOperands) {
    return fail(fmt::format(
        "template {} step {} takes its kernel from the record and passes {} operands; at most "
        "{} fit beside it",
        plan.name, step_index, step.operands.size(), kDynamicKernelOperands));
  }
  if (step.condition) {
    if (auto r = load(*step.condition, reg::kCounter); !r) return r;
  }
  if (step.kernel) {
    if (auto r = load(*step.kernel, reg::kPlanAddress); !r) return r;
  }
  // Operand k goes to register 2 + k. The narrowing refuses any register number past 255.
  for (std::size_t k = 0; k < step.operands.size(); ++k) {
    const auto reg = qel_support::narrow<std::uint8_t>(kFirstOperand + k);
    if (!reg) return fail(reg.error());
    if (auto r = load(step.operands[k], *reg); !r) return r;
  }
  // The brz comes after every load, so a skipped step still performs its loads and skips only the
  // kernel entry.
  const std::size_t skip = code.size();
  if (step.condition) {
    if (auto r = code.brz(reg::kCounter, 0); !r) return r;
  }
  if (step.kernel) {
    // The kernel returns to the word after the branch.
    const auto after = generated_address(generated_base, code.size() + 2);
    if (!after) return fail(after.error());
    if (auto r = code.setzi(reg::kKernelLink, *after); !r) return r;
    if (auto r = code.branch(reg::kPlanAddress); !r) return r;
  } else {
    // Static kernels are found by their entry symbol, qel_stack_ followed by the operation name.
    const auto kernel = symbol(symbols, kernel_symbol(step.operation));
    if (!kernel) return fail(kernel.error());
    if (auto r = code.call(*kernel, reg::kKernelLink); !r) return r;
  }
  // A zero condition now branches past the kernel call or branch.
  if (step.condition) return branch_here(code, skip, reg::kCounter, generated_base);
  return {};
}

}  // namespace

// Builds one frame holding the first instance's record addresses, split and secondary length.
// Then, for each instance, it applies that instance's patch list and emits a placeholder call,
// which emit_static_template_subroutines later points at the body.
Result<void> emit_static_template_call_site(TileCode& code, const StaticTemplatePlan& plan,
                                            std::size_t template_index,
                                            const RuntimeSymbols& symbols,
                                            std::vector<TemplateBodyCall>& calls) {
  const std::size_t instances = plan.records.size();
  // Needs at least one record, both address lists, at least one patch list per instance, and
  // exactly one address list per patch list.
  if (instances == 0 || plan.record_addresses.empty() || plan.record_secondary_addresses.empty() ||
      plan.patches.size() < instances || plan.patch_addresses.size() != plan.patches.size()) {
    return fail(
        fmt::format("template {} has records, addresses and patches that do not match", plan.name));
  }
  const std::size_t record_words = plan.records.front().size();
  // secondary_length is what remains after the split: a ten-word record split at 6 has a four-word
  // secondary part.
  if (plan.record_split > record_words) {
    return fail(fmt::format("template {} splits its record beyond its length", plan.name));
  }
  const auto secondary_length =
      qel_support::narrow<std::uint32_t>(record_words - plan.record_split);
  if (!secondary_length) return fail(secondary_length.error());

  if (auto r = code.add_immediate(reg::kStackPointer, reg::kStackPointer, -kFrameBytes); !r) {
    return r;
  }
  // m4 to m7 serve as scratch for the four frame words and are left holding them.
  if (auto r = code.setzi(4, plan.record_addresses.front()); !r) return r;
  if (auto r = code.setzi(5, plan.record_secondary_addresses.front()); !r) return r;
  if (auto r = code.setzi(6, plan.record_split); !r) return r;
  if (auto r = code.setzi(7, *secondary_length); !r) return r;
  if (auto r = code.st32(4, reg::kStackPointer, reg::kZero, kCallPrimary); !r) return r;
  if (auto r = code.st32(5, reg::kStackPointer, reg::kZero, kCallSecondary); !r) return r;
  if (auto r = code.st32(6, reg::kStackPointer, reg::kZero, kCallSplit); !r) return r;
  if (auto r = code.st32(7, reg::kStackPointer, reg::kZero, kCallSecondaryLength); !r) return r;

  for (std::size_t i = 0; i < instances; ++i) {
    if (auto r = emit_patch_groups(code, plan, i, symbols); !r) return r;
    // Records the index the call word is about to take, together with the template it must reach.
    calls.push_back({code.size(), template_index});
    // Target 0 is a placeholder, overwritten once the body addresses are known.
    if (auto r = code.call(0, reg::kRoutineLink); !r) return r;
  }
  // A cyclic plan's last list takes the tables back to the first instance's record.
  if (plan.patches.size() > instances) {
    if (auto r = emit_patch_groups(code, plan, plan.patches.size() - 1, symbols); !r) return r;
  }
  return code.add_immediate(reg::kStackPointer, reg::kStackPointer, kFrameBytes);
}

// The shared exchange routine. When kCounter is nonzero it first calls the worker barrier. It then
// enters the plan at kPlanAddress, with kKernelLink set to the closing branch through
// kRoutineLink.
Result<void> emit_static_template_exchange(TileCode& code, std::uint32_t worker_barrier,
                                           std::uint32_t generated_base) {
  // The routine begins with the plan entry word, so its address, taken before this call, points at
  // that word.
  code.instruction(qel_exchange::kPlanEntryWord);
  const std::size_t skip = code.size();
  if (auto r = code.brz(reg::kCounter, 0); !r) return r;
  if (auto r = code.call(worker_barrier, reg::kBarrierLink); !r) return r;
  if (auto r = branch_here(code, skip, reg::kCounter, generated_base); !r) return r;
  // The plan ends with a branch to m10, which brings it back to the final br m9.
  const auto back = generated_address(generated_base, code.size() + 2);
  if (!back) return fail(back.error());
  if (auto r = code.setzi(reg::kKernelLink, *back); !r) return r;
  if (auto r = code.branch(reg::kPlanAddress); !r) return r;
  return code.branch(reg::kRoutineLink);
}

// Pushes its own frame and keeps the two record addresses in words 0 and 1 for
// emit_template_value. It saves the return link, emits each step with an optional cycle sample,
// then restores the link and returns.
Result<void> emit_static_template_body(TileCode& code, const StaticTemplatePlan& plan,
                                       const RuntimeSymbols& symbols,
                                       std::uint32_t template_exchange,
                                       std::uint32_t generated_base,
                                       bool record_addresses_in_parent_frame,
                                       const std::vector<bool>* profile_after_step) {
  if (auto r = code.add_immediate(reg::kStackPointer, reg::kStackPointer, -kFrameBytes); !r) {
    return r;
  }
  // With the flag set, m2 and m3 are read from the call site's frame. Otherwise the values those
  // registers hold at entry are stored.
  if (record_addresses_in_parent_frame) {
    if (auto r = code.ld32(2, reg::kStackPointer, reg::kZero, kParentFrame + kCallPrimary); !r) {
      return r;
    }
    if (auto r = code.ld32(3, reg::kStackPointer, reg::kZero, kParentFrame + kCallSecondary); !r) {
      return r;
    }
  }
  if (auto r = code.st32(2, reg::kStackPointer, reg::kZero, kBodyPrimary); !r) return r;
  if (auto r = code.st32(3, reg::kStackPointer, reg::kZero, kBodySecondary); !r) return r;
  // Saved because each exchange step calls through kRoutineLink, which would otherwise lose the
  // body's return address.
  if (auto r = code.st32(reg::kRoutineLink, reg::kStackPointer, reg::kZero, kBodySavedLink); !r) {
    return r;
  }

  for (std::size_t t = 0; t < plan.steps.size(); ++t) {
    const auto& step = plan.steps[t];
    if (const auto* exchange = step.exchange()) {
      if (auto r = emit_exchange_step(code, plan, *exchange, template_exchange, generated_base);
          !r) {
        return r;
      }
    } else if (const auto* compute = step.compute()) {
      if (auto r = emit_compute_step(code, plan, t, *compute, symbols, generated_base); !r) {
        return r;
      }
    }
    // With no flags, or flags shorter than the body, no sample follows the step.
    std::optional<bool> sample;
    if (profile_after_step != nullptr && t < profile_after_step->size()) {
      sample = (*profile_after_step)[t];
    }
    if (auto r = emit_next_cycle_sample(code, symbols, sample); !r) return r;
  }

  if (auto r = code.ld32(reg::kRoutineLink, reg::kStackPointer, reg::kZero, kBodySavedLink); !r) {
    return r;
  }
  if (auto r = code.add_immediate(reg::kStackPointer, reg::kStackPointer, kFrameBytes); !r) {
    return r;
  }
  return code.branch(reg::kRoutineLink);
}

// Fails on the first plan the emitters would get wrong: instances outside the program, profile
// boundaries that differ or that the body can't reproduce, record tables that differ, or records
// that don't lead back to the first for a later invocation.
Result<void> check_static_templates(const qel_compiler::LoweredTileProgram& program,
                                    std::span<const StaticTemplatePlan> templates,
                                    const ProfileCode* profile, std::uint32_t invocations) {
  // The checks below read the per-step profile flags over the instance ranges.
  for (const auto& plan : templates) {
    // Each template needs at least one instance, and every range must be ordered and end inside
    // the program.
    const bool inside = !plan.instance_steps.empty() &&
                        std::all_of(plan.instance_steps.begin(), plan.instance_steps.end(),
                                    [&](const IndexRange& r) {
                                      return r.start <= r.end && r.end <= program.steps.size();
                                    });
    if (!inside) {
      return fail(
          fmt::format("static template {} instances lie outside the tile program", plan.name));
    }
  }
  // The profile boundaries of every template come first; the refusals after them only turn
  // away plans that would otherwise be emitted wrong.
  if (profile != nullptr) {
    for (const auto& plan : templates) {
      const IndexRange first = plan.instance_steps.front();
      const auto first_sync = flags_of(profile->after_sync, first);
      const auto first_step = flags_of(profile->after_step, first);
      if (any_set(first_sync)) {
        return fail("static templates cannot profile exchange sync boundaries");
      }
      // Whole lists: an instance with more or fewer steps has other boundaries.
      for (const IndexRange& instance : plan.instance_steps) {
        // vector<bool> equality also compares lengths, so instances of other lengths fail here. If
        // the first instance [10, 14) has a step flag after 11, then an instance [20, 24) must
        // flag exactly 21.
        if (flags_of(profile->after_sync, instance) != first_sync ||
            flags_of(profile->after_step, instance) != first_step) {
          return fail("static template instances have different profile boundaries");
        }
      }
    }
  }
  for (const auto& plan : templates) {
    // The body samples after its own steps with the first instance's per-step flags; that
    // counts the samples right only when every instance has exactly one step per body step.
    if (profile != nullptr && any_set(flags_of(profile->after_step, plan.instance_steps.front()))) {
      // Checked only when some step flag is set. Without samples, the body may differ in length
      // from its instances.
      const bool one_to_one =
          std::all_of(plan.instance_steps.begin(), plan.instance_steps.end(),
                      [&](const IndexRange& r) { return r.size() == plan.steps.size(); });
      if (!one_to_one) {
        return fail(fmt::format(
            "static template {} body steps do not match its instance steps for profiling",
            plan.name));
      }
    }
    // The call site passes only the first instance's record addresses, in its frame.
    if (!all_equal(plan.record_addresses) || !all_equal(plan.record_secondary_addresses)) {
      return fail(
          fmt::format("static template {} instances do not share one record table", plan.name));
    }
    // The next invocation starts its first instance on whatever the last one left behind.
    const bool cyclic = plan.patches.size() > plan.records.size();
    if (invocations > 1 && !cyclic && !plan.records.empty() &&
        plan.records.back() != plan.records.front()) {
      return fail(fmt::format(
          "static template {} does not lead its record back to the first instance", plan.name));
    }
  }
  return {};
}

// Counts exchange steps across the program steps of every instance, not across the body. The
// ranges must lie within the program, which check_static_templates ensures.
std::size_t static_template_exchange_steps(const qel_compiler::LoweredTileProgram& program,
                                           const StaticTemplatePlan& plan) {
  std::size_t count = 0;
  for (const IndexRange& instance : plan.instance_steps) {
    for (std::uint64_t s = instance.start; s < instance.end; ++s) {
      if (program.steps[s].exchange() != nullptr) ++count;
    }
  }
  return count;
}

// Emits the shared exchange routine, then one body per template in order, then rewrites each
// placeholder call to its body's address. With no templates nothing is emitted, and the
// placeholders stay as they are.
Result<void> emit_static_template_subroutines(
    TileCode& code, std::span<const StaticTemplatePlan> templates, const RuntimeSymbols& symbols,
    std::uint32_t worker_barrier, std::uint32_t generated_base, const ProfileCode* profile,
    std::span<const TemplateBodyCall> calls) {
  if (templates.empty()) return {};
  // Taken before emission, so it is the address of the routine's first word.
  const auto routine = generated_address(generated_base, code.size());
  if (!routine) return fail(routine.error());
  if (auto r = emit_static_template_exchange(code, worker_barrier, generated_base); !r) return r;

  std::vector<std::size_t> bodies;
  for (const auto& plan : templates) {
    bodies.push_back(code.size());
    const bool in_parent_frame =
        all_equal(plan.record_addresses) && all_equal(plan.record_secondary_addresses);
    std::optional<std::vector<bool>> after_step;
    // The first instance's flags are copied out and held here so that the pointer passed to the
    // body stays valid for the whole call.
    if (profile != nullptr) after_step = flags_of(profile->after_step, plan.instance_steps.front());
    if (auto r = emit_static_template_body(code, plan, symbols, *routine, generated_base,
                                           in_parent_frame, after_step ? &*after_step : nullptr);
        !r) {
      return r;
    }
  }
  for (const auto& placeholder : calls) {
    // at() throws std::out_of_range for a template index that has no body.
    const auto body = generated_address(generated_base, bodies.at(placeholder.template_index));
    if (!body) return fail(body.error());
    const auto word = qel_exchange::encode_call_m_immediate(reg::kRoutineLink, *body);
    if (!word) return fail(word.error());
    code.overwrite(placeholder.word_index, *word);
  }
  return {};
}

// Loads one template value into reg. Record values are read through the body frame, so this works
// only inside a body after its frame words 0 and 1 are stored. Both record kinds and the shared
// kind overwrite kRecordBase.
Result<void> emit_template_value(TileCode& code, const TemplateValue& value, std::uint8_t reg,
                                 std::uint32_t shared_address, std::uint16_t record_split) {
  const auto load_record = [&](std::uint16_t slot) -> Result<void> {
    // Slots below the split index the primary record and later slots the secondary one: with a
    // split of 6, slot 8 reads secondary word 2.
    const bool primary = slot < record_split;
    const std::uint16_t frame_word = primary ? kBodyPrimary : kBodySecondary;
    const auto word = static_cast<std::uint16_t>(primary ? slot : slot - record_split);
    if (auto r = code.ld32(kRecordBase, reg::kStackPointer, reg::kZero, frame_word); !r) return r;
    return code.ld32(reg, kRecordBase, reg::kZero, word);
  };
  return std::visit(
      [&](const auto& v) -> Result<void> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, TemplateValue::Constant>) {
          return code.setzi(reg, v.value);
        } else if constexpr (std::is_same_v<V, TemplateValue::Record>) {
          return load_record(v.slot);
        } else if constexpr (std::is_same_v<V, TemplateValue::RecordOffset>) {
          if (auto r = load_record(v.slot); !r) return r;
          // Signed 16-bit immediates: steps of at most 32767 up or 32768 down.
          std::int64_t remaining = v.offset;
          // An offset of 70000 takes three adds (32767, 32767 and 4466), -40000 takes two (-32768
          // and -7232), and zero takes none.
          while (remaining != 0) {
            const auto step =
                static_cast<std::int32_t>(std::clamp<std::int64_t>(remaining, -32768, 32767));
            if (auto r = code.add_immediate(reg, reg, step); !r) return r;
            remaining -= step;
          }
          return {};
        } else {
          // The remaining kind reads word v.index of the shared table at shared_address.
          if (auto r = code.setzi(kRecordBase, shared_address); !r) return r;
          return code.ld32(reg, kRecordBase, reg::kZero, v.index);
        }
      },
      value.value);
}

}  // namespace qel_runtime::static_codegen
