// Profile steps and sampling flags by granularity, and the granularity read from the
// environment.
#include "qel_runtime/profile_steps.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "profile_fixture.hpp"
#include "profile_step_builders.hpp"
#include "qel_support_testing/scoped_env.hpp"

namespace qel_runtime {
namespace {

using namespace profile_fixture;
using qel_package::ProfileStepKind;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// These are the flags of one lowered step: kNone samples nothing, kStep samples after the step,
// and kBoth also samples after its synchronisation; each set flag ends one profile step.
constexpr ProfileBoundary kNone{false, false};
constexpr ProfileBoundary kStep{false, true};
constexpr ProfileBoundary kBoth{true, true};

// The three granularities, for tests that must hold under each one.
constexpr ProfileGranularity kAll[] = {ProfileGranularity::Graph, ProfileGranularity::Phase,
                                       ProfileGranularity::Step};

std::vector<ProfileStepKind> kinds(const TileProfileSteps& profile) {
  std::vector<ProfileStepKind> out;
  for (const auto& step : profile.steps) out.push_back(step.kind);
  return out;
}

// Every profile step ends at one set flag, in order, and knows its own position.
void expect_one_flag_per_step(const TileProfileSteps& profile) {
  std::size_t flags = 0;
  for (const auto& b : profile.boundaries)
    flags += std::size_t{b.after_sync} + std::size_t{b.after_step};
  // In TwoEpochsAndAKernel, the boundaries kBoth, kBoth, kStep count 2 + 2 + 1 = 5 flags for its
  // five steps.
  EXPECT_EQ(flags, profile.steps.size());
  for (std::size_t i = 0; i < profile.steps.size(); ++i) EXPECT_EQ(profile.steps[i].local_index, i);
}

// [Exchange (phase 0, epoch 0), Exchange (phase 0, epoch 1), Compute (phase 1)] on tile 1.
LoweredTileProgram two_epochs_and_a_kernel(const Schedule& schedule) {
  // Tile 1's program is the two epochs of exchange phase 0, then phase 1's first command lowered
  // as a compute step.
  return LoweredTileProgram{
      .tile = 1,
      .steps = {exchange_step(0, 0), exchange_step(0, 1),
                compute_step(lowered(schedule.phases[1].compute()->commands[0], 1))}};
}

TEST(ProfileSteps, EmptyProgramUnderEveryGranularity) {
  const Schedule schedule = small_schedule();
  for (const auto granularity : kAll) {
    SCOPED_TRACE(granularity.name());
    const auto profile =
        profile_steps(schedule, LoweredTileProgram{.tile = 1, .steps = {}}, granularity);
    EXPECT_TRUE(profile.steps.empty());
    EXPECT_TRUE(profile.boundaries.empty());
  }
}

TEST(ProfileSteps, GraphKeepsOneUnsetBoundaryPerStep) {
  const Schedule schedule = small_schedule();
  // Graph granularity makes no steps, but keeps one unset boundary per lowered step: six, for
  // tile1_program's phases 0, 0, 1, 1, 2 and 3.
  const auto profile = profile_steps(schedule, tile1_program(schedule), ProfileGranularity::Graph);
  EXPECT_TRUE(profile.steps.empty());
  EXPECT_THAT(profile.boundaries, ElementsAreArray(std::vector<ProfileBoundary>(6, kNone)));
}

// The same five steps under both granularities; Phase compacts the exchange metadata and
// summarises the compute phase.
TEST(ProfileSteps, TwoEpochsAndAKernelUnderStepAndPhase) {
  const Schedule schedule = small_schedule();
  const auto program = two_epochs_and_a_kernel(schedule);
  const auto& command = *program.steps[2].compute()->command;
  for (const ProfileGranularity granularity :
       {ProfileGranularity::Step, ProfileGranularity::Phase}) {
    SCOPED_TRACE(granularity.name());
    const auto profile = profile_steps(schedule, program, granularity);
    EXPECT_THAT(kinds(profile),
                ElementsAre(ProfileStepKind::Synchronization, ProfileStepKind::Exchange,
                            ProfileStepKind::Synchronization, ProfileStepKind::Exchange,
                            ProfileStepKind::Compute));
    // Each exchange epoch is sampled after its sync and after itself; the compute step is sampled
    // after itself only.
    EXPECT_THAT(profile.boundaries, ElementsAre(kBoth, kBoth, kStep));
    expect_one_flag_per_step(profile);

    const bool compact = granularity == ProfileGranularity::Phase;
    for (const std::uint64_t epoch : {0u, 1u}) {
      // Each epoch adds a sync and then an exchange, so epoch e's steps sit at 2e and 2e + 1.
      const std::uint64_t local = 2 * epoch;
      EXPECT_EQ(profile.steps[local],
                synchronization_profile_step(indexed(schedule), 1, local, 0, epoch, true));
      auto exchange = exchange_profile_step(indexed(schedule), 1, local + 1, 0, epoch, true);
      if (compact) compact_exchange_profile(exchange);
      EXPECT_EQ(profile.steps[local + 1], exchange);
    }
    // Phase summarises the compute phase for tile 1 at local index 4 and phase 1; Step describes
    // the single command.
    EXPECT_EQ(profile.steps[4], compact ? phase_compute_profile_step(indexed(schedule), 1, 4, 1)
                                        : compute_profile_step(4, command));
  }
}

// Lowering makes one compute step per kernel command: tile 1 has two in phase 1.
TEST(ProfileSteps, SeveralComputeStepsInOnePhase) {
  const Schedule schedule = small_schedule();
  const auto program = tile1_program(schedule);

  const auto by_step = profile_steps(schedule, program, ProfileGranularity::Step);
  EXPECT_THAT(kinds(by_step),
              ElementsAre(ProfileStepKind::Synchronization, ProfileStepKind::Exchange,
                          ProfileStepKind::Synchronization, ProfileStepKind::Exchange,
                          ProfileStepKind::Compute, ProfileStepKind::Compute,
                          ProfileStepKind::Synchronization, ProfileStepKind::Exchange,
                          ProfileStepKind::Idle));
  // Tile 1's six lowered steps become nine profile steps: a sync and an exchange per exchange
  // step, one per compute command, and one idle step for phase 3.
  EXPECT_THAT(by_step.boundaries, ElementsAre(kBoth, kBoth, kStep, kStep, kBoth, kStep));
  expect_one_flag_per_step(by_step);
  // Step 5 is the second compute command, which is the fourth lowered step.
  EXPECT_EQ(by_step.steps[5].metadata,
            compute_profile_step(5, *program.steps[3].compute()->command).metadata);
  // Phase 3's idle step sits at local index 8, with op 8.
  EXPECT_EQ(by_step.steps[8], idle_compute_profile_step(indexed(schedule), 8, OpId{8}, 3));

  // Phase: one step for both commands, ending after the second.
  const auto by_phase = profile_steps(schedule, program, ProfileGranularity::Phase);
  EXPECT_THAT(kinds(by_phase),
              ElementsAre(ProfileStepKind::Synchronization, ProfileStepKind::Exchange,
                          ProfileStepKind::Synchronization, ProfileStepKind::Exchange,
                          ProfileStepKind::Compute, ProfileStepKind::Synchronization,
                          ProfileStepKind::Exchange, ProfileStepKind::Idle));
  // Under Phase, the first compute command's boundary is cleared, so one step spans both commands
  // and ends after the second, giving eight steps in all.
  EXPECT_THAT(by_phase.boundaries, ElementsAre(kBoth, kBoth, kNone, kStep, kBoth, kStep));
  expect_one_flag_per_step(by_phase);
  EXPECT_EQ(value_of(by_phase.steps[4], "active_commands"), "2");
}

TEST(ProfileSteps, InactiveRowsMakeInactiveExchanges) {
  const Schedule schedule = small_schedule();
  struct Case {
    std::vector<std::uint32_t> row;
    const char* active;
  };
  // Only the first row makes both steps inactive; the empty row and the other rows leave them
  // active.
  const Case cases[] = {{{0x40c00000, 0x40c00001}, "false"},
                        {{0x40c00001}, "true"},
                        {{}, "true"},
                        {{0x78000001, 0x40c00000}, "true"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row.size());
    const LoweredTileProgram program{.tile = 2, .steps = {exchange_step(0, 0, c.row)}};
    for (const ProfileGranularity granularity :
         {ProfileGranularity::Phase, ProfileGranularity::Step}) {
      const auto profile = profile_steps(schedule, program, granularity);
      // Tile 2's one lowered exchange gives a sync step and an exchange step, and both carry the
      // same activity.
      ASSERT_EQ(profile.steps.size(), 2u);
      EXPECT_EQ(value_of(profile.steps[0], "active"), c.active);
      EXPECT_EQ(value_of(profile.steps[1], "active"), c.active);
    }
  }
}

TEST(ProfileStepsDeathTest, BrokenLoweringInvariantsStopTheProgram) {
  const Schedule schedule = small_schedule();
  // An exchange phase whose run also holds a compute step.
  const LoweredTileProgram mixed{.tile = 1, .steps = {exchange_step(0, 0), idle_step(7, 0)}};
  // Broken lowering invariants abort the program instead of producing an error result.
  EXPECT_DEATH((void)profile_steps(schedule, mixed, ProfileGranularity::Phase),
               "one phase lowered to mixed step kinds");

  const LoweredTileProgram compute_only{.tile = 1, .steps = {idle_step(7, 1)}};
  // A profile with one default boundary, matching the single lowered step.
  TileProfileSteps profile{{}, std::vector<ProfileBoundary>(1)};
  EXPECT_DEATH(append_exchange_profile(indexed(schedule), compute_only, profile, 0, false),
               "expected a lowered exchange step");
}

TEST(LoweredStepPhase, OfEveryKind) {
  const Schedule schedule = small_schedule();
  const auto program = tile1_program(schedule);
  std::vector<std::uint64_t> phases;
  for (const auto& step : program.steps) phases.push_back(lowered_step_phase(step));
  // Every lowered step, whether exchange, compute or idle, reports its phase; tile1_program covers
  // phases 0 to 3.
  EXPECT_THAT(phases, ElementsAre(0, 0, 1, 1, 2, 3));
}

// Both variables are put back as they were when each test ends.
class ProfileGranularityEnvironment : public ::testing::Test {
 protected:
  // Each test starts with both variables unset and changes them only through set().
  qel_support_testing::ScopedEnv aggregate_{"QEL_PROFILE_AGGREGATE", nullptr};
  qel_support_testing::ScopedEnv granularity_{"QEL_PROFILE_GRANULARITY", nullptr};
};

TEST_F(ProfileGranularityEnvironment, ChoosesByVariables) {
  struct Case {
    const char* aggregate;    // nullptr: unset
    const char* granularity;  // nullptr: unset
    ProfileGranularity::Value expected;
  };
  // A set QEL_PROFILE_AGGREGATE, whatever its text, even empty or "0", forces Graph and hides an
  // invalid granularity; when it is unset, the granularity variable decides, giving Phase when
  // that variable is unset and for the byte value in the fifth case.
  const Case cases[] = {
      {nullptr, nullptr, ProfileGranularity::Phase},
      {nullptr, "graph", ProfileGranularity::Graph},
      {nullptr, "phase", ProfileGranularity::Phase},
      {nullptr, "step", ProfileGranularity::Step},
      {nullptr, "\xff\xfe", ProfileGranularity::Phase},
      {"", "step", ProfileGranularity::Graph},
      {"0", "bogus", ProfileGranularity::Graph},
      {"\xff", nullptr, ProfileGranularity::Graph},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.aggregate ? c.aggregate : "(unset)") << " / "
                                      << (c.granularity ? c.granularity : "(unset)"));
    // nullptr unsets the variable, so no case inherits the previous case's values.
    aggregate_.set(c.aggregate);
    granularity_.set(c.granularity);
    const auto granularity = ProfileGranularity::from_environment();
    ASSERT_TRUE(granularity.has_value()) << granularity.error().message();
    EXPECT_EQ(*granularity, c.expected);
  }
}

TEST_F(ProfileGranularityEnvironment, OtherValuesAreRefusedQuoted) {
  // The check is case- and space-sensitive, an empty set value is refused where an unset one is
  // not, and the value is quoted with its quote, backslash and newline escaped.
  const std::pair<const char*, const char*> cases[] = {
      {"Phase", R"(QEL_PROFILE_GRANULARITY must be graph, phase, or step; got "Phase")"},
      {" phase", R"(QEL_PROFILE_GRANULARITY must be graph, phase, or step; got " phase")"},
      {"", R"(QEL_PROFILE_GRANULARITY must be graph, phase, or step; got "")"},
      {"st\"ep\\\n", R"(QEL_PROFILE_GRANULARITY must be graph, phase, or step; got "st\"ep\\\n")"},
  };
  for (const auto& [value, message] : cases) {
    SCOPED_TRACE(value);
    // QEL_PROFILE_AGGREGATE stays unset from the fixture, so only the granularity value is
    // checked.
    granularity_.set(value);
    const auto granularity = ProfileGranularity::from_environment();
    ASSERT_FALSE(granularity.has_value());
    EXPECT_EQ(granularity.error().message(), message);
  }
}

}  // namespace
}  // namespace qel_runtime
