/*
 * Tests compact exchange/compute runs. plan_exchange_compute_runs finds maximal stretches of
 * exchange-then-compute pairs whose commands share a call ABI, and lays one table of plan entries
 * per run after a cursor. same_compute_abi decides which commands count as alike. step_code_size
 * counts code bytes per kind of step, with and without fused runs. Programs come from the codegen
 * fixture, and plans_for gives every exchange its own plan address.
 */
#include "qel_runtime/static_codegen_runs.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "static_codegen_fixture.hpp"
#include "static_codegen_runs_detail.hpp"

namespace {

using namespace qel_runtime::static_codegen;
using namespace codegen_fixture;

// These are the run fields that compare with ==, so a whole list of runs can be checked in one
// assertion.
struct RunShape {
  std::uint64_t start_step;
  std::uint64_t iterations;
  std::uint32_t table_address;
  std::vector<std::uint32_t> entries;
  friend bool operator==(const RunShape&, const RunShape&) = default;
};

std::vector<RunShape> shapes(const ExchangeComputeRuns& runs) {
  std::vector<RunShape> out;
  for (const auto& run : runs.runs) {
    out.push_back({run.start_step, run.iterations, run.table_address, run.table_entries});
  }
  return out;
}

// Plan addresses 0x58000, 0x58040, ... one per Exchange step.
std::vector<std::uint32_t> plans_for(const qel_compiler::LoweredTileProgram& p) {
  std::vector<std::uint32_t> plans;
  for (const auto& step : p.steps) {
    // Steps other than exchanges get no plan, so the list has one address per exchange, in step
    // order.
    if (step.exchange() == nullptr) continue;
    plans.push_back(0x58000 + 0x40 * static_cast<std::uint32_t>(plans.size()));
  }
  return plans;
}

TEST(PlanExchangeComputeRuns, FindsMaximalRunsOfSameAbiPairs) {
  struct Case {
    const char* name;
    std::vector<qel_compiler::LoweredTileStep> steps;
    std::vector<RunShape> runs;
    std::uint32_t cursor;  // after the tables; the input cursor is 0x70001
  };
  const auto E = [](bool active = true) { return exchange(active); };
  // A row without words is not the inactive row.
  const qel_compiler::LoweredTileStep empty_row = qel_compiler::LoweredTileStep::Exchange{
      .phase = 0, .epoch = 0, .row = qel_compiler::make_exchange_row({})};
  // A table entry is the plan address plus 1 for an active exchange and the plain address for an
  // inactive one. The table starts at the cursor rounded up to four (0x70001 to 0x70004), and the
  // cursor ends four bytes per entry later (0x70004 + 2·4 = 0x7000c). Only pairs whose commands
  // match and have two inputs and no arguments form runs, and a run needs at least two pairs. With
  // no run, the cursor stays at 0x70001, unaligned.
  const Case cases[] = {
      {"two pairs",
       {E(), gemm(), E(false), gemm()},
       {{0, 2, 0x70004, {0x58001, 0x58040}}},
       0x7000c},
      {"broken by another output",
       {E(), gemm(), E(), gemm(), E(), gemm(0x60100)},
       {{0, 2, 0x70004, {0x58001, 0x58041}}},
       0x7000c},
      {"broken by an idle step",
       {E(), gemm(), E(), gemm(), idle(), E(), gemm()},
       {{0, 2, 0x70004, {0x58001, 0x58041}}},
       0x7000c},
      {"two runs, tables one after the other",
       {E(), gemm(), E(), gemm(), E(false), gemm(0x60100), E(), gemm(0x60100), E(), gemm(0x60100)},
       {{0, 2, 0x70004, {0x58001, 0x58041}}, {4, 3, 0x7000c, {0x58080, 0x580c1, 0x58101}}},
       0x70018},
      {"starts after leading steps",
       {idle(), gemm(), E(), gemm(), E(), gemm(), E(), gemm()},
       {{2, 3, 0x70004, {0x58001, 0x58041, 0x58081}}},
       0x70010},
      {"first command with one input",
       {E(), compute("gemm", 0x60000, {0x61000}), E(), compute("gemm", 0x60000, {0x61000})},
       {},
       0x70001},
      {"first command with an argument",
       {E(), compute("gemm", 0x60000, {0x61000, 0x62000}, {1}), E(),
        compute("gemm", 0x60000, {0x61000, 0x62000}, {1})},
       {},
       0x70001},
      {"three steps", {E(), gemm(), E()}, {}, 0x70001},
      {"an empty row is active",
       {empty_row, gemm(), E(false), gemm()},
       {{0, 2, 0x70004, {0x58001, 0x58040}}},
       0x7000c},
      {"other kernel",
       {E(), gemm(), E(), compute("gelu", 0x60000, {0x61000, 0x62000})},
       {},
       0x70001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = program(c.steps);
    const auto runs = plan_exchange_compute_runs(p, plans_for(p), 0x70001, true);
    ASSERT_TRUE(runs.has_value()) << runs.error().message();
    EXPECT_EQ(shapes(*runs), c.runs);
    EXPECT_EQ(runs->cursor, c.cursor);
  }
}

TEST(PlanExchangeComputeRuns, PlanAddressChecks) {
  // The run covers the first two exchange/compute pairs; the third exchange lies outside it.
  const auto p = program({idle(), exchange(), gemm(), exchange(), gemm(), exchange()});
  struct Case {
    const char* name;
    std::vector<std::uint32_t> plans;
    std::uint32_t cursor;
    const char* message;  // nullptr: succeeds
  };
  // Four plans for three exchanges leave one unused. The overflow cases fail either when rounding
  // 0xfffffffe up to four, or when 0xfffffff8 plus two four-byte entries reaches 2^32.
  const Case cases[] = {
      {"one plan too many",
       {0x58000, 0x58040, 0x58080, 0x580c0},
       0x70000,
       "unused exchange plan while finding compact compute runs"},
      {"a run exchange without plan",
       {0x58000},
       0x70000,
       "compact compute run exchange has no plan address"},
      {"unaligned inside the run",
       {0x58000, 0x58042, 0x58080},
       0x70000,
       "exchange plan address is not word aligned"},
      {"unaligned outside the run is not checked here",
       {0x58000, 0x58040, 0x58082},
       0x70000,
       nullptr},
      {"alignment overflows",
       {0x58000, 0x58040, 0x58080},
       0xfffffffe,
       "compact exchange/compute run table address overflow"},
      {"table overflows",
       {0x58000, 0x58040, 0x58080},
       0xfffffff8,
       "compact exchange/compute run table address overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto runs = plan_exchange_compute_runs(p, c.plans, c.cursor, true);
    if (c.message == nullptr) {
      EXPECT_TRUE(runs.has_value());
    } else {
      ASSERT_FALSE(runs.has_value());
      EXPECT_EQ(runs.error().message(), c.message);
    }
  }
  // Disabled: the program and the plan list are not looked at.
  const std::vector<std::uint32_t> too_many(10, 0x58002);
  const auto disabled = plan_exchange_compute_runs(p, too_many, 0x70001, false);
  ASSERT_TRUE(disabled.has_value());
  EXPECT_TRUE(disabled->runs.empty());
  EXPECT_EQ(disabled->cursor, 0x70001u);
}

TEST(SameComputeAbi, ComparesOnlyWhatTheCallPasses) {
  const LoweredTileStep step = gemm();  // keeps the command's lists alive
  const auto base = *step.compute()->command;
  auto other = base;
  // Phase, op id, metadata and role all differ here, yet the two commands still count as the same
  // ABI.
  other.phase = 9;
  other.op = qel_compiler::OpId{9};
  other.metadata.insert_or_assign("label", "x");
  other.specialization.role = qel_compiler::Text(std::string("layer-2"));
  EXPECT_TRUE(same_compute_abi(base, other));

  auto op = base;
  op.specialization.operation = qel_compiler::Text(std::string("gelu"));
  auto output = base;
  output.output_address += 4;
  const std::vector<std::uint32_t> three_inputs = {0x61000, 0x62000, 0x63000};
  auto inputs = base;
  inputs.input_addresses = three_inputs;
  const std::vector<std::uint32_t> one_argument = {0};
  auto arguments = base;
  arguments.arguments = one_argument;
  // Each copy changes one of operation name, output address, input list or argument list, and each
  // change breaks the match.
  for (const auto* changed : {&op, &output, &inputs, &arguments}) {
    EXPECT_FALSE(same_compute_abi(base, *changed));
  }
}

TEST(StepCodeSize, CountsPerStepCodeAndRuns) {
  const auto mixed = program(
      {exchange(true), compute("k", 0x60000, {0x61000, 0x62000}, {7}), exchange(false), idle()});
  // Read from these numbers: an active exchange takes 12 bytes, an inactive one 8, a two-input
  // compute 16 plus 4 for its one argument word, and the idle step adds nothing. That gives 12 + 8
  // = 20 and 16 + 4 = 20.
  EXPECT_EQ(step_code_size(mixed, {}), (StepCodeSize{.exchange = 20,
                                                     .compute = 20,
                                                     .compute_calls = 1,
                                                     .compute_argument_words = 1,
                                                     .fused_run = 0,
                                                     .fused_compute_calls = 0}));

  std::vector<qel_compiler::LoweredTileStep> steps;
  for (int i = 0; i < 5; ++i) {
    steps.push_back(exchange());
    steps.push_back(gemm());
  }
  steps.push_back(exchange(false));
  const auto with_run = program(steps);
  // Fusing all five pairs leaves only the trailing inactive exchange's 8 bytes. The run itself
  // costs 28 bytes and counts one fused compute call per iteration.
  const ExchangeComputeRun run{
      .start_step = 0, .iterations = 5, .table_address = 0x70000, .table_entries = {}};
  EXPECT_EQ(step_code_size(with_run, std::span(&run, 1)), (StepCodeSize{.exchange = 8,
                                                                        .compute = 0,
                                                                        .compute_calls = 0,
                                                                        .compute_argument_words = 0,
                                                                        .fused_run = 28,
                                                                        .fused_compute_calls = 5}));
  // A run whose start lies inside an earlier run is passed over, and so is every later run.
  const ExchangeComputeRun in_order[] = {
      {.start_step = 0, .iterations = 2, .table_address = 0x70000, .table_entries = {}},
      {.start_step = 2, .iterations = 1, .table_address = 0x70000, .table_entries = {}},
      {.start_step = 6, .iterations = 2, .table_address = 0x70000, .table_entries = {}}};
  // The first run covers steps 0 to 3. The run starting at step 2 lies inside it, so it is skipped
  // along with the run at step 6, which leaves the pairs at steps 4 to 9 unfused. That gives 3·12
  // + 8 exchange bytes and 3·16 compute bytes, plus 28 bytes for the one run with its 2 fused
  // calls.
  EXPECT_EQ(step_code_size(with_run, in_order), (StepCodeSize{.exchange = 3 * 12 + 8,
                                                              .compute = 3 * 16,
                                                              .compute_calls = 3,
                                                              .compute_argument_words = 0,
                                                              .fused_run = 28,
                                                              .fused_compute_calls = 2}));
}

}  // namespace
