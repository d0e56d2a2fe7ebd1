/*
 * Checks how static templates are planned from small lowered tile programs: each test assembles
 * exchange, compute and idle steps on one tile, fakes the plan lists that packaging hands over,
 * and compares what plan_static_templates returns (template steps, per-instance records, shared
 * words, patch sets and their layout addresses, the advanced cursor) or the exact error message it
 * fails with. The phase helpers phase_range_to_step_range, phase_step_ranges and step_phase are
 * tested first, since the planner maps every region's phase instances to tile steps through them.
 * The plan lists must line up one to one with the program's exchange steps, so most tests build
 * them with plan_lists and then change single entries.
 */
#include "qel_runtime/static_templates.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qel_runtime::static_codegen {
namespace {

using qel_compiler::LoweredComputeCommand;
using qel_compiler::LoweredTileProgram;
using qel_compiler::LoweredTileStep;
using Word = StaticTemplateRecordWord;
using Patch = StaticTemplatePatchValue;
using Rows = std::vector<std::vector<std::uint32_t>>;
using Patches = std::vector<std::optional<StaticPlanPatch>>;

// Nine words, zero padded; tests use it as the lowered row of an instance that takes part in the
// exchange, and also as the plan row handed to the planner.
const std::vector<std::uint32_t> kActiveRow = {0x41800003, 0x40a0008b, 0x79e00001, 0x43a00000, 0,
                                               0,          0,          0,          0};
// As an instance's lowered row it makes the planner give that instance an active word of 0,
// whatever plan row the lists carry for it.
const std::vector<std::uint32_t> kInactiveRow = {0x40c00000, 0x41800001, 0x43a00000, 0, 0,
                                                 0,          0,          0,          0};

// The field between phase and row is always 0 here; rows default to the active one.
LoweredTileStep exchange(std::uint64_t phase, const std::vector<std::uint32_t>& row = kActiveRow) {
  return LoweredTileStep::Exchange{phase, 0, qel_compiler::make_exchange_row(row)};
}

// The operation names the kernel: where instances call different operations, the records carry the
// symbol "qel_stack_" followed by the operation, e.g. "qel_stack_gemm".
LoweredTileStep compute(std::uint64_t phase, std::uint32_t output,
                        std::vector<std::uint32_t> inputs,
                        std::vector<std::uint32_t> arguments = {}, std::string operation = "gemm") {
  LoweredComputeCommand command;
  command.phase = phase;
  command.output_address = output;
  command.input_addresses = inputs;
  command.arguments = arguments;
  command.specialization.operation = qel_compiler::Text(std::move(operation));
  return LoweredTileStep::Compute{qel_compiler::make_lowered_command(command)};
}

// The phase also serves as the op id, so idle steps of different phases never share one.
LoweredTileStep idle(std::uint64_t phase) {
  return LoweredTileStep::IdleCompute{qel_compiler::OpId{phase}, phase};
}

// The leading 7 is a fixed first field of the program; no test here reads it.
LoweredTileProgram program_of(std::vector<LoweredTileStep> steps) {
  return LoweredTileProgram{7, std::move(steps)};
}

// Plan lists as packaging hands them over: addresses 0x60000, 0x60040, ... in step order,
// each step's own row and no sender patches.
struct PlanLists {
  std::vector<std::uint32_t> addresses;
  Rows rows;
  // One entry per exchange step; nullopt means the step has no sender patch.
  Patches patches;
};

// Only exchange steps get entries, so index k of each list belongs to the k-th exchange step
// whatever compute or idle steps lie between; the address grows by 0x40 with each entry, e.g. the
// third exchange gets 0x60080.
PlanLists plan_lists(const LoweredTileProgram& program) {
  PlanLists out;
  for (const auto& step : program.steps) {
    if (const auto* e = step.exchange()) {
      out.addresses.push_back(0x60000 + 0x40 * static_cast<std::uint32_t>(out.addresses.size()));
      out.rows.push_back(*e->row);
      out.patches.emplace_back();
    }
  }
  return out;
}

StaticTemplateRegion region(std::string name, std::vector<IndexRange> instances) {
  return {std::move(name), std::move(instances)};
}

// Cursor is where the planner starts laying out records and patch groups, and the result returns
// the cursor past them; cyclic adds a patch set that leads from the last instance back to the
// first.
Result<StaticTemplatePlans> plan(const LoweredTileProgram& program, const PlanLists& lists,
                                 const std::vector<StaticTemplateRegion>& regions,
                                 std::uint32_t cursor = 0, bool cyclic = false) {
  return plan_static_templates(program, lists.addresses, lists.rows, lists.patches, regions, cursor,
                               cyclic);
}

// The step is looked up with at(), which throws for an index past the plan's steps.
const StaticTemplateStep::Exchange& exchange_step(const StaticTemplatePlan& p, std::size_t i) {
  const auto* step = p.steps.at(i).exchange();
  EXPECT_NE(step, nullptr);
  return *step;
}

const StaticTemplateStep::Compute& compute_step(const StaticTemplatePlan& p, std::size_t i) {
  const auto* step = p.steps.at(i).compute();
  EXPECT_NE(step, nullptr);
  return *step;
}

TEST(StaticTemplatePhaseRanges, PhaseRangeToStepRange) {
  // Phase 2 has no step on this tile.
  const auto program = program_of(
      {exchange(0), compute(1, 0x70000, {0x71000}), compute(1, 0x70100, {0x71000}), exchange(3)});
  // Without steps the case expects the failure message instead.
  struct Case {
    IndexRange phases;
    std::optional<IndexRange> steps;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {{0, 1}, IndexRange{0, 1}, ""},
      {{1, 2}, IndexRange{1, 3}, ""},
      {{1, 4}, IndexRange{1, 4}, ""},
      {{0, 9}, IndexRange{0, 4}, ""},
      {{2, 3}, std::nullopt, "static template phase range does not map to contiguous tile steps"},
      {{5, 9}, std::nullopt, "static template phase range does not map to contiguous tile steps"},
      {{1, 1}, std::nullopt, "static template phase range is empty"},
      {{3, 1}, std::nullopt, "static template phase range is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.phases.start << ".." << c.phases.end);
    const auto result = phase_range_to_step_range(program, c.phases);
    if (c.steps) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(*result, *c.steps);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.failure);
    }
  }
}

