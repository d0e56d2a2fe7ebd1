/*
 * Tests how a tile's Exchange steps become stored exchange plan rows, and how template regions
 * change that layout. Rows are laid out from 0x58000 and cut after their first return word. Equal
 * rows are stored once, and each new row starts at an 8-byte boundary. build_tile_exchange_plans
 * also adds compact run tables unless profiling or templates are present. place_exchange_rows is
 * tested on its own for template regions: sender fields are cleared so instances can share a row,
 * a per-instance patch restores them, and instances with differing rows share one slot padded to
 * the longest row.
 */
#include "tile_exchange_plans.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exchange_plan_rows.hpp"
#include "qel_compiler/lowered.hpp"
#include "static_codegen_fixture.hpp"

namespace qel_runtime {

// Lets GoogleTest print rows in hex when a comparison fails. Defining it in qel_runtime lets
// argument-dependent lookup find it.
void PrintTo(const ExchangePlanRow& row, std::ostream* os) {
  *os << std::hex << "0x" << row.address << ": [";
  for (const auto word : row.words) *os << " 0x" << word;
  *os << " ]";
}

namespace {

using codegen_fixture::compute;
using codegen_fixture::idle;
using codegen_fixture::program;
using qel_compiler::LoweredTileStep;
using static_codegen::StaticPlanPatch;
using Words = std::vector<std::uint32_t>;

constexpr std::uint32_t kReturn = 0x43a00000;
constexpr std::uint32_t kEntry = 0x41800003;
constexpr std::uint32_t kDelay = 0x40a00004;
// A send word with its address field set, and the same word with the field cleared.
constexpr std::uint32_t kSendA = 0x79e12341;
constexpr std::uint32_t kSendB = 0x79e45671;
constexpr std::uint32_t kSendCleared = 0x79e00001;

// Wraps a word list as one Exchange step of the given phase.
LoweredTileStep exchange(std::uint64_t phase, Words row) {
  return LoweredTileStep::Exchange{
      .phase = phase, .epoch = 0, .row = qel_compiler::make_exchange_row(row)};
}

// The kernel call that compact runs and template bodies are made of.
LoweredTileStep gemm(std::uint64_t phase) {
  return compute("gemm", 0x60000, {0x61000, 0x62000}, {}, phase);
}

StaticTemplateRegion region(std::vector<IndexRange> instances) {
  return {"layer", std::move(instances)};
}

// Reduces a Result to its error text, or to "succeeded", so tests can compare outcomes as strings.
template <typename T>
std::string failure(const Result<T>& result) {
  return result ? std::string("succeeded") : result.error().message();
}

TEST(TileExchangePlans, OrdinaryRowsAreCutAndStoredOncePerContent) {
  struct Case {
    const char* name;
    std::vector<Words> rows;  // one Exchange step per row, each in a phase of its own
    std::vector<ExchangePlanRow> stored;
    Words addresses;
    std::uint32_t end;
  };
  // Each word takes 4 bytes, so three words stored from 0x58000 end at 0x5800c and the next
  // distinct row starts at 0x58010. end is the first byte past the last stored row.
  const Case cases[] = {
      {"no exchange steps", {}, {}, {}, 0x58000},
      {"equal rows share one address",
       {{kEntry, kDelay, kReturn}, {kEntry, kDelay, kReturn}},
       {{0x58000, {kEntry, kDelay, kReturn}}},
       {0x58000, 0x58000},
       0x5800c},
      {"each new row starts at the cursor rounded up to 8",
       {{kEntry, kDelay, kReturn}, {kEntry, kReturn}},
       {{0x58000, {kEntry, kDelay, kReturn}}, {0x58010, {kEntry, kReturn}}},
       {0x58000, 0x58010},
       0x58018},
      {"cut after the first return word",
       {{kEntry, kReturn, kDelay, kReturn, 0}},
       {{0x58000, {kEntry, kReturn}}},
       {0x58000},
       0x58008},
      {"a row without a return word is stored whole",
       {{kEntry, kDelay, kDelay}},
       {{0x58000, {kEntry, kDelay, kDelay}}},
       {0x58000},
       0x5800c},
      {"rows that differ only after the return word share one address",
       {{kEntry, kReturn, 1}, {kEntry, kReturn, 2}},
       {{0x58000, {kEntry, kReturn}}},
       {0x58000, 0x58000},
       0x58008},
      {"a send word outside templates keeps its address",
       {{kEntry, kSendA, kReturn}, {kEntry, kSendB, kReturn}},
       {{0x58000, {kEntry, kSendA, kReturn}}, {0x58010, {kEntry, kSendB, kReturn}}},
       {0x58000, 0x58010},
       0x5801c},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<LoweredTileStep> steps{idle(0)};
    // Rows go in odd phases after an idle phase 0, so no two of them share a phase.
    for (std::size_t i = 0; i < c.rows.size(); ++i) steps.push_back(exchange(2 * i + 1, c.rows[i]));
    // With default options there are no template regions, so neither compact runs nor templates
    // appear.
    const auto plans = build_tile_exchange_plans(program(std::move(steps)), {});
    ASSERT_TRUE(plans) << plans.error().message();
    EXPECT_EQ(plans->rows, c.stored);
    EXPECT_EQ(plans->addresses, c.addresses);
    EXPECT_EQ(plans->end, c.end);
    EXPECT_TRUE(plans->compute_runs.empty());
    EXPECT_TRUE(plans->templates.empty());
  }
}

// Two instances of phases [0, 2) and [2, 4): an exchange and a kernel call each, then phase 4
// outside the region.
qel_compiler::LoweredTileProgram two_instances(Words first, Words second, Words after) {
  return program({exchange(0, std::move(first)), gemm(1), exchange(2, std::move(second)), gemm(3),
                  exchange(4, std::move(after))});
}

const std::vector<StaticTemplateRegion> kTwoInstances{region({{0, 2}, {2, 4}})};

TEST(ExchangePlanRows, TemplateRowsLoseTheirSenderAddressToAPatch) {
  const auto placed = place_exchange_rows(
      two_instances({kEntry, kDelay, kSendA, kReturn}, {kEntry, kDelay, kSendB, kReturn},
                    {kEntry, kSendA, kReturn}),
      kTwoInstances, 3);
  ASSERT_TRUE(placed) << placed.error().message();
  // Equal once normalised: the instances share one row like ordinary equal rows.
  EXPECT_EQ(placed->rows,
            (std::vector<ExchangePlanRow>{{0x58000, {kEntry, kDelay, kSendCleared, kReturn}},
                                          {0x58010, {kEntry, kSendA, kReturn}}}));
  // Normalised, both instance rows become kSendCleared and share 0x58000. The row after the region
  // keeps kSendA, differs from them, and starts at 0x58010, which is 0x58010 rounded up to 8 after
  // the 12-byte row.
  EXPECT_EQ(placed->addresses, (Words{0x58000, 0x58000, 0x58010}));
  EXPECT_EQ(placed->step_rows, (std::vector<Words>{{kEntry, kDelay, kSendCleared, kReturn},
                                                   {kEntry, kDelay, kSendCleared, kReturn},
                                                   {kEntry, kSendA, kReturn}}));
  // Each instance patch targets 0x58000 + 2 * 4 = 0x58008, the send word at index 2, and carries
  // that instance's own send word. The step outside the region gets no patch.
  EXPECT_EQ(placed->patches,
            (std::vector<std::optional<StaticPlanPatch>>{
                StaticPlanPatch{.word_address = 0x58008, .word_offset = 2, .instruction = kSendA},
                StaticPlanPatch{.word_address = 0x58008, .word_offset = 2, .instruction = kSendB},
                std::nullopt}));
  // 0x58010 plus three words is 0x5801c.
  EXPECT_EQ(placed->end, 0x5801cu);
}

TEST(ExchangePlanRows, DifferingInstancesShareOneSlotSizedForTheLongestRow) {
  const Words five{kEntry, kDelay, kDelay, kDelay, kReturn};
  const Words seven{kEntry, kDelay, kDelay, kDelay, kDelay, kDelay, kReturn};
  // The seven-word row takes 28 bytes, so the shared slot spans 0x58000..0x5801c and the next row
  // starts at 0x58020. Five words after that end at 0x58034.
  const auto placed = place_exchange_rows(two_instances(five, seven, five), kTwoInstances, 3);
  ASSERT_TRUE(placed) << placed.error().message();
  // The slot is the first row in step order, padded; the equal row after the region is an
  // ordinary row of its own.
  EXPECT_EQ(placed->rows,
            (std::vector<ExchangePlanRow>{
                {0x58000, {kEntry, kDelay, kDelay, kDelay, kReturn, 0, 0}}, {0x58020, five}}));
  EXPECT_EQ(placed->addresses, (Words{0x58000, 0x58000, 0x58020}));
  // step_rows keep each step's own row, not the padded slot contents.
  EXPECT_EQ(placed->step_rows, (std::vector<Words>{five, seven, five}));
  EXPECT_EQ(placed->end, 0x58034u);
}

TEST(ExchangePlanRows, EpochsOfOnePhaseFormSeparateSequences) {
  // Phase 0 and phase 2 each hold two Exchange steps: epoch 0 rows are equal, epoch 1 rows
  // differ. Only the epoch 1 sequence gets a slot of its own.
  const Words equal{kEntry, kReturn};
  const Words short_row{kEntry, kDelay, kReturn};
  const Words long_row{kEntry, kDelay, kDelay, kDelay, kReturn};
  const auto placed =
      place_exchange_rows(program({exchange(0, equal), exchange(0, short_row), gemm(1),
                                   exchange(2, equal), exchange(2, long_row), gemm(3)}),
                          kTwoInstances, 4);
  ASSERT_TRUE(placed) << placed.error().message();
  // The first steps of the two phases share 0x58000, two words ending at 0x58008. The second steps
  // share the slot at 0x58008, which is sized for the five-word long_row, with short_row padded by
  // two zeros.
  EXPECT_EQ(placed->addresses, (Words{0x58000, 0x58008, 0x58000, 0x58008}));
  EXPECT_EQ(placed->rows, (std::vector<ExchangePlanRow>{
                              {0x58000, equal}, {0x58008, {kEntry, kDelay, kReturn, 0, 0}}}));
}

TEST(ExchangePlanRows, ARegionOfOneInstanceHasNoDynamicSequence) {
  // With one instance every sequence has one row: the template row is deduplicated with the
  // equal row outside the region.
  const Words row{kEntry, kDelay, kReturn};
  const auto placed = place_exchange_rows(program({exchange(0, row), gemm(1), exchange(2, row)}),
                                          std::vector{region({{0, 2}})}, 2);
  ASSERT_TRUE(placed) << placed.error().message();
  // Both steps resolve to the single stored row.
  EXPECT_EQ(placed->addresses, (Words{0x58000, 0x58000}));
  EXPECT_EQ(placed->rows, (std::vector<ExchangePlanRow>{{0x58000, row}}));
}

TEST(ExchangePlanRows, ASendWordAfterTheReturnWordIsNotPatched) {
  // It is cut off with the rest of the row's tail; a patch would write past the stored row.
  const Words row{kEntry, kReturn, kSendA};
  const auto placed = place_exchange_rows(two_instances(row, row, row), kTwoInstances, 3);
  ASSERT_TRUE(placed) << placed.error().message();
  EXPECT_EQ(placed->step_rows.front(), (Words{kEntry, kReturn}));
  EXPECT_EQ(placed->patches, (std::vector<std::optional<StaticPlanPatch>>{
                                 std::nullopt, std::nullopt, std::nullopt}));
}

TEST(ExchangePlanRows, Failures) {
  // A send word at index 70000 has a byte offset that fits but a word offset that does not.
  Words long_row(70001, kDelay);
  long_row.back() = kSendA;
  struct Case {
    const char* name;
    qel_compiler::LoweredTileProgram program;
    std::string error;
  };
  // The first case gives instance 0 two Exchange steps in phase 0 but instance 1 only one in phase
  // 2. The second gives instance 1 no Exchange step at all.
  const Case cases[] = {
      {"an instance lacks an epoch that the other has",
       program({exchange(0, {kEntry, kReturn}), exchange(0, {kEntry, kReturn}), gemm(1),
                exchange(2, {kEntry, kReturn}), gemm(3)}),
       "template exchange sequence is incomplete"},
      {"an instance lacks the exchange phase",
       program({exchange(0, {kEntry, kReturn}), gemm(1), gemm(3)}),
       "template exchange sequence is incomplete"},
      {"a send word index beyond 16 bits", two_instances(long_row, long_row, {kReturn}),
       "out of range integral type conversion attempted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(place_exchange_rows(c.program, kTwoInstances, 3)), c.error);
  }
}

TEST(TileExchangePlans, CompactRunsOnlyWithoutProfilingOrTemplates) {
  // Two (Exchange, kernel) pairs with one row: a run whose table follows the 2-word row.
  const auto pairs =
      program({exchange(0, {kEntry, kReturn}), gemm(1), exchange(2, {kEntry, kReturn}), gemm(3)});
  // Both pairs use the same two-word row at 0x58000, so the run's table follows at 0x58008 with
  // one entry per pair, and end moves to 0x58010.
  const auto plain = build_tile_exchange_plans(pairs, {.exchange_count = 2});
  ASSERT_TRUE(plain) << plain.error().message();
  ASSERT_EQ(plain->compute_runs.size(), 1u);
  EXPECT_EQ(plain->compute_runs[0].table_address, 0x58008u);
  EXPECT_EQ(plain->compute_runs[0].table_entries, (Words{0x58001, 0x58001}));
  EXPECT_EQ(plain->end, 0x58010u);

  // One default profile code is enough to turn compact runs off, and end then stops right after
  // the row.
  const std::vector<static_codegen::ProfileCode> profile(1);
  const auto profiled =
      build_tile_exchange_plans(pairs, {.exchange_count = 2, .profile_code = profile});
  ASSERT_TRUE(profiled) << profiled.error().message();
  EXPECT_TRUE(profiled->compute_runs.empty());
  EXPECT_EQ(profiled->end, 0x58008u);

  // Template regions turn compact runs off as well.
  const auto templated =
      build_tile_exchange_plans(pairs, {.template_regions = kTwoInstances, .exchange_count = 2});
  ASSERT_TRUE(templated) << templated.error().message();
  EXPECT_TRUE(templated->compute_runs.empty());
  EXPECT_EQ(templated->end, 0x58008u);
}

TEST(TileExchangePlans, TemplatesAreCyclicFromTwoInvocationsAndCarryTheSenderPatch) {
  const auto instances =
      two_instances({kEntry, kSendA, kReturn}, {kEntry, kSendB, kReturn}, {kEntry, kReturn});
  // With 1 invocation there are 2 patch sets, and with 2 invocations there are 3; the other checks
  // give the same results for both.
  for (const std::uint32_t invocations : {1u, 2u}) {
    SCOPED_TRACE(invocations);
    const auto plans = build_tile_exchange_plans(
        instances,
        {.template_regions = kTwoInstances, .exchange_count = 3, .invocations = invocations});
    ASSERT_TRUE(plans) << plans.error().message();
    ASSERT_EQ(plans->templates.size(), 1u);
    const auto& plan = plans->templates.front();
    EXPECT_EQ(plan.name, "layer");
    // Set 0, the set into instance 1 and, when cyclic, the set back to instance 0.
    EXPECT_EQ(plan.patches.size(), invocations == 1 ? 2u : 3u);
    const auto* exchange = plan.steps.at(0).exchange();
    ASSERT_NE(exchange, nullptr);
    // The send word sits at index 1 of the instance rows, so the template step records that offset
    // for its sender patch.
    EXPECT_EQ(exchange->sender_word_offset, std::optional<std::uint16_t>(1));
    // The instance rows normalise to one three-word row at 0x58000..0x5800c, so the row after the
    // region starts at 0x58010.
    EXPECT_EQ(plans->addresses, (Words{0x58000, 0x58000, 0x58010}));
  }
}

TEST(TileExchangePlans, PlannerErrorsPassThroughUnchanged) {
  // place_exchange_rows accepts a one-instance region, but the full build rejects it and passes
  // the template planner's message on unchanged.
  const auto plans = build_tile_exchange_plans(
      program({exchange(0, {kEntry, kReturn}), gemm(1)}),
      {.template_regions = std::vector{region({{0, 2}})}, .exchange_count = 1});
  EXPECT_EQ(failure(plans), "template layer requires at least two instances");
}

TEST(TileExchangePlans, ForTilesKeepsProgramOrder) {
  const std::vector programs{program({exchange(0, {kEntry, kReturn})}, 0),
                             program({exchange(0, {kEntry, kDelay, kReturn})}, 1)};
  // Tile 0's two-word row ends at 0x58008 and tile 1's three-word row at 0x5800c, so the ends show
  // the plans come back in program order.
  const auto plans = build_tile_exchange_plans_for_tiles(programs, {.exchange_count = 1});
  ASSERT_TRUE(plans) << plans.error().message();
  ASSERT_EQ(plans->size(), 2u);
  EXPECT_EQ((*plans)[0].end, 0x58008u);
  EXPECT_EQ((*plans)[1].end, 0x5800cu);
}

}  // namespace
}  // namespace qel_runtime
