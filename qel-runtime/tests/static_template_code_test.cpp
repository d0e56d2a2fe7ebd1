/*
 * Checks the static-template code generator word by word. It covers call sites that store record
 * pointers and patch records between instances, the shared exchange routine, loads of template
 * values into registers, and template bodies with their prologue, steps and epilogue. It also
 * covers whole-program emission with templates, runs and profiling. Expected words come from small
 * encoders written from the field layouts, so the generator's own encoders are checked against an
 * independent layout. Refusals compare the exact message, and several cases pin which of two
 * faults is reported first. The second namespace block plans templates over a six-step lowered
 * program and feeds the plans to the full emitter.
 */
#include "static_template_code.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qel_exchange/error.hpp"
#include "qel_runtime/static_codegen.hpp"
#include "qel_support/bytes.hpp"
#include "static_codegen_fixture.hpp"

namespace qel_runtime::static_codegen {
namespace {

using Word = StaticTemplateRecordWord;
using Patch = StaticTemplatePatchValue;
using Words = std::vector<std::uint32_t>;

// Instruction words written out from their field layouts, independently of the encoders.
constexpr std::uint32_t setzi(std::uint32_t r, std::uint32_t value) {
  // The register field starts at bit 20 and the value is ORed in unmasked, so a value above
  // 0xfffff would spill into the register field; the value tests show 0xfffff is the largest
  // constant the generator accepts. Example: setzi(4, 0x60000) is 0x19460000.
  return 0x19000000 | r << 20 | value;
}
constexpr std::uint32_t ld32(std::uint32_t d, std::uint32_t base, std::uint32_t offset) {
  // Base register at bit 20, destination at bit 16, then the fixed 0xf000 bits and the offset in
  // the low 12 bits (an offset of 4096 is refused below). Example: ld32(1, 11, 1) is 0x01b1f001.
  return 0x01000000 | base << 20 | d << 16 | 0xf000 | offset;
}
constexpr std::uint32_t st32(std::uint32_t s, std::uint32_t base, std::uint32_t offset) {
  // Same layout as ld32, with the stored register in the bit-16 field; st32(4, 11, 0) is
  // 0x4fb4f000, the sixth word of the one-instance call site.
  return 0x4f000000 | base << 20 | s << 16 | 0xf000 | offset;
}
constexpr std::uint32_t add(std::uint32_t d, std::uint32_t s, std::int32_t immediate) {
  // Source at bit 20, destination at bit 16, and the immediate kept to its low 16 bits as two's
  // complement: add(11, 11, -16) is 0x22bbfff0 and add(11, 11, 16) is 0x22bb0010.
  return 0x22000000 | s << 20 | d << 16 | (static_cast<std::uint32_t>(immediate) & 0xffff);
}
constexpr std::uint32_t call(std::uint32_t target, std::uint32_t link) {
  // The target is a byte address stored shifted right by 2, and the link register goes at bit 20;
  // call(0, 9), 0x18900000, is the placeholder a call site leaves for its body.
  return 0x18000000 | link << 20 | target >> 2;
}
constexpr std::uint32_t brz(std::uint32_t r, std::uint32_t target) {
  // Same target encoding as call, with the tested register at bit 20.
  return 0x13000000 | r << 20 | target >> 2;
}
// Register-indirect jump; br(8) is 0x43800000 and br(9) is 0x43900000, the two closing words of
// the exchange routine.
constexpr std::uint32_t br(std::uint32_t r) { return 0x43000000 | r << 20; }

// The message of an operand that the encoder refuses.
std::string encoding(const char* text) {
  // Builds the expected text through the same schedule-error constructor, so whole messages are
  // compared without spelling out their prefix.
  return qel_exchange::ExchangeError::schedule(text).message();
}

// Load address of the emitted code; branch targets inside a routine or body are checked as kBase
// plus 4 times the word index.
constexpr std::uint32_t kBase = 0x80000;
constexpr std::uint32_t kPatchRoutine = 0x4e100;
constexpr std::uint32_t kSampleNext = 0x4e200;
constexpr std::uint32_t kGemm = 0x4e300;
// Passed only to the body emitter, whose exchange steps call it with link register 9.
constexpr std::uint32_t kExchangeRoutine = 0x81000;

// Tests that pass {} in place of this table exercise the missing-symbol refusals.
const RuntimeSymbols kSymbols = {{"qel_stack_static_template_patch", kPatchRoutine},
                                 {"qel_stack_static_sample_cycle_next", kSampleNext},
                                 {"qel_stack_gemm", kGemm}};

// A plan with `instances` records of `width` value words and empty patch lists.
StaticTemplatePlan plan_of(std::size_t instances, std::size_t width, std::uint16_t split) {
  // Every record shares the primary address 0x60000 and the secondary 0x60100, and all patch-group
  // addresses are 0, so only tests that overwrite them see distinct values.
  StaticTemplatePlan plan;
  plan.name = "t";
  for (std::size_t i = 0; i < instances; ++i) {
    // Instance i covers the half-open step range [i, i + 1).
    plan.instance_steps.push_back({i, i + 1});
    plan.records.emplace_back(width, Word(Word::Value{0}));
  }
  plan.record_addresses.assign(instances, 0x60000);
  plan.record_secondary_addresses.assign(instances, 0x60100);
  plan.record_split = split;
  // One empty patch list per instance, so no patch routine call is emitted and its symbol is not
  // required.
  plan.patches.assign(instances, {});
  plan.patch_addresses.assign(instances, {0, 0, 0, 0});
  plan.shared_address = 0x61000;
  return plan;
}

Words words_of(const TileCode& code) { return code.words(); }

TEST(StaticTemplateCallSite, OneInstanceWithoutChanges) {
  TileCode code;
  std::vector<TemplateBodyCall> calls;
  const auto plan = plan_of(1, 3, 2);
  ASSERT_TRUE(emit_static_template_call_site(code, plan, 4, kSymbols, calls).has_value());
  // Traced for width 3 split at 2: r11 moves down 16, r4 and r5 get the two record addresses, r6
  // the split 2 and r7 the remaining width 1. The four are stored at r11 offsets 0 to 3, then come
  // the placeholder call and the stack restore.
  const Words expected = {0x22bbfff0, 0x19460000, 0x19560100, 0x19600002, 0x19700001, 0x4fb4f000,
                          0x4fb5f001, 0x4fb6f002, 0x4fb7f003, 0x18900000, 0x22bb0010};
  EXPECT_EQ(words_of(code), expected);
  // The entry pairs the placeholder's word index 9 with the 4 passed to the emitter.
  EXPECT_EQ(calls, (std::vector<TemplateBodyCall>{{9, 4}}));
}

TEST(StaticTemplateCallSite, PatchGroupsPerInstanceAndTheCyclicReturn) {
  // 100 slots split at 50: groups 0..32, 32..50, 50..82, 82..100. Patch list 1 changes
  // groups 0, 1 and 3; list 2 only group 2; the cyclic list 3 group 0. Without list 3 the
  // call site ends after the last instance, although list 2 changes something too.
  for (const bool cyclic : {true, false}) {
    SCOPED_TRACE(cyclic ? "cyclic" : "not cyclic");
    auto plan = plan_of(3, 100, 50);
    plan.patches = {{},
                    {{1, Patch::Delta{1}}, {40, Patch::Delta{1}}, {90, Patch::Delta{1}}},
                    {{60, Patch::Delta{1}}},
                    {{0, Patch::Delta{-1}}}};
    plan.patch_addresses = {{0x70000, 0x70000, 0x70000, 0x70000},
                            {0x70000, 0x70010, 0x70020, 0x70020},
                            {0x70030, 0x70030, 0x70030, 0x70040},
                            {0x70040, 0x70050, 0x70050, 0x70050}};
    if (!cyclic) {
      plan.patches.pop_back();
      plan.patch_addresses.pop_back();
    }
    TileCode code;
    std::vector<TemplateBodyCall> calls;
    ASSERT_TRUE(emit_static_template_call_site(code, plan, 0, kSymbols, calls).has_value());
    // A changed group costs three words: the half (0 before the split, 1 after it) into r7, that
    // group's patch address into r3, then the patch routine with link 9.
    const auto group = [](std::uint32_t half, std::uint32_t address) {
      return Words{setzi(7, half), setzi(3, address), call(kPatchRoutine, 9)};
    };
    // Registers 6 and 7 both hold 50 here: the split, and the 100 − 50 slots after it.
    Words expected = {add(11, 11, -16), setzi(4, 0x60000), setzi(5, 0x60100), setzi(6, 50),
                      setzi(7, 50),     st32(4, 11, 0),    st32(5, 11, 1),    st32(6, 11, 2),
                      st32(7, 11, 3),   call(0, 9)};
    // List 1 touches slot 1 (group 0), slot 40 (group 1) and slot 90 (group 3); each address is
    // taken from that list's own row of patch_addresses, and the untouched group 2 emits nothing.
    for (const auto& w : {group(0, 0x70000), group(0, 0x70010), group(1, 0x70020)}) {
      expected.insert(expected.end(), w.begin(), w.end());
    }
    expected.push_back(call(0, 9));
    for (const auto& w : {group(1, 0x70030)}) expected.insert(expected.end(), w.begin(), w.end());
    expected.push_back(call(0, 9));
    if (cyclic) {
      for (const auto& w : {group(0, 0x70040)}) expected.insert(expected.end(), w.begin(), w.end());
    }
    expected.push_back(add(11, 11, 16));
    EXPECT_EQ(words_of(code), expected);
    // Ten prologue words put the first call at 9, three groups of three words put the second at
    // 19, and one more group puts the third at 23.
    EXPECT_EQ(calls, (std::vector<TemplateBodyCall>{{9, 0}, {19, 0}, {23, 0}}));
  }
}

TEST(StaticTemplateCallSite, Failures) {
  struct Case {
    const char* what;
    StaticTemplatePlan plan;
    RuntimeSymbols symbols;
    std::string failure;
  };
  // Two one-slot instances with a change before the second instance, so the patch routine is
  // needed.
  auto patched = plan_of(2, 1, 1);
  patched.patches[1] = {{0, Patch::Delta{1}}};
  auto wide_address = plan_of(2, 1, 1);
  // 0x100000 is one past setzi's 20-bit value range.
  wide_address.record_addresses = {0x100000, 0x100000};
  auto short_patches = plan_of(2, 1, 1);
  short_patches.patches.pop_back();
  auto bad_split = plan_of(2, 1, 1);
  // A split of 2 exceeds the one-slot record.
  bad_split.record_split = 2;
  // Slot 0 of a one-slot record split at 1 lies in group 1.
  auto far_group = patched;
  far_group.patch_addresses[1][1] = 0x100000;
  // The far_group case passes no symbols, yet expects the setzi message, so the group address is
  // encoded before the patch routine is looked up.
  const std::vector<Case> cases = {
      {"no patch routine",
       patched,
       {},
       "static runtime has no qel_stack_static_template_patch symbol"},
      {"record address beyond setzi", wide_address, kSymbols, encoding("setzi operand")},
      {"group address beyond setzi before a missing patch routine",
       far_group,
       {},
       encoding("setzi operand")},
      {"fewer patch lists than records", short_patches, kSymbols,
       "template t has records, addresses and patches that do not match"},
      {"split beyond the record", bad_split, kSymbols,
       "template t splits its record beyond its length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TileCode code;
    std::vector<TemplateBodyCall> calls;
    const auto result = emit_static_template_call_site(code, c.plan, 0, c.symbols, calls);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.failure);
  }
  // Without changes the patch routine is not needed.
  TileCode code;
  std::vector<TemplateBodyCall> calls;
  EXPECT_TRUE(emit_static_template_call_site(code, plan_of(2, 1, 1), 0, {}, calls).has_value());
}

TEST(StaticTemplateExchange, SixWordsWhoseBranchSkipsTheBarrier) {
  TileCode code;
  code.instruction(0);  // the routine need not start the program
  ASSERT_TRUE(emit_static_template_exchange(code, 0x4e000, kBase).has_value());
  // After the leading 0 the routine begins at kBase + 4. The brz targets word 4, skipping the
  // barrier call with link 7. The setzi puts the address of the final br(9) in r10, br(8) jumps
  // through r8, and br(9) returns through the link.
  const Words expected = {
      0,          0x41800003, brz(0, kBase + 4 * 4), call(0x4e000, 7), setzi(10, kBase + 4 * 6),
      0x43800000, 0x43900000};
  EXPECT_EQ(words_of(code), expected);

  TileCode far;
  // At base 0x1ffff0 the address loaded into r10, base + 20 = 0x200004, is past setzi's range, so
  // the routine is refused.
  const auto failure = emit_static_template_exchange(far, 0x4e000, 0x1ffff0);
  ASSERT_FALSE(failure.has_value());
  EXPECT_EQ(failure.error().message(), encoding("setzi operand"));
}

TEST(StaticTemplateValue, Loads) {
  struct Case {
    const char* what;
    TemplateValue value;
    std::uint8_t reg;
    Words expected;
    std::string failure;
  };
  // Record slots first load their half's pointer from r11 offset 0 or 1 into r1, then read the
  // slot. Large offsets are added in steps of at most 32767 or −32768: 70000 = 32767 + 32767 +
  // 4466, and −40000 = −32768 − 7232.
  const std::vector<Case> cases = {
      {"constant", TemplateValue::Constant{0xfffff}, 5, {setzi(5, 0xfffff)}, ""},
      {"primary slot", TemplateValue::Record{2}, 4, {ld32(1, 11, 0), ld32(4, 1, 2)}, ""},
      {"secondary slot", TemplateValue::Record{40}, 4, {ld32(1, 11, 1), ld32(4, 1, 8)}, ""},
      {"first secondary slot", TemplateValue::Record{32}, 8, {ld32(1, 11, 1), ld32(8, 1, 0)}, ""},
      {"offset in three adds",
       TemplateValue::RecordOffset{3, 70000},
       6,
       {ld32(1, 11, 0), ld32(6, 1, 3), add(6, 6, 32767), add(6, 6, 32767), add(6, 6, 4466)},
       ""},
      {"negative offset in two adds",
       TemplateValue::RecordOffset{33, -40000},
       0,
       {ld32(1, 11, 1), ld32(0, 1, 1), add(0, 0, -32768), add(0, 0, -7232)},
       ""},
      {"shared word", TemplateValue::Shared{7}, 3, {setzi(1, 0x61000), ld32(3, 1, 7)}, ""},
      {"constant beyond setzi",
       TemplateValue::Constant{0x100000},
       5,
       {},
       encoding("setzi operand")},
      {"slot beyond ld32",
       TemplateValue::Record{32 + 4096},
       5,
       {ld32(1, 11, 1)},
       encoding("ld32 operand")},
      {"register beyond m15",
       TemplateValue::Record{0},
       16,
       {ld32(1, 11, 0)},
       encoding("ld32 operand")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TileCode code;
    // 0x61000 is the shared table address and 32 the record split, so slots from 32 up are read
    // through the secondary pointer at offset slot − 32.
    const auto result = emit_template_value(code, c.value, c.reg, 0x61000, 32);
    if (c.failure.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.failure);
    }
    // Words emitted before a refusal stay in the code, as the pointer load in the last two cases
    // shows.
    EXPECT_EQ(words_of(code), c.expected);
  }
}

// A body's words after the prologue (6 words with the parent-frame loads) and before the
// epilogue (3 words).
Words body_steps(const StaticTemplatePlan& plan, const std::vector<bool>* profile = nullptr) {
  // The body is placed at kBase in its parent-frame variant, so step branch targets are kBase + 4
  // × (6 + step word index).
  TileCode code;
  const auto result =
      emit_static_template_body(code, plan, kSymbols, kExchangeRoutine, kBase, true, profile);
  EXPECT_TRUE(result.has_value()) << result.error().message();
  const Words& all = code.words();
  // Keeps the slice below from running past the ends when emission stops early.
  if (all.size() < 9) return {};
  return Words(all.begin() + 6, all.end() - 3);
}

TEST(StaticTemplateBody, PrologueAndEpilogue) {
  auto plan = plan_of(2, 0, 0);
  plan.steps = {StaticTemplateStep::Idle{}};
  for (const bool parent : {true, false}) {
    SCOPED_TRACE(parent);
    TileCode code;
    ASSERT_TRUE(
        emit_static_template_body(code, plan, kSymbols, kExchangeRoutine, kBase, parent, nullptr)
            .has_value());
    // After r11 moves down 16, the parent variant loads r2 and r3 from offsets 4 and 5, four words
    // past the offsets 0 and 1 where the call site stored its record pointers. r2, r3 and the link
    // r9 are then saved at offsets 0 to 2, and the epilogue reloads r9, restores r11 and returns
    // with br(9).
    Words expected = {0x22bbfff0};
    if (parent) expected.insert(expected.end(), {0x01b2f004, 0x01b3f005});
    expected.insert(expected.end(),
                    {0x4fb2f000, 0x4fb3f001, 0x4fb9f002, 0x01b9f002, 0x22bb0010, 0x43900000});
    EXPECT_EQ(words_of(code), expected);
  }
}

TEST(StaticTemplateBody, Steps) {
  using Exchange = StaticTemplateStep::Exchange;
  using Compute = StaticTemplateStep::Compute;
  // A conditional compute loads its condition into r0 first, and its brz lands on the word after
  // the step, so a zero skips the kernel. A sender patch value is loaded into r3, and its brz
  // skips the store into the plan.
  struct Case {
    const char* what;
    StaticTemplateStep step;
    Words expected;
  };
  // Step words start at kBase + 4 × 6, after the prologue; the record splits at slot 32.
  const std::vector<Case> cases = {
      {"exchange: constant plan, active",
       Exchange{std::nullopt,
                std::nullopt,
                std::nullopt,
                {},
                TemplateValue::Constant{0x58000},
                TemplateValue::Constant{1}},
       {setzi(8, 0x58000), setzi(0, 1), call(kExchangeRoutine, 9)}},
      {"exchange: plan words written into the plan first",
       Exchange{std::nullopt,
                std::nullopt,
                std::nullopt,
                {{2, TemplateValue::Record{0}}, {5, TemplateValue::Constant{9}}},
                TemplateValue::Constant{0x58000},
                TemplateValue::Record{1}},
       {setzi(8, 0x58000), ld32(1, 11, 0), ld32(3, 1, 0), st32(3, 8, 2), setzi(3, 9), st32(3, 8, 5),
        setzi(8, 0x58000), ld32(1, 11, 0), ld32(0, 1, 1), call(kExchangeRoutine, 9)}},
      // The brz skips the store when the instance's instruction is 0.
      {"exchange: sender patch at a fixed word",
       Exchange{std::uint16_t{2},
                std::nullopt,
                TemplateValue::Record{0},
                {},
                TemplateValue::Constant{0x58000},
                TemplateValue::Constant{1}},
       {ld32(1, 11, 0), ld32(3, 1, 0), brz(3, kBase + 4 * (6 + 5)), setzi(8, 0x58000),
        st32(3, 8, 2), setzi(8, 0x58000), setzi(0, 1), call(kExchangeRoutine, 9)}},
      {"exchange: sender patch at a varying word",
       Exchange{std::uint16_t{2},
                TemplateValue::Record{1},
                TemplateValue::Record{0},
                {},
                TemplateValue::Constant{0x58000},
                TemplateValue::Constant{0}},
       {ld32(1, 11, 0), ld32(3, 1, 0), brz(3, kBase + 4 * (6 + 6)), ld32(1, 11, 0), ld32(8, 1, 1),
        st32(3, 8, 0), setzi(8, 0x58000), setzi(0, 0), call(kExchangeRoutine, 9)}},
      {"compute: fixed kernel, record operands in both halves",
       Compute{"gemm", {TemplateValue::Record{2}, TemplateValue::Record{40}}, {}, {}},
       {ld32(1, 11, 0), ld32(2, 1, 2), ld32(1, 11, 1), ld32(3, 1, 8), call(kGemm, 10)}},
      {"compute: conditional",
       Compute{"gemm",
               {TemplateValue::Constant{1}, TemplateValue::Constant{2}},
               {},
               TemplateValue::Record{0}},
       {ld32(1, 11, 0), ld32(0, 1, 0), setzi(2, 1), setzi(3, 2), brz(0, kBase + 4 * (6 + 6)),
        call(kGemm, 10)}},
      {"compute: conditional kernel from the record",
       Compute{"gemm",
               {TemplateValue::Constant{1}, TemplateValue::Constant{2}},
               TemplateValue::Record{1},
               TemplateValue::Record{0}},
       {ld32(1, 11, 0), ld32(0, 1, 0), ld32(1, 11, 0), ld32(8, 1, 1), setzi(2, 1), setzi(3, 2),
        brz(0, kBase + 4 * (6 + 9)), setzi(10, kBase + 4 * (6 + 9)), 0x43800000}},
      {"compute: eight operands with a fixed kernel",
       Compute{"gemm",
               {TemplateValue::Constant{0}, TemplateValue::Constant{1}, TemplateValue::Constant{2},
                TemplateValue::Constant{3}, TemplateValue::Constant{4}, TemplateValue::Constant{5},
                TemplateValue::Constant{6}, TemplateValue::Constant{7}},
               {},
               {}},
       {setzi(2, 0), setzi(3, 1), setzi(4, 2), setzi(5, 3), setzi(6, 4), setzi(7, 5), setzi(8, 6),
        setzi(9, 7), call(kGemm, 10)}},
  };
  // Exchange steps put the plan address in r8 and the active flag in r0, then call the exchange
  // routine with link 9; plan words are written through r3 first and r8 is reloaded afterwards.
  // Compute steps fill operands from r2 upward and call the kernel with link 10. A kernel taken
  // from the record is loaded into r8, r10 gets the word after the step, and br(8) jumps.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Width 42 split at 32, so Record{40} is read from the secondary half at offset 8.
    auto plan = plan_of(2, 42, 32);
    plan.steps = {c.step};
    EXPECT_EQ(body_steps(plan), c.expected);
  }
}

TEST(StaticTemplateBody, Samples) {
  // Three idle steps emit nothing, so any word between prologue and epilogue comes from a sample.
  auto plan = plan_of(2, 1, 1);
  plan.steps = {StaticTemplateStep::Idle{}, StaticTemplateStep::Idle{}, StaticTemplateStep::Idle{}};
  EXPECT_EQ(body_steps(plan), Words{});
  const std::vector<bool> after_step = {false, true};  // no entry for step 2
  // Only step 1 is flagged, so a single sample call with link 10 follows it.
  EXPECT_EQ(body_steps(plan, &after_step), Words{call(kSampleNext, 10)});
}

TEST(StaticTemplateBody, Failures) {
  using Compute = StaticTemplateStep::Compute;
  struct Case {
    const char* what;
    StaticTemplateStep step;
    std::string failure;
  };
  // With the kernel held in r8, only r2 to r7 remain for operands, six registers.
  std::vector<TemplateValue> seven(7, TemplateValue::Constant{0});
  const std::vector<Case> cases = {
      {"missing kernel", Compute{"gelu", {TemplateValue::Constant{0}}, {}, {}},
       "static runtime has no qel_stack_gelu symbol"},
      {"seven operands beside a kernel from the record",
       Compute{"gemm", seven, TemplateValue::Record{0}, {}},
       "template t step 0 takes its kernel from the record and passes 7 operands; at most 6 fit "
       "beside it"},
      {"operand beyond m15",
       Compute{"gemm", std::vector<TemplateValue>(15, TemplateValue::Constant{0}), {}, {}},
       encoding("setzi operand")},
      {"plan word beyond st32",
       StaticTemplateStep::Exchange{std::nullopt,
                                    std::nullopt,
                                    std::nullopt,
                                    {{4096, TemplateValue::Constant{0}}},
                                    TemplateValue::Constant{0x58000},
                                    TemplateValue::Constant{1}},
       encoding("st32 operand")},
      {"sender patch without its word offset",
       StaticTemplateStep::Exchange{std::nullopt,
                                    std::nullopt,
                                    TemplateValue::Constant{1},
                                    {},
                                    TemplateValue::Constant{0x58000},
                                    TemplateValue::Constant{1}},
       "template t patches a sender without its word offset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has two one-slot instances split at 1, so only the step differs.
    auto plan = plan_of(2, 1, 1);
    plan.steps = {c.step};
    TileCode code;
    const auto result =
        emit_static_template_body(code, plan, kSymbols, kExchangeRoutine, kBase, true, nullptr);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.failure);
  }
}

}  // namespace
}  // namespace qel_runtime::static_codegen