// Each phase in the range gets the steps of that phase in order; phase 2 has none and gets the
// empty range 3..3 where the next phase's steps begin.
TEST(StaticTemplatePhaseRanges, PhaseStepRanges) {
  const auto program = program_of(
      {exchange(0), compute(1, 0x70000, {0x71000}), compute(1, 0x70100, {0x71000}), exchange(3)});
  const auto ranges = phase_step_ranges(program, {0, 4}, {0, 4});
  ASSERT_TRUE(ranges.has_value());
  EXPECT_EQ(*ranges, (std::vector<IndexRange>{{0, 1}, {1, 3}, {3, 3}, {3, 4}}));

  // Each pairing leaves a step outside the phases or runs past the four steps: phases 0..3 leave
  // step 3 (phase 3) over, steps 0..2 start with a phase 0 step before phase 1, and steps 0..9
  // exceed the program; all report the same message.
  for (const auto& [steps, phases] : std::vector<std::pair<IndexRange, IndexRange>>{
           {{0, 4}, {0, 3}}, {{0, 2}, {1, 2}}, {{0, 9}, {0, 4}}}) {
    const auto bad = phase_step_ranges(program, steps, phases);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "static template steps are not ordered by phase");
  }
  // The phase comes from the compute command and from the idle step itself.
  EXPECT_EQ(step_phase(program.steps[2]), 1u);
  EXPECT_EQ(step_phase(idle(6)), 6u);
}

