/*
 * Checks the host-phase and cycle-sample emitters word for word against fixed routine addresses. A
 * dense list of HostPhaseCall is cut into runs, and each run ends in a call to the repeat routine
 * (inactive calls) or the host-run routine (active calls). The sparse form of a list must emit
 * exactly what its dense form does. The failure cases pin the exact messages for missing routine
 * symbols, missing tables, bad indices and operands too wide to encode.
 */
#include "qel_runtime/static_codegen_host.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace qel_runtime::static_codegen;

// The routine addresses are multiples of four because the expected call words below encode target
// / 4.
constexpr std::uint32_t kHostRun = 0x4d100;
constexpr std::uint32_t kRepeat = 0x4d200;
constexpr std::uint32_t kSample = 0x4d300;
constexpr std::uint32_t kSampleNext = 0x4d400;

const RuntimeSymbols kSymbols{{std::string(kHostRunSymbol), kHostRun},
                              {std::string(kRepeatCallSymbol), kRepeat},
                              {std::string(kSampleCycleSymbol), kSample},
                              {std::string(kSampleCycleNextSymbol), kSampleNext}};

// Each expected call word ORs target / 4 into a fixed pattern; for example, call9(kRepeat) is
// 0x18900000 | 0x13480 = 0x18913480.
constexpr std::uint32_t call9(std::uint32_t target) { return 0x18900000 | target / 4; }
constexpr std::uint32_t call10(std::uint32_t target) { return 0x18a00000 | target / 4; }

// A nullopt table marks an active call that continues a run begun by an earlier call with a table.
HostPhaseCall active(std::uint32_t address, std::optional<std::uint32_t> table) {
  return {.address = address, .active = true, .run_table = table};
}
HostPhaseCall inactive(std::uint32_t address) {
  return {.address = address, .active = false, .run_table = std::nullopt};
}