namespace qel_runtime::static_codegen {
namespace {

using qel_compiler::LoweredTileProgram;

// The tests look for setzi and call words aimed at these addresses in the emitted image.
const RuntimeSymbols kProgramSymbols = {{"qel_stack_static_worker_barrier", 0x4e000},
                                        {"qel_stack_static_complete", 0x4e010},
                                        {"qel_stack_static_repeat_call", 0x4e020},
                                        {"qel_stack_static_template_patch", 0x4e030},
                                        {"qel_stack_static_exchange_compute_run", 0x4e040},
                                        {"qel_stack_static_sample_cycle", 0x4e050},
                                        {"qel_stack_static_sample_cycle_next", 0x4e060},
                                        {"qel_stack_gemm", 0x4e100}};

// Exchange, kernel call; twice as a template of two instances, then once more on its own.
struct TemplatedProgram {
  // Six lowered steps on tile 2, alternating exchange and compute.
  LoweredTileProgram program;
  // One exchange plan address per exchange step: 0x58000, 0x58040 and 0x58080.
  std::vector<std::uint32_t> plans;
  // Output of plan_static_templates; stays empty if planning fails.
  std::vector<StaticTemplatePlan> templates;
};

TemplatedProgram templated_program(bool cyclic = false) {
  TemplatedProgram t;
  t.program.tile = 2;
  for (std::uint32_t i = 0; i < 3; ++i) {
    t.program.steps.push_back(codegen_fixture::exchange(true, 2 * i));
    t.program.steps.push_back(
        codegen_fixture::compute("gemm", 0x60000 + 0x100 * i, {0x61000, 0x62000}, {}, 2 * i + 1));
    t.plans.push_back(0x58000 + 0x40 * i);
  }
  std::vector<std::vector<std::uint32_t>> rows;
  for (const auto& step : t.program.steps) {
    // The row of each exchange step, in step order.
    if (const auto* e = step.exchange()) rows.push_back(*e->row);
  }
  // No plan patch for any of the three exchanges.
  const std::vector<std::optional<StaticPlanPatch>> patches(3);
  // One region named "pair" whose two instances cover steps [0, 2) and [2, 4); steps 4 and 5 stay
  // outside the template.
  const std::vector<StaticTemplateRegion> regions = {{"pair", {{0, 2}, {2, 4}}}};
  // cyclic selects whether the plans carry the extra patch list that leads the record back to the
  // first instance, which several invocations require.
  auto planned = plan_static_templates(t.program, t.plans, rows, patches, regions, 0x70000, cyclic);
  EXPECT_TRUE(planned.has_value());
  if (planned) t.templates = planned->plans;
  return t;
}

// Defaults give no runs, no profiling, an empty HostCode and one invocation, with the code placed
// at kBase.
Result<std::vector<std::uint8_t>> emit_templated(const TemplatedProgram& t,
                                                 std::span<const ExchangeComputeRun> runs = {},
                                                 const ProfileCode* profile = nullptr,
                                                 std::uint32_t invocations = 1) {
  return emit(t.program, kProgramSymbols, t.plans, runs, t.templates, HostCode{}, profile, kBase,
              invocations);
}

Words words_from_bytes(const std::vector<std::uint8_t>& bytes) {
  return qel_support::le_words(bytes);
}

TEST(StaticTemplateEmit, RoutineAndBodiesFollowTheMainProgram) {
  const auto t = templated_program();
  const auto bytes = emit_templated(t);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  const Words words = words_from_bytes(*bytes);

  // The main program ends with the jump to the completion routine; the template exchange
  // routine follows it, then the body, which both placeholder calls now reach.
  const auto complete = std::find(words.begin(), words.end(), setzi(0, 0x4e010));
  ASSERT_NE(complete, words.end());
  ASSERT_EQ(*(complete + 1), br(0));
  // The routine starts two words after the setzi of the completion address, just past its br(0).
  const auto routine_index = static_cast<std::uint32_t>(complete - words.begin()) + 2;
  const std::uint32_t routine = kBase + 4 * routine_index;
  const Words routine_words(complete + 2, complete + 8);
  EXPECT_EQ(routine_words, (Words{0x41800003, brz(0, routine + 12), call(0x4e000, 7),
                                  setzi(10, routine + 20), br(8), br(9)}));
  // The body follows the six routine words, hence routine + 24, and opens with the prologue's
  // stack move.
  const std::uint32_t body = routine + 24;
  EXPECT_EQ(words[routine_index + 6], 0x22bbfff0u);
  // Both instances' call sites now target the body, and no call(0, 9) placeholder is left.
  EXPECT_EQ(std::count(words.begin(), words.end(), call(body, 9)), 2);
  EXPECT_EQ(std::count(words.begin(), words.end(), call(0, 9)), 0);
  // The third pair, emitted one by one, calls its own plan.
  EXPECT_EQ(std::count(words.begin(), words.end(), call(0x58080, 10)), 1);
  // The body's epilogue closes the image.
  EXPECT_EQ(words.back(), br(9));
}

TEST(StaticTemplateEmit, Refusals) {
  const auto t = templated_program();
  const std::size_t steps = t.program.steps.size();
  // One flag per program step, set at the listed indices.
  const auto flags = [&](std::initializer_list<std::size_t> set) {
    std::vector<bool> out(steps, false);
    for (const std::size_t i : set) out[i] = true;
    return out;
  };
  struct Case {
    const char* what;
    TemplatedProgram program;
    std::optional<ProfileCode> profile;
    std::vector<ExchangeComputeRun> runs;
    std::string failure;
  };
  // Each variant breaks one property: a second record table, an instance past the six steps,
  // instances starting at step 2, an extra body step, and a three-step second instance.
  auto two_tables = t;
  two_tables.templates[0].record_addresses[1] += 0x100;
  auto outside = t;
  outside.templates[0].instance_steps[1] = {2, 7};
  auto late = t;
  late.templates[0].instance_steps = {{2, 4}, {4, 6}};
  auto uneven = t;
  uneven.templates[0].steps.emplace_back(StaticTemplateStep::Idle{});
  auto longer = t;
  longer.templates[0].instance_steps = {{0, 2}, {2, 5}};
  // In each ProfileCode the first flag vector marks sync samples and the second samples after
  // steps.
  const std::vector<Case> cases = {
      {"sync sample inside the first instance",
       t,
       ProfileCode{0x5c000, flags({0}), flags({}), std::nullopt},
       {},
       "static templates cannot profile exchange sync boundaries"},
      {"sync sample inside a later instance",
       t,
       ProfileCode{0x5c000, flags({2}), flags({}), std::nullopt},
       {},
       "static template instances have different profile boundaries"},
      {"step samples differ",
       t,
       ProfileCode{0x5c000, flags({}), flags({1}), std::nullopt},
       {},
       "static template instances have different profile boundaries"},
      // The body would take three samples per instance where the steps take two.
      {"body steps do not match the instance steps",
       uneven,
       ProfileCode{0x5c000, flags({}), flags({1, 3}), std::nullopt},
       {},
       "static template pair body steps do not match its instance steps for profiling"},
      // A longer instance has other boundaries, even where none of its flags is set.
      {"instances of different lengths",
       longer,
       ProfileCode{0x5c000, flags({}), flags({}), std::nullopt},
       {},
       "static template instances have different profile boundaries"},
      {"different lengths are reported before a body-step mismatch",
       longer,
       ProfileCode{0x5c000, flags({}), flags({1, 3}), std::nullopt},
       {},
       "static template instances have different profile boundaries"},
      // The refusals that protect emission come after the profile boundaries.
      {"a sync sample before the record tables",
       two_tables,
       ProfileCode{0x5c000, flags({0}), flags({}), std::nullopt},
       {},
       "static templates cannot profile exchange sync boundaries"},
      {"instances with their own record tables",
       two_tables,
       std::nullopt,
       {},
       "static template pair instances do not share one record table"},
      {"instances outside the program",
       outside,
       std::nullopt,
       {},
       "static template pair instances lie outside the tile program"},
      // A run that starts before the template swallows its first instance.
      {"template passed over by a compact run",
       late,
       std::nullopt,
       {ExchangeComputeRun{0, 3, 0x5f000, {0x58001, 0x58041, 0x58081}}},
       "static template pair starting at step 2 is never called"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A profile is passed only when the case has one.
    const auto result = emit_templated(c.program, c.runs, c.profile ? &*c.profile : nullptr);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.failure);
  }
  // Samples after steps are fine when each body step stands for one step of every instance.
  const ProfileCode after_steps{0x5c000, flags({}), flags({0, 1, 2, 3, 4}), std::nullopt};
  EXPECT_TRUE(emit_templated(t, {}, &after_steps).has_value());
}

TEST(StaticTemplateEmit, ATemplateWinsOverARunAtTheSameStep) {
  // The run is then passed over: its routine is never called and the third pair is emitted
  // on its own.
  const auto t = templated_program();
  // A two-step run from step 0, starting where the template's first instance starts.
  const ExchangeComputeRun run{0, 2, 0x5f000, {0x58001, 0x58041}};
  const auto bytes = emit_templated(t, std::span(&run, 1));
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  const Words words = words_from_bytes(*bytes);
  EXPECT_EQ(std::count(words.begin(), words.end(), call(0x4e040, 9)), 0);
  EXPECT_EQ(std::count(words.begin(), words.end(), call(0x58080, 10)), 1);
  EXPECT_EQ(words.front(), 0x43f080a7u);  // control-register setup, then the call site
  // The call site's stack move follows the setup words at index 4.
  EXPECT_EQ(words[4], add(11, 11, -16));
}

TEST(StaticTemplateEmit, TemplatesConsumeThePlanAddressesOfTheirSteps) {
  auto t = templated_program();
  // The template covers the last exchange: a short list is unused, not missing.
  t.program.steps.erase(t.program.steps.begin() + 4, t.program.steps.end());
  // Steps 0 to 3 hold two exchanges, both inside the template; one address is refused, two are
  // accepted.
  t.plans = {0x58000};
  const auto short_list = emit_templated(t);
  ASSERT_FALSE(short_list.has_value());
  EXPECT_EQ(short_list.error().message(), "unused exchange plan address");
  t.plans = {0x58000, 0x58040};
  EXPECT_TRUE(emit_templated(t).has_value());
}

TEST(StaticTemplateEmit, SeveralInvocationsNeedRecordsLedBackToTheFirstInstance) {
  // Without the cyclic patch list the second invocation's first instance would run on the
  // last instance's record.
  const auto once = emit_templated(templated_program(false), {}, nullptr, 2);
  ASSERT_FALSE(once.has_value());
  EXPECT_EQ(once.error().message(),
            "static template pair does not lead its record back to the first instance");
  EXPECT_TRUE(emit_templated(templated_program(false), {}, nullptr, 1).has_value());
  EXPECT_TRUE(emit_templated(templated_program(true), {}, nullptr, 2).has_value());
}

}  // namespace
}  // namespace qel_runtime::static_codegen
