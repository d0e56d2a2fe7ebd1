// The schedule index of the profile builders: per-tile transfers and commands in phase order,
// and queries outside what the schedule holds.
#include "profile_schedule_index.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "profile_fixture.hpp"

namespace qel_runtime {
namespace {

using namespace profile_fixture;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

std::vector<std::uint64_t> tensors(std::span<const Transfer* const> transfers) {
  std::vector<std::uint64_t> out;
  for (const auto* transfer : transfers) out.push_back(transfer->tensor.value);
  return out;
}

TEST(ProfileScheduleIndex, TransfersByTileInPhaseOrder) {
  Schedule schedule = small_schedule();
  auto& transfers = schedule.phases[0].exchange()->transfers;
  transfers.push_back(Transfer{0, 1, TensorId{20}, 4});
  transfers.push_back(Transfer{2, 0, TensorId{21}, 4});
  const ProfileScheduleIndex index(schedule);
  EXPECT_THAT(tensors(index.sends(0, 0)), ElementsAre(3, 20));
  EXPECT_THAT(tensors(index.receives(0, 1)), ElementsAre(3, 5, 20));
  EXPECT_THAT(tensors(index.receives(0, 0)), ElementsAre(4, 21));
  EXPECT_THAT(tensors(index.sends(2, 1)), ElementsAre(9));
  // A compute phase, a phase beyond the schedule, a tile beyond the schedule's tiles.
  EXPECT_TRUE(index.sends(1, 1).empty());
  EXPECT_TRUE(index.receives(4, 1).empty());
  EXPECT_TRUE(index.sends(0, 3).empty());
}

TEST(ProfileScheduleIndex, CommandsByTile) {
  Schedule schedule = small_schedule();
  // A command on a tile that the schedule does not count is still found.
  schedule.phases[1].compute()->commands.push_back(copy_command(40, 30));
  const ProfileScheduleIndex index(schedule);
  const auto& commands = schedule.phases[1].compute()->commands;
  struct Case {
    std::uint64_t phase;
    std::uint16_t tile;
    std::vector<const KernelCommand*> found;
  };
  const Case cases[] = {{1, 1, {&commands[0], &commands[2]}},
                        {1, 0, {&commands[1]}},
                        {1, 2, {}},
                        {1, 40, {&commands[3]}},
                        {1, 41, {}},
                        {0, 1, {}},
                        {3, 1, {}},
                        {9, 1, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "phase " << c.phase << " tile " << c.tile);
    EXPECT_THAT(index.commands(c.phase, c.tile), ElementsAreArray(c.found));
  }
}

}  // namespace
}  // namespace qel_runtime
