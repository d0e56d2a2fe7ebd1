// Named profile regions: one step per region and its end flag, the partition rule and its
// failures, and region labels on granularity steps.
#include "qel_runtime/profile_regions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "profile_fixture.hpp"

namespace qel_runtime {
namespace {

using namespace profile_fixture;
using qel_package::ProfileMetadata;
using qel_package::ProfileStep;
using qel_package::ProfileStepKind;
using ::testing::ElementsAre;

// Builds a one-tile schedule of `phases` compute phases, where phase i holds OpId i and an empty
// second member, so the region tests vary only the phase count that the regions must partition.
Schedule schedule_of(std::size_t phases) {
  Schedule schedule;
  schedule.tile_count = 1;
  for (std::size_t i = 0; i < phases; ++i)
    schedule.phases.emplace_back(Phase::Compute{OpId{i}, {}});
  return schedule;
}

// One idle step at each listed phase.
LoweredTileProgram program_at(std::initializer_list<std::uint64_t> phases) {
  // Tile 0's lowered program has one idle step per listed phase, in the given order and with
  // repeats kept; idle_step gets the phase as both of its arguments.
  LoweredTileProgram program{.tile = 0, .steps = {}};
  for (const auto phase : phases) program.steps.push_back(idle_step(phase, phase));
  return program;
}

// Returns the lowered-step positions whose after_step flag is set, and fails the test on any
// after_sync flag, which these region profiles are expected to leave clear.
std::vector<std::size_t> after_step_indices(const TileProfileSteps& profile) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < profile.boundaries.size(); ++i) {
    EXPECT_FALSE(profile.boundaries[i].after_sync);
    if (profile.boundaries[i].after_step) out.push_back(i);
  }
  return out;
}

TEST(RegionProfileSteps, OneStepPerRegionEndingAtItsLastTileStep) {
  const Schedule schedule = schedule_of(12);
  const StaticProfileRegion regions[] = {{"embed", {0, 4}}, {"body", {4, 9}}, {"head", {9, 12}}};
  // The tile skips some phases and has two steps in phase 1.
  const auto profile =
      region_profile_steps(schedule, program_at({0, 1, 1, 3, 5, 8, 9, 11}), regions);
  ASSERT_TRUE(profile.has_value()) << profile.error().message();
  // Each region's flag sits on its last tile step before the region's end: phase 3 at index 3 for
  // [0,4), phase 8 at index 5 for [4,9), and phase 11 at index 7 for [9,12); the two steps in
  // phase 1 do not shift this.
  EXPECT_THAT(after_step_indices(*profile), ElementsAre(3, 5, 7));
  ASSERT_EQ(profile->steps.size(), 3u);
  const std::uint32_t starts[] = {0, 4, 9};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const ProfileStep& step = profile->steps[i];
    EXPECT_EQ(step.local_index, i);
    // The step carries the region's start phase, not the phase of the tile step its flag is on;
    // every region here also gets epoch 0 and kind Compute.
    EXPECT_EQ(step.phase, starts[i]);
    EXPECT_EQ(step.epoch, 0u);
    EXPECT_EQ(step.kind, ProfileStepKind::Compute);
    EXPECT_EQ(step.operation, regions[i].name);
    EXPECT_EQ(step.kernel, regions[i].name);
    // The metadata holds only the region's phase range as decimal text, with the end excluded.
    EXPECT_THAT(step.metadata,
                ElementsAre(ProfileMetadata{"phase_start", std::to_string(regions[i].phases.start)},
                            ProfileMetadata{"phase_end", std::to_string(regions[i].phases.end)}));
  }
}

TEST(RegionProfileSteps, RegionsMustPartitionThePhases) {
  const Schedule schedule = schedule_of(12);
  const auto program = program_at({0, 4, 9, 11});
  using Regions = std::vector<StaticProfileRegion>;
  // Each case breaks one part of the rule: regions listed in order, the first starting at 0, each
  // starting where the previous one ended, none empty, and the last ending at the schedule's 12
  // phases.
  const std::pair<const char*, Regions> cases[] = {
      {"empty list", {}},
      {"first starts at 1", {{"a", {1, 4}}, {"b", {4, 12}}}},
      {"gap", {{"a", {0, 4}}, {"b", {5, 12}}}},
      {"overlap", {{"a", {0, 5}}, {"b", {4, 12}}}},
      {"empty region", {{"a", {0, 4}}, {"b", {4, 4}}, {"c", {4, 12}}}},
      {"ends short", {{"a", {0, 4}}, {"b", {4, 11}}}},
      {"ends beyond", {{"a", {0, 4}}, {"b", {4, 13}}}},
      {"reversed range", {{"a", {0, 4}}, {"b", {12, 4}}, {"c", {4, 12}}}},
  };
  for (const auto& [what, regions] : cases) {
    SCOPED_TRACE(what);
    // The program has steps at 0, 4, 9 and 11, so each refusal comes from the region list alone,
    // and every case gets the same message.
    const auto profile = region_profile_steps(schedule, program, regions);
    ASSERT_FALSE(profile.has_value());
    EXPECT_EQ(profile.error().message(),
              "profile regions must be nonempty and exactly partition the graph phases");
  }
}