// With no regions there is nothing to plan: no plans, and the cursor comes back unchanged; the
// lists are still checked against the exchange steps.
TEST(StaticTemplatePlanning, UnusedPlanEntriesFailEvenWithoutRegions) {
  const auto program = program_of({exchange(0), compute(1, 0x70000, {0x71000})});
  const auto lists = plan_lists(program);
  const auto none = plan(program, lists, {}, 0x1234);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->plans.empty());
  EXPECT_EQ(none->cursor, 0x1234u);

  struct Case {
    const char* what;
    PlanLists lists;
    std::string failure;
  };
  // Each copy gets one entry more than there are exchange steps; all_extra has all three too long,
  // and its case shows addresses are checked before rows and patches.
  auto extra_address = lists;
  extra_address.addresses.push_back(0x60100);
  auto extra_row = lists;
  extra_row.rows.push_back(kActiveRow);
  auto extra_patch = lists;
  extra_patch.patches.emplace_back();
  auto all_extra = extra_address;
  all_extra.rows = extra_row.rows;
  all_extra.patches = extra_patch.patches;
  const std::vector<Case> cases = {
      {"address", extra_address, "unused exchange plan while planning static templates"},
      {"row", extra_row, "unused exchange plan row while planning static templates"},
      {"patch", extra_patch, "unused exchange plan patch while planning static templates"},
      {"addresses are checked first", all_extra,
       "unused exchange plan while planning static templates"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = plan(program, c.lists, {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.failure);
  }
}

// Every case must fail; the pairs program gives two instances of two phases each, 0..2 and 2..4.
TEST(StaticTemplatePlanning, RegionErrors) {
  // Two instances of (exchange, compute) in phases 0..2 and 2..4.
  const auto pairs = program_of(
      {exchange(0), compute(1, 0x70000, {0x71000}), exchange(2), compute(3, 0x70000, {0x71000})});
  struct Case {
    const char* what;
    LoweredTileProgram program;
    std::vector<StaticTemplateRegion> regions;
    std::string failure;
    std::optional<PlanLists> lists = std::nullopt;  // plan_lists(program) when absent
  };
  // Removing the last row or address leaves the second instance's exchange without one, which the
  // planner reports per missing list.
  auto short_rows = plan_lists(pairs);
  short_rows.rows.pop_back();
  auto short_addresses = plan_lists(pairs);
  short_addresses.addresses.pop_back();
  // A compute step whose command pointer is null; the message names its step index 3.
  auto commandless = pairs;
  commandless.steps[3] = LoweredTileStep::Compute{nullptr};
  // Operands count output, inputs and arguments: the shown limits accept 8 with a fixed kernel and
  // 6 with a kernel from the record, so 9 (one output, four inputs, four arguments) and 7 with
  // kernels a and b both fail, as does a call without inputs. Phase kind and epoch count are
  // compared per relative phase, so an exchange against a compute phase, or one exchange against
  // two, fails in phase 0.
  const std::vector<Case> cases = {
      {"one instance",
       pairs,
       {region("t", {{0, 2}})},
       "template t requires at least two instances"},
      {"no instance", pairs, {region("t", {})}, "template t requires at least two instances"},
      {"a step between instances",
       program_of({exchange(0), compute(1, 0x70000, {0x71000}), exchange(2), exchange(3)}),
       {region("t", {{0, 1}, {2, 3}})},
       "template t instances must be ordered, contiguous, and non-overlapping"},
      {"instances out of order",
       pairs,
       {region("t", {{2, 4}, {0, 2}})},
       "template t instances must be ordered, contiguous, and non-overlapping"},
      {"second region overlaps the first",
       pairs,
       {region("a", {{0, 2}, {2, 4}}), region("b", {{2, 3}, {3, 4}})},
       "template b instances must be ordered, contiguous, and non-overlapping"},
      {"empty phase range",
       pairs,
       {region("t", {{0, 2}, {2, 2}})},
       "static template phase range is empty"},
      {"phases without steps",
       pairs,
       {region("t", {{0, 2}, {5, 7}})},
       "static template phase range does not map to contiguous tile steps"},
      {"different phase counts",
       program_of({exchange(0), compute(1, 0x70000, {0x71000}), exchange(2)}),
       {region("t", {{0, 2}, {2, 3}})},
       "template t instances have different phase counts"},
      {"exchange against compute",
       program_of({exchange(0), compute(1, 0x70000, {0x71000})}),
       {region("t", {{0, 1}, {1, 2}})},
       "template t changes phase kind in phase 0"},
      {"mixed exchange phase",
       program_of({exchange(0), compute(0, 0x70000, {0x71000}), exchange(1), exchange(1)}),
       {region("t", {{0, 1}, {1, 2}})},
       "template t changes phase kind in phase 0"},
      {"different epoch counts",
       program_of({exchange(0), exchange(1), exchange(1)}),
       {region("t", {{0, 1}, {1, 2}})},
       "template t changes exchange epoch count in phase 0"},
      {"missing row",
       pairs,
       {region("t", {{0, 2}, {2, 4}})},
       "template exchange has no normalized row",
       short_rows},
      {"missing plan address",
       pairs,
       {region("t", {{0, 2}, {2, 4}})},
       "template exchange has no plan address",
       short_addresses},
      {"a compute step without command",
       commandless,
       {region("t", {{0, 2}, {2, 4}})},
       "compute step 3 has no command"},
      {"different input counts",
       program_of({compute(0, 0x70000, {0x71000}), compute(1, 0x70000, {0x71000, 0x72000})}),
       {region("t", {{0, 1}, {1, 2}})},
       "template t changes compute ABI in phase 0 call 0"},
      {"different argument counts",
       program_of({exchange(0), compute(1, 0x70000, {0x71000}, {1}), exchange(2),
                   compute(3, 0x70000, {0x71000})}),
       {region("t", {{0, 2}, {2, 4}})},
       "template t changes compute ABI in phase 1 call 0"},
      {"second call differs",
       program_of({compute(0, 0x70000, {1}), compute(0, 0x70000, {1}), compute(1, 0x70000, {1}),
                   compute(1, 0x70000, {1, 2})}),
       {region("t", {{0, 1}, {1, 2}})},
       "template t changes compute ABI in phase 0 call 1"},
      {"no inputs",
       program_of({compute(0, 0x70000, {}, {1}), compute(1, 0x70000, {}, {1})}),
       {region("t", {{0, 1}, {1, 2}})},
       "template t has unsupported compute ABI in phase 0 call 0"},
      {"eight value registers",
       program_of({compute(0, 0x70000, {1, 2, 3, 4}, {5, 6, 7, 8}),
                   compute(1, 0x70000, {1, 2, 3, 4}, {5, 6, 7, 8})}),
       {region("t", {{0, 1}, {1, 2}})},
       "template t has unsupported compute ABI in phase 0 call 0"},
      // The kernel entry of a record-driven call lives in m8, where a seventh operand would go.
      {"dynamic kernel with seven operands",
       program_of({compute(0, 0x70000, {1, 2, 3}, {4, 5, 6}, "a"),
                   compute(1, 0x70000, {1, 2, 3}, {4, 5, 6}, "b")}),
       {region("t", {{0, 1}, {1, 2}})},
       "template t has unsupported compute ABI in phase 0 call 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cases without their own lists use the regular ones for their program.
    const auto lists = c.lists ? *c.lists : plan_lists(c.program);
    const auto result = plan(c.program, lists, c.regions);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.failure);
  }
}

// Both programs sit at the accepted limits: 8 operands with the same kernel, 6 operands with
// kernels a and b, whose entry then takes record slot 0 as a symbol per instance.
TEST(StaticTemplatePlanning, SupportedComputeAbiLimits) {
  // Seven value registers with a fixed kernel, five with a kernel from the record.
  const auto fixed = program_of(
      {compute(0, 0x70000, {1, 2, 3, 4}, {5, 6, 7}), compute(1, 0x70000, {1, 2, 3, 4}, {5, 6, 7})});
  const auto fixed_plan = plan(fixed, plan_lists(fixed), {region("t", {{0, 1}, {1, 2}})});
  ASSERT_TRUE(fixed_plan.has_value()) << fixed_plan.error().message();
  EXPECT_EQ(compute_step(fixed_plan->plans[0], 0).operands.size(), 8u);

  const auto dynamic = program_of(
      {compute(0, 0x70000, {1, 2, 3}, {4, 5}, "a"), compute(1, 0x70000, {1, 2, 3}, {4, 5}, "b")});
  const auto dynamic_plan = plan(dynamic, plan_lists(dynamic), {region("t", {{0, 1}, {1, 2}})});
  ASSERT_TRUE(dynamic_plan.has_value()) << dynamic_plan.error().message();
  const auto& step = compute_step(dynamic_plan->plans[0], 0);
  EXPECT_EQ(step.operands.size(), 6u);
  EXPECT_EQ(step.kernel, TemplateValue(TemplateValue::Record{0}));
  EXPECT_EQ(dynamic_plan->plans[0].records,
            (std::vector<StaticTemplateRecord>{{Word::Symbol{"qel_stack_a"}},
                                               {Word::Symbol{"qel_stack_b"}}}));
}

// Rows match, so the instances differ only in plan address (0x60000 and 0x60040): that goes to
// record slot 0, activity stays the constant 1, and nothing in the row needs patching.
TEST(StaticTemplatePlanning, ExchangeEpochWithIdenticalRows) {
  const auto program = program_of({exchange(0), exchange(1)});
  const auto result = plan(program, plan_lists(program), {region("t", {{0, 1}, {1, 2}})});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_EQ(result->plans.size(), 1u);
  const auto& p = result->plans[0];
  ASSERT_EQ(p.steps.size(), 1u);
  const auto& step = exchange_step(p, 0);
  EXPECT_TRUE(step.plan_words.empty());
  EXPECT_FALSE(step.sender_word_offset.has_value());
  EXPECT_FALSE(step.sender_address.has_value());
  EXPECT_FALSE(step.sender_instruction.has_value());
  EXPECT_EQ(step.plan_address, TemplateValue(TemplateValue::Record{0}));
  EXPECT_EQ(step.active, TemplateValue(TemplateValue::Constant{1}));
  EXPECT_EQ(p.records,
            (std::vector<StaticTemplateRecord>{{Word::Value{0x60000}}, {Word::Value{0x60040}}}));
  EXPECT_EQ(p.instance_steps, (std::vector<IndexRange>{{0, 1}, {1, 2}}));
}

// Activity follows the lowered rows even though both plan rows are the active row, so instance 1
// records 0 in slot 1.
TEST(StaticTemplatePlanning, ExchangeEpochPlanAddressSlotBeforeActiveSlot) {
  // Instance 0's lowered row is empty, which counts as active; instance 1 takes no part.
  const auto program = program_of({exchange(0, {}), exchange(1, kInactiveRow)});
  auto lists = plan_lists(program);
  lists.rows = {kActiveRow, kActiveRow};
  const auto result = plan(program, lists, {region("t", {{0, 1}, {1, 2}})});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  const auto& p = result->plans[0];
  const auto& step = exchange_step(p, 0);
  EXPECT_EQ(step.plan_address, TemplateValue(TemplateValue::Record{0}));
  EXPECT_EQ(step.active, TemplateValue(TemplateValue::Record{1}));
  EXPECT_EQ(p.records, (std::vector<StaticTemplateRecord>{{Word::Value{0x60000}, Word::Value{1}},
                                                          {Word::Value{0x60040}, Word::Value{0}}}));
}

// All three plan addresses are 0x60000, so the plan address is a constant. Patch addresses 0x60008
// and 0x6000c are words 2 and 3 of that row and go into slot 0; instance 1 has no patch and no
// activity, so its record is all zeros. Word 5 varies (0 or 0x1234) and word 9 exists only in the
// long row, so both become record slots.
TEST(StaticTemplatePlanning, ExchangeEpochSenderPatchesRowWordsAndActivity) {
  // Three instances: instance 1 takes no part (its lowered row is the inactive one) and has no
  // patch; the others patch different words. Row word 5 differs in instance 2 only, which
  // also has a longer row; absent words of the shorter rows read 0.
  auto long_row = kActiveRow;
  long_row[5] = 0x1234;
  long_row.push_back(0x99);
  const auto program = program_of({exchange(0), exchange(1, kInactiveRow), exchange(2)});
  auto lists = plan_lists(program);
  lists.rows = {kActiveRow, kActiveRow, long_row};
  lists.addresses = {0x60000, 0x60000, 0x60000};
  lists.patches[0] = StaticPlanPatch{0x60008, 2, 0x79ea0081};
  lists.patches[2] = StaticPlanPatch{0x6000c, 3, 0x79ea0091};
  const auto result = plan(program, lists, {region("t", {{0, 1}, {1, 2}, {2, 3}})});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  const auto& p = result->plans[0];
  const auto& step = exchange_step(p, 0);
  EXPECT_EQ(step.sender_word_offset, std::optional<std::uint16_t>(2));
  // Slots follow the order of the record calls: sender address, sender instruction, plan
  // words, plan address, active.
  EXPECT_EQ(step.sender_address, TemplateValue(TemplateValue::Record{0}));
  EXPECT_EQ(step.sender_instruction, TemplateValue(TemplateValue::Record{1}));
  EXPECT_EQ(step.plan_words, (std::vector<StaticTemplatePlanWord>{{5, TemplateValue::Record{2}},
                                                                  {9, TemplateValue::Record{3}}}));
  EXPECT_EQ(step.plan_address, TemplateValue(TemplateValue::Constant{0x60000}));
  EXPECT_EQ(step.active, TemplateValue(TemplateValue::Record{4}));
  const std::vector<StaticTemplateRecord> records = {
      {Word::Value{0x60008}, Word::Value{0x79ea0081}, Word::Value{0}, Word::Value{0},
       Word::Value{1}},
      {Word::Value{0}, Word::Value{0}, Word::Value{0}, Word::Value{0}, Word::Value{0}},
      {Word::Value{0x6000c}, Word::Value{0x79ea0091}, Word::Value{0x1234}, Word::Value{0x99},
       Word::Value{1}},
  };
  EXPECT_EQ(p.records, records);
  EXPECT_TRUE(p.shared.empty());
}

// Instance 1 has no patch, so only instance 0's instruction goes to the record; word 9 is past the
// end of instance 0's row and reads 0 there against 0x99 in instance 1. Plan addresses 0x60000 and
// 0x60040 differ, so the plan address takes the slot after them.
TEST(StaticTemplatePlanning, ExchangeEpochWordsBeyondShorterRows) {
  auto long_row = kActiveRow;
  long_row.push_back(0x99);
  const auto program = program_of({exchange(0), exchange(1)});
  auto lists = plan_lists(program);
  lists.rows[1] = long_row;
  lists.patches[0] = StaticPlanPatch{0x60008, 2, 0x79ea0081};
  const auto result = plan(program, lists, {region("t", {{0, 1}, {1, 2}})});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  const auto& step = exchange_step(result->plans[0], 0);
  // One instance patches, so the offset is fixed and only the instruction varies.
  EXPECT_EQ(step.sender_word_offset, std::optional<std::uint16_t>(2));
  EXPECT_FALSE(step.sender_address.has_value());
  EXPECT_EQ(step.sender_instruction, TemplateValue(TemplateValue::Record{0}));
  ASSERT_EQ(step.plan_words.size(), 1u);
  EXPECT_EQ(step.plan_words[0].word, 9);
  // [0, 0x99] is not affine to [0x79ea0081, 0] and gets its own slot.
  EXPECT_EQ(step.plan_words[0].value, TemplateValue(TemplateValue::Record{1}));
  EXPECT_EQ(step.plan_address, TemplateValue(TemplateValue::Record{2}));
}

// Instance 0 spans phases 0..3 and instance 1 spans phases 3..6, so template phase 0 has two calls
// against an idle step, phase 1 is idle in both, and phase 2 has gemm against gelu: four template
// steps in all. Both calls of phase 0 share one condition slot, 1 for instance 0 and 0 for
// instance 1, and 0x200000 lands in the shared words instead of an immediate.
TEST(StaticTemplatePlanning, ComputePhases) {
  // Relative phase 0: instance 0 calls twice, instance 1 not at all; phase 1: nobody calls;
  // phase 2: the instances call different kernels.
  const auto program = program_of({
      compute(0, 0x70000, {0x71000}), compute(0, 0x200000, {0x71000}),  // phase 0
      idle(1),                                                          // phase 1
      compute(2, 0x70000, {0x71000}, {}, "gemm"),                       // phase 2
      idle(3),                                                          // phase 3
      idle(4),                                                          // phase 4
      compute(5, 0x70000, {0x71000}, {}, "gelu"),                       // phase 5
  });
  const auto result = plan(program, plan_lists(program), {region("t", {{0, 3}, {3, 6}})});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  const auto& p = result->plans[0];
  ASSERT_EQ(p.steps.size(), 4u);

  // Instance 1 has no call in phase 0: a conditional call with instance 0's operands.
  const auto& first = compute_step(p, 0);
  EXPECT_EQ(first.operation, "gemm");
  EXPECT_EQ(first.condition, TemplateValue(TemplateValue::Record{0}));
  EXPECT_FALSE(first.kernel.has_value());
  EXPECT_EQ(first.operands, (std::vector<TemplateValue>{TemplateValue::Constant{0x70000},
                                                        TemplateValue::Constant{0x71000}}));
  // The second call of instance 0: its output is too wide for an immediate.
  const auto& second = compute_step(p, 1);
  EXPECT_EQ(second.condition, TemplateValue(TemplateValue::Record{0}));
  EXPECT_EQ(second.operands, (std::vector<TemplateValue>{TemplateValue::Shared{0},
                                                         TemplateValue::Constant{0x71000}}));
  EXPECT_TRUE(p.steps[2].idle());
  // Different kernels: the entry comes from the record as a symbol.
  const auto& third = compute_step(p, 3);
  EXPECT_EQ(third.operation, "gemm");
  EXPECT_FALSE(third.condition.has_value());
  EXPECT_EQ(third.kernel, TemplateValue(TemplateValue::Record{1}));
  EXPECT_EQ(p.records,
            (std::vector<StaticTemplateRecord>{{Word::Value{1}, Word::Symbol{"qel_stack_gemm"}},
                                               {Word::Value{0}, Word::Symbol{"qel_stack_gelu"}}}));
  EXPECT_EQ(p.shared, std::vector<Word>{Word::Value{0x200000}});
}

// The condition and kernel share one record per instance; the idle instance has 0 in both slots.
TEST(StaticTemplatePlanning, ConditionalCallWithKernelsFromTheRecord) {
  // Instances call kernels a and b; the third makes no call, so its kernel word is 0. The
  // condition's slot is created before the kernel's.
  const auto program = program_of(
      {compute(0, 0x70000, {0x71000}, {}, "a"), compute(1, 0x70000, {0x71000}, {}, "b"), idle(2)});
  const auto result = plan(program, plan_lists(program), {region("t", {{0, 1}, {1, 2}, {2, 3}})});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  const auto& p = result->plans[0];
  const auto& step = compute_step(p, 0);
  EXPECT_EQ(step.operation, "a");
  EXPECT_EQ(step.condition, TemplateValue(TemplateValue::Record{0}));
  EXPECT_EQ(step.kernel, TemplateValue(TemplateValue::Record{1}));
  const std::vector<StaticTemplateRecord> records = {
      {Word::Value{1}, Word::Symbol{"qel_stack_a"}},
      {Word::Value{1}, Word::Symbol{"qel_stack_b"}},
      {Word::Value{0}, Word::Value{0}},
  };
  EXPECT_EQ(p.records, records);
}

// Each idle phase yields one idle template step next to the exchange step.
TEST(StaticTemplatePlanning, ComputePhaseWithoutCallsIsOneIdleStep) {
  const auto program = program_of({exchange(0), idle(1), exchange(2), idle(3)});
  const auto result = plan(program, plan_lists(program), {region("t", {{0, 2}, {2, 4}})});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  const auto& steps = result->plans[0].steps;
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_NE(steps[0].exchange(), nullptr);
  EXPECT_TRUE(steps[1].idle());
}

// Cursor 5 puts both record tables' primary part at 8: two words up to 16, then the one-word
// secondary part up to 20. Patch set 0 is empty, so all its groups sit at 20; set 1 holds the
// deltas 0x40, 0x100 and 0x1000 between the instances' values and uses 16 bytes for group 0 (20 to
// 36) and 16 for group 3 (36 to 52), which is the returned cursor.
TEST(StaticTemplatePlanning, RecordsPatchesAndLayout) {
  // Record width 3: the plan address, the output and the input vary without being affine.
  const auto program = program_of(
      {exchange(0), compute(1, 0x70000, {0x71000}), exchange(2), compute(3, 0x70100, {0x72000})});
  const auto result = plan(program, plan_lists(program), {region("t", {{0, 2}, {2, 4}})}, 5);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_EQ(result->plans.size(), 1u);
  StaticTemplatePlan expected;
  expected.name = "t";
  expected.instance_steps = {{0, 2}, {2, 4}};
  expected.record_addresses = {8, 8};
  expected.record_secondary_addresses = {16, 16};
  expected.record_split = 2;
  expected.records = {{Word::Value{0x60000}, Word::Value{0x70000}, Word::Value{0x71000}},
                      {Word::Value{0x60040}, Word::Value{0x70100}, Word::Value{0x72000}}};
  // Groups of a 3-slot record split at 2: 0..2, 2..2, 2..2, 2..3. Patch set 1 stores
  // 4 words for slots 0 and 1 and 4 for slot 2.
  expected.patch_addresses = {{20, 20, 20, 20}, {20, 36, 36, 36}};
  expected.patches = {
      {}, {{0, Patch::Delta{0x40}}, {1, Patch::Delta{0x100}}, {2, Patch::Delta{0x1000}}}};
  expected.shared_address = 0;
  expected.steps = {
      StaticTemplateStep::Exchange{std::nullopt,
                                   std::nullopt,
                                   std::nullopt,
                                   {},
                                   TemplateValue::Record{0},
                                   TemplateValue::Constant{1}},
      StaticTemplateStep::Compute{
          "gemm", {TemplateValue::Record{1}, TemplateValue::Record{2}}, std::nullopt, std::nullopt},
  };
  EXPECT_EQ(result->plans[0], expected);
  EXPECT_EQ(result->cursor, 52u);
}

// Plan addresses 0x60000, 0x60040 and 0x90000 give a delta of 0x40 to instance 1 and a replaced
// word to instance 2. Cyclic planning appends a fourth set that writes 0x60000 back, so the table
// again holds instance 0's address after the last instance. Layout from 0x100: the one-word record
// ends at 0x104, and each non-empty set adds 0x10, giving 0x124, or 0x134 with the extra set.
TEST(StaticTemplatePlanning, CyclicPlansLeadBackToTheFirstRecord) {
  const auto program = program_of({exchange(0), exchange(1), exchange(2)});
  auto lists = plan_lists(program);
  lists.addresses = {0x60000, 0x60040, 0x90000};  // the last step is too far for a delta
  for (const bool cyclic : {false, true}) {
    SCOPED_TRACE(cyclic);
    const auto result =
        plan(program, lists, {region("t", {{0, 1}, {1, 2}, {2, 3}})}, 0x100, cyclic);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    const auto& p = result->plans[0];
    std::vector<StaticTemplatePatch> patches = {
        {}, {{0, Patch::Delta{0x40}}}, {{0, Patch::Word{Word::Value{0x90000}}}}};
    if (cyclic) patches.push_back({{0, Patch::Word{Word::Value{0x60000}}}});
    EXPECT_EQ(p.patches, patches);
    ASSERT_EQ(p.patch_addresses.size(), patches.size());
    // Width 1, split 1: the one slot falls in group 1 (a one-slot part has an empty first
    // half). A delta and a replaced word each take 4 storage words.
    std::vector<std::array<std::uint32_t, 4>> addresses = {
        {0x104, 0x104, 0x104, 0x104}, {0x104, 0x104, 0x114, 0x114}, {0x114, 0x114, 0x124, 0x124}};
    if (cyclic) addresses.push_back({0x124, 0x124, 0x134, 0x134});
    EXPECT_EQ(p.patch_addresses, addresses);
    EXPECT_EQ(result->cursor, cyclic ? 0x134u : 0x124u);
  }
}

// Region b starts where a ends, 0x14 (4 record bytes, 16 patch bytes), and ends 0x14 later at
// 0x28; its records take the third and fourth plan addresses, 0x60080 and 0x600c0.
TEST(StaticTemplatePlanning, SeveralRegionsShareTheCursor) {
  const auto program = program_of({exchange(0), exchange(1), exchange(2), exchange(3)});
  const auto result = plan(program, plan_lists(program),
                           {region("a", {{0, 1}, {1, 2}}), region("b", {{2, 3}, {3, 4}})}, 0);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_EQ(result->plans.size(), 2u);
  EXPECT_EQ(result->plans[0].name, "a");
  EXPECT_EQ(result->plans[1].name, "b");
  // a: record at 0 (1 word), empty secondary at 4, patch set 1 group 1 at 4 (4 words).
  EXPECT_EQ(result->plans[0].record_addresses, (std::vector<std::uint32_t>{0, 0}));
  EXPECT_EQ(result->plans[1].record_addresses, (std::vector<std::uint32_t>{0x14, 0x14}));
  EXPECT_EQ(result->plans[1].records,
            (std::vector<StaticTemplateRecord>{{Word::Value{0x60080}}, {Word::Value{0x600c0}}}));
  EXPECT_EQ(result->cursor, 0x28u);
}

// At 0xfffffffe the one-word record does not fit below 2^32; at 0xfffffff8 it ends at 0xfffffffc,
// but the 16-byte patch group of instance 1 does not fit.
TEST(StaticTemplatePlanning, LayoutOverflow) {
  const auto program = program_of({exchange(0), exchange(1)});
  struct Case {
    std::uint32_t cursor;
    std::string failure;
  };
  for (const auto& c : std::vector<Case>{
           {0xfffffffe, "static template record address overflow"},
           {0xfffffff8, "static template patch address overflow"},
       }) {
    SCOPED_TRACE(c.cursor);
    const auto result =
        plan(program, plan_lists(program), {region("t", {{0, 1}, {1, 2}})}, c.cursor);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.failure);
  }
}

}  // namespace
}  // namespace qel_runtime::static_codegen