TEST(EmitHostPhases, CutsTheListIntoRuns) {
  struct Case {
    const char* name;
    std::vector<HostPhaseCall> phases;
    std::vector<std::uint32_t> words;
  };
  // Inactive calls form one run that names only its first address, even when the addresses differ.
  // An active call joins a run only if it has the same address and no table of its own. The empty
  // list emits no words.
  const Case cases[] = {
      {"empty", {}, {}},
      {"inactive calls share the first plan",
       {inactive(0x58000), inactive(0x58040), inactive(0x58080)},
       {0x19200003, 0x19358000, call9(kRepeat)}},
      {"active calls split where the plan changes",
       {active(0x58000, 0x59000), active(0x58000, std::nullopt), active(0x58100, 0x59200)},
       {0x19200002, 0x19359000, 0x19458000, call9(kHostRun),  //
        0x19200001, 0x19359200, 0x19458100, call9(kHostRun)}},
      {"a call with its own table starts a run, even on the same plan",
       {active(0x58000, 0x59000), active(0x58000, 0x59100), active(0x58000, std::nullopt)},
       {0x19200001, 0x19359000, 0x19458000, call9(kHostRun),  //
        0x19200002, 0x19359100, 0x19458000, call9(kHostRun)}},
      {"inactive, active, inactive",
       {inactive(0x58000), active(0x58040, 0x59000), inactive(0x58080)},
       {0x19200001, 0x19358000, call9(kRepeat),               //
        0x19200001, 0x19359000, 0x19458040, call9(kHostRun),  //
        0x19200001, 0x19358080, call9(kRepeat)}},
      {"only the starting call needs a table",
       {active(0x58000, 0x59000), active(0x58000, std::nullopt)},
       {0x19200002, 0x19359000, 0x19458000, call9(kHostRun)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TileCode code;
    ASSERT_TRUE(emit_host_phases(code, kSymbols, c.phases).has_value());
    EXPECT_EQ(code.words(), c.words);
  }
}

TEST(EmitHostPhases, Failures) {
  struct Case {
    const char* name;
    RuntimeSymbols symbols;
    std::vector<HostPhaseCall> phases;
    std::string message;
  };
  // Even the empty list fails without the repeat symbol, so the lookup does not depend on there
  // being any phases. A 0x100000 address is too wide for setzi, and a 0x200000 routine is too wide
  // for call.
  const Case cases[] = {
      {"repeat routine needed for an empty list",
       {},
       {},
       "static runtime has no qel_stack_static_repeat_call symbol"},
      {"host-run routine needed for an active run",
       {{std::string(kRepeatCallSymbol), kRepeat}},
       {active(0x58000, 0x59000)},
       "static runtime has no qel_stack_static_host_run symbol"},
      {"active run without table",
       kSymbols,
       {inactive(0x58000), active(0x58040, std::nullopt)},
       "active host run has no descriptor table"},
      {"address beyond setzi",
       kSymbols,
       {inactive(0x100000)},
       "exchange schedule is not encodable: setzi operand"},
      {"routine beyond call",
       {{std::string(kRepeatCallSymbol), 0x200000}},
       {inactive(0x58000)},
       "exchange schedule is not encodable: call operand"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TileCode code;
    const auto result = emit_host_phases(code, c.symbols, c.phases);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
  }
}

// The sparse form of a dense list whose inactive calls all run `idle`, as packaging makes it.
std::vector<ActiveHostPhaseCall> active_calls(const std::vector<HostPhaseCall>& dense) {
  // Each active call keeps its position in the dense list as its index, and inactive calls are
  // dropped; the sparse form refills those gaps with the idle address.
  std::vector<ActiveHostPhaseCall> out;
  for (std::size_t i = 0; i < dense.size(); ++i) {
    if (dense[i].active) out.push_back({i, dense[i].address, dense[i].run_table});
  }
  return out;
}

TEST(EmitHostPhases, SparseListEmitsAsItsDenseForm) {
  constexpr std::uint32_t kIdle = 0x58000;
  const HostPhaseCall idle = inactive(kIdle);
  struct Case {
    const char* name;
    std::vector<HostPhaseCall> phases;
  };
  const Case cases[] = {
      {"empty", {}},
      {"idle only", {idle, idle, idle}},
      {"active first and last", {active(0x58040, 0x59000), idle, idle, active(0x58080, 0x59100)}},
      {"one run over like calls", {idle, active(0x58040, 0x59000), active(0x58040, std::nullopt)}},
      {"a table starts a run", {active(0x58040, 0x59000), active(0x58040, 0x59100), idle}},
      {"another plan starts a run", {active(0x58040, 0x59000), active(0x58080, 0x59100)}},
      {"a gap splits like calls", {active(0x58040, 0x59000), idle, active(0x58040, 0x59100), idle}},
  };
  // Each case is emitted both dense and as a sparse list of the same length with kIdle in the
  // gaps, and the words must match. For example, an idle gap still splits two otherwise alike
  // active calls.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TileCode dense;
    ASSERT_TRUE(emit_host_phases(dense, kSymbols, c.phases).has_value());
    const auto calls = active_calls(c.phases);
    TileCode sparse;
    ASSERT_TRUE(
        emit_host_phases(sparse, kSymbols, HostPhaseList::sparse(c.phases.size(), kIdle, calls))
            .has_value());
    EXPECT_EQ(sparse.words(), dense.words());
  }
}

TEST(EmitHostPhases, SparseListFailures) {
  struct Case {
    const char* name;
    std::size_t count;
    std::vector<ActiveHostPhaseCall> active;
    std::string message;
  };
  // Active indices must rise strictly and stay below the count: index 2 in a list of 2, a descent
  // and a repeat all fail with the same message. An active call that starts a run still needs its
  // table.
  const Case cases[] = {
      {"index beyond the list", 2, {{2, 0x58040, 0x59000}}, "host phase calls out of order"},
      {"indices descend",
       4,
       {{2, 0x58040, 0x59000}, {1, 0x58040, 0x59100}},
       "host phase calls out of order"},
      {"index repeated",
       4,
       {{1, 0x58040, 0x59000}, {1, 0x58080, 0x59100}},
       "host phase calls out of order"},
      {"active run without table",
       3,
       {{1, 0x58040, std::nullopt}},
       "active host run has no descriptor table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TileCode code;
    const auto result =
        emit_host_phases(code, kSymbols, HostPhaseList::sparse(c.count, 0x58000, c.active));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST(EmitCycleSamples, SampleSlotsAndNextSamples) {
  TileCode code;
  // A cycle sample is two words: one carrying the slot address, then a call to the sample-cycle
  // routine.
  ASSERT_TRUE(emit_cycle_sample(code, kSymbols, 0x60000).has_value());
  EXPECT_EQ(code.words(), (std::vector<std::uint32_t>{0x19260000, call10(kSample)}));

  // Absent or false needs no symbol and writes nothing; true writes one call.
  TileCode next;
  ASSERT_TRUE(emit_next_cycle_sample(next, {}, std::nullopt).has_value());
  ASSERT_TRUE(emit_next_cycle_sample(next, {}, false).has_value());
  EXPECT_TRUE(next.words().empty());
  ASSERT_TRUE(emit_next_cycle_sample(next, kSymbols, true).has_value());
  EXPECT_EQ(next.words(), (std::vector<std::uint32_t>{call10(kSampleNext)}));

  // next already holds one word here; only the error message is checked.
  const auto missing = emit_next_cycle_sample(next, {}, true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "static runtime has no qel_stack_static_sample_cycle_next symbol");
  const auto missing_slot = emit_cycle_sample(next, {}, 0x60000);
  ASSERT_FALSE(missing_slot.has_value());
  EXPECT_EQ(missing_slot.error().message(),
            "static runtime has no qel_stack_static_sample_cycle symbol");
  // The slot's setzi comes before the lookup, so its operand error wins.
  const auto wide_slot = emit_cycle_sample(next, {}, 0x100000);
  ASSERT_FALSE(wide_slot.has_value());
  EXPECT_EQ(wide_slot.error().message(), "exchange schedule is not encodable: setzi operand");
}

}  // namespace