TEST(RegionProfileSteps, ARegionWithoutStepOfTheTile) {
  const Schedule schedule = schedule_of(12);
  const StaticProfileRegion regions[] = {{"embed", {0, 4}}, {"body", {4, 9}}, {"head", {9, 12}}};
  struct Case {
    LoweredTileProgram program;
    const char* message;
  };
  // When body [4,9) or head [9,12) lacks a step, the message names it; when the tile has no step
  // before the first region's end at 4, as with phases 5 and 9 or an empty program, the message
  // names no region.
  const Case cases[] = {
      {program_at({0, 3, 9, 11}), "profile region body has no lowered tile step"},
      {program_at({0, 3, 4, 8}), "profile region head has no lowered tile step"},
      // Nothing before the first region's end at all.
      {program_at({5, 9}), "profile region has no lowered tile step"},
      {program_at({}), "profile region has no lowered tile step"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto profile = region_profile_steps(schedule, c.program, regions);
    ASSERT_FALSE(profile.has_value());
    EXPECT_EQ(profile.error().message(), c.message);
  }
}

// Builds default steps at the given phases, each already holding an active entry, so the tests can
// see that the region label is appended after existing metadata and does not replace it.
std::vector<ProfileStep> steps_at(std::initializer_list<std::uint32_t> phases) {
  std::vector<ProfileStep> out;
  for (const auto phase : phases) {
    ProfileStep step;
    step.phase = phase;
    step.metadata.push_back({"active", "true"});
    out.push_back(step);
  }
  return out;
}

TEST(AnnotateSemanticRegions, NamesTheRegionHoldingEachPhase) {
  const StaticProfileRegion regions[] = {{"early", {0, 5}}, {"late", {5, 10}}};
  // A synchronisation and an exchange step share phase 5.
  auto steps = steps_at({0, 4, 5, 5, 9});
  ASSERT_TRUE(annotate_semantic_regions(steps, regions));
  // Phases 0 and 4 fall in early [0,5); both steps at phase 5, which is early's excluded end, and
  // the step at 9 fall in late [5,10).
  const char* expected[] = {"early", "early", "late", "late", "late"};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_THAT(steps[i].metadata, ElementsAre(ProfileMetadata{"active", "true"},
                                               ProfileMetadata{"semantic_region", expected[i]}));
  }
}

TEST(AnnotateSemanticRegions, APhaseOutsideEveryRegionFails) {
  // The regions leave phases 5 to 7 uncovered and stop at 10: phase 7 lies in the gap, 5 is
  // early's excluded end, and 10 is late's excluded end.
  const StaticProfileRegion regions[] = {{"early", {0, 5}}, {"late", {8, 10}}};
  struct Case {
    std::uint32_t phase;
    const char* message;
  };
  const Case cases[] = {{7, "profile phase 7 is outside the semantic regions"},
                        {5, "profile phase 5 is outside the semantic regions"},
                        {10, "profile phase 10 is outside the semantic regions"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    auto steps = steps_at({1, c.phase, 9});
    const auto annotated = annotate_semantic_regions(steps, regions);
    ASSERT_FALSE(annotated.has_value());
    EXPECT_EQ(annotated.error().message(), c.message);
    // Steps before the failing one keep their label; later ones are not reached.
    EXPECT_EQ(value_of(steps[0], "semantic_region"), "early");
    EXPECT_EQ(value_of(steps[2], "semantic_region"), "(absent)");
  }
  // With no steps, even an empty region list succeeds; a single step checked against an empty list
  // fails on its phase 0.
  std::vector<ProfileStep> none;
  EXPECT_TRUE(annotate_semantic_regions(none, {}));
  auto one = steps_at({0});
  EXPECT_EQ(annotate_semantic_regions(one, {}).error().message(),
            "profile phase 0 is outside the semantic regions");
}

}  // namespace
}  // namespace qel_runtime
