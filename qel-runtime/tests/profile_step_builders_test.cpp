// The profile step builders: operation texts, kernels, metadata names, values and order, and
// the two metadata filters, on the small fixture schedule.
#include "profile_step_builders.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "profile_fixture.hpp"

namespace qel_runtime {
namespace {

using namespace profile_fixture;
using qel_package::ProfileMetadata;
using qel_package::ProfileStepKind;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// Unsigned values print in decimal up to the full 64-bit maximum, bools as true or false, strings
// unchanged, and a TensorId as its number; hex_address prints lower-case hex after 0x with no
// padding, so zero prints as 0x0.
TEST(ProfileMetadata, TextForms) {
  EXPECT_EQ(profile_metadata("n", 0u).value, "0");
  EXPECT_EQ(profile_metadata("n", std::uint64_t{18446744073709551615u}).value,
            "18446744073709551615");
  EXPECT_EQ(profile_metadata("b", true).value, "true");
  EXPECT_EQ(profile_metadata("b", false).value, "false");
  EXPECT_EQ(profile_metadata("t", std::string("as is")).value, "as is");
  EXPECT_EQ(profile_metadata("id", TensorId{42}).value, "42");
  for (const auto& [address, text] :
       {std::pair{0x80000u, "0x80000"}, std::pair{0x50180u, "0x50180"}, std::pair{0u, "0x0"},
        std::pair{0xe7ffcu, "0xe7ffc"}}) {
    EXPECT_EQ(hex_address(address), text);
  }
}

TEST(ComputeProfileStep, EveryOperandArgumentAndCommandEntryInOrder) {
  const Schedule schedule = small_schedule();
  // This is phase 1's first command, the gemm, which belongs to tile 1.
  auto command = lowered(schedule.phases[1].compute()->commands[0], 1);
  // Setting the output tensor to 10 is what makes output_tensor read 10 in the expected metadata.
  command.output = TensorId{10};
  const auto step = compute_profile_step(0x1'0000'0004, command);
  EXPECT_EQ(step.local_index, 4u);  // low 32 bits
  EXPECT_EQ(step.phase, 1u);
  EXPECT_EQ(step.epoch, 0u);
  EXPECT_EQ(step.kind, ProfileStepKind::Compute);
  EXPECT_EQ(step.kernel, "gemm_f32_init_small_rows");
  EXPECT_EQ(step.operation, "layer 0 gemm");
  // The order is fixed: specialization entries (role, shape, worker count, alignment), then output
  // tensor and address, then each input's tensor and address, then the arguments, then the
  // command's own metadata entries, label included.
  EXPECT_THAT(
      step.metadata,
      ElementsAre(
          ProfileMetadata{"role", "blocked-gemm"}, ProfileMetadata{"shape", "13x64x64"},
          ProfileMetadata{"worker_count", "6"}, ProfileMetadata{"alignment", "8"},
          ProfileMetadata{"output_tensor", "10"}, ProfileMetadata{"output_address", "0x80000"},
          ProfileMetadata{"input_0_tensor", "3"}, ProfileMetadata{"input_0_address", "0x50180"},
          ProfileMetadata{"input_1_tensor", "5"}, ProfileMetadata{"input_1_address", "0x50280"},
          ProfileMetadata{"argument_0", "13"}, ProfileMetadata{"argument_1", "64"},
          ProfileMetadata{"label", "layer 0 gemm"}, ProfileMetadata{"layer", "0"},
          ProfileMetadata{"output_block_row", "0"}));
}

TEST(ComputeProfileStep, OperationTextFromLabelRoleOrKernel) {
  const Schedule schedule = small_schedule();
  const auto copy = lowered(schedule.phases[1].compute()->commands[1], 1);
  struct Case {
    const char* role;
    const char* label;  // nullptr: none
    const char* operation;
  };
  // A label, when present, is the whole operation text; without one, the text is the kernel name,
  // followed by the role in parentheses only when the role is not empty.
  const Case cases[] = {{"gemm-output", nullptr, "copy_u64 (gemm-output)"},
                        {"", nullptr, "copy_u64"},
                        {"gemm-output", "copy out", "copy out"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    // Each case works on a fresh copy, so a label set in one case does not carry into the next.
    auto command = copy;
    command.specialization.role = std::string(c.role);
    if (c.label != nullptr) command.metadata.insert_or_assign("label", c.label);
    EXPECT_EQ(compute_profile_step(0, command).operation, c.operation);
  }
}

TEST(ComputeProfileStep, InputsPairedUpToTheShorterList) {
  const Schedule schedule = small_schedule();
  auto command = lowered(schedule.phases[1].compute()->commands[0], 1);
  // Dropping the last input address leaves one address against two input tensors, and only input_0
  // entries appear, because inputs are paired up to the shorter list.
  command.input_addresses = command.input_addresses.first(command.input_addresses.size() - 1);
  command.arguments = {};
  // With no arguments and empty metadata, no argument_ entries or metadata entries are added.
  command.metadata = Metadata{};
  command.specialization.shape.clear();
  const auto step = compute_profile_step(0, command);
  EXPECT_THAT(names(step),
              ElementsAre("role", "shape", "worker_count", "alignment", "output_tensor",
                          "output_address", "input_0_tensor", "input_0_address"));
  // A cleared shape still yields a shape entry, with empty text.
  EXPECT_EQ(value_of(step, "shape"), "");
}

TEST(PhaseComputeProfileStep, TheTilesCommandsAsOneStep) {
  const Schedule schedule = small_schedule();
  // The arguments are tile 1, local index 3 and phase 1; tile 1 runs two commands in phase 1, so
  // active_commands reads 2, and no output, input or argument entries are added.
  const auto step = phase_compute_profile_step(indexed(schedule), 1, 3, 1);
  EXPECT_EQ(step.local_index, 3u);
  EXPECT_EQ(step.phase, 1u);
  EXPECT_EQ(step.kind, ProfileStepKind::Compute);
  EXPECT_EQ(step.kernel, "gemm_f32_init_small_rows");
  EXPECT_EQ(step.operation, "layer 0 gemm");
  // Described by the first of the tile's two commands; the label is the operation text only.
  EXPECT_THAT(
      step.metadata,
      ElementsAre(ProfileMetadata{"role", "blocked-gemm"}, ProfileMetadata{"shape", "13x64x64"},
                  ProfileMetadata{"worker_count", "6"}, ProfileMetadata{"active_commands", "2"},
                  ProfileMetadata{"layer", "0"}, ProfileMetadata{"output_block_row", "0"}));

  // Without a label the kernel names the step; a tile without command gets the idle step.
  const auto copy = phase_compute_profile_step(indexed(schedule), 0, 0, 1);
  // Compute_profile_step would give copy_u64 (gemm-output) for this unlabelled copy, but the phase
  // step names it by its kernel alone.
  EXPECT_EQ(copy.operation, "copy_u64");
  EXPECT_EQ(value_of(copy, "active_commands"), "1");
  // Tile 2 runs nothing in phase 1, so its step equals the idle step with the same local index 0
  // and phase 1.
  EXPECT_EQ(phase_compute_profile_step(indexed(schedule), 2, 0, 1),
            idle_compute_profile_step(indexed(schedule), 0, OpId{7}, 1));
}

TEST(PhaseComputeProfileStepDeathTest, AnExchangePhaseStopsTheProgram) {
  const Schedule schedule = small_schedule();
  // Phase 0 is an exchange phase, so asking for its compute step aborts instead of returning an
  // error.
  EXPECT_DEATH((void)phase_compute_profile_step(indexed(schedule), 1, 0, 0),
               "expected a compute phase");
}

TEST(IdleComputeProfileStep, DescribesThePhaseByWhatAllCommandsShare) {
  const Schedule schedule = small_schedule();
  // Kernel, role and shape are those of the phase's first command, the gemm, even though the copy
  // command differs; only the metadata entries are narrowed to what every command shares.
  const auto step = idle_compute_profile_step(indexed(schedule), 5, OpId{7}, 1);
  EXPECT_EQ(step.local_index, 5u);
  EXPECT_EQ(step.kind, ProfileStepKind::Idle);
  EXPECT_EQ(step.kernel, "");
  EXPECT_EQ(step.operation, "idle during gemm_f32_init_small_rows (blocked-gemm)");
  // All three commands say layer 0; output_block_row differs, and the label is missing from
  // the copy command.
  EXPECT_THAT(
      step.metadata,
      ElementsAre(ProfileMetadata{"active", "false"},
                  ProfileMetadata{"scheduled_kernel", "gemm_f32_init_small_rows"},
                  ProfileMetadata{"scheduled_role", "blocked-gemm"},
                  ProfileMetadata{"scheduled_shape", "13x64x64"}, ProfileMetadata{"layer", "0"}));

  Schedule labelled = schedule;
  for (auto& command : labelled.phases[1].compute()->commands)
    command.metadata.insert_or_assign("label", "same");
  // Even a label shared by every command is left out of the idle step.
  EXPECT_THAT(names(idle_compute_profile_step(indexed(labelled), 0, OpId{7}, 1)),
              Not(Contains("label")));
}

TEST(IdleComputeProfileStep, APhaseWithoutCommands) {
  const Schedule schedule = small_schedule();
  // Phase 3 has no commands, so the operation text falls back to the op id, and active=false is
  // the only entry.
  const auto step = idle_compute_profile_step(indexed(schedule), 0, OpId{8}, 3);
  EXPECT_EQ(step.operation, "idle compute op 8");
  EXPECT_EQ(step.phase, 3u);
  EXPECT_THAT(step.metadata, ElementsAre(ProfileMetadata{"active", "false"}));
}

TEST(ExchangeProfileStep, SendsReceivesAndTheNextKernel) {
  const Schedule schedule = small_schedule();
  // Every epoch of the phase lists all of the tile's transfers of the phase.
  for (std::uint64_t epoch : {0u, 1u, 2u}) {
    SCOPED_TRACE(epoch);
    // The arguments are tile 1, local index 7, phase 0, then the epoch and the active flag.
    const auto step = exchange_profile_step(indexed(schedule), 1, 7, 0, epoch, true);
    EXPECT_EQ(step.local_index, 7u);
    EXPECT_EQ(step.phase, 0u);
    EXPECT_EQ(step.epoch, epoch);
    EXPECT_EQ(step.kind, ProfileStepKind::Exchange);
    EXPECT_EQ(step.kernel, "");
    EXPECT_EQ(step.operation, "exchange for gemm_f32_init_small_rows (blocked-gemm)");
    // Tile 1 sends tensor 4 (128 bytes) and receives tensors 3 and 5 (256 + 64 = 320 bytes); the
    // next_ entries describe tile 1's first command in phase 1, with its metadata keys prefixed
    // and its label left out.
    EXPECT_THAT(
        step.metadata,
        ElementsAre(ProfileMetadata{"active", "true"}, ProfileMetadata{"send_count", "1"},
                    ProfileMetadata{"receive_count", "2"}, ProfileMetadata{"send_bytes", "128"},
                    ProfileMetadata{"receive_bytes", "320"},
                    ProfileMetadata{"send_0", "tensor=4,destination_tile=0,bytes=128"},
                    ProfileMetadata{"receive_0", "tensor=3,source_tile=0,bytes=256"},
                    ProfileMetadata{"receive_1", "tensor=5,source_tile=2,bytes=64"},
                    ProfileMetadata{"next_kernel", "gemm_f32_init_small_rows"},
                    ProfileMetadata{"next_role", "blocked-gemm"},
                    ProfileMetadata{"next_layer", "0"},
                    ProfileMetadata{"next_output_block_row", "0"}));
  }
}

TEST(ExchangeProfileStep, NextCommandOfTheTileElseOfThePhase) {
  const Schedule schedule = small_schedule();
  struct Case {
    std::uint16_t tile;
    const char* operation;
    const char* next_kernel;
  };
  // The operation text and next_ entries follow the tile's own next command; active=false from the
  // last argument shows through unchanged.
  const Case cases[] = {
      {0, "exchange for copy_u64 (gemm-output)", "copy_u64"},
      // Tile 2 has no command in phase 1: the phase's first command is named.
      {2, "exchange for gemm_f32_init_small_rows (blocked-gemm)", "gemm_f32_init_small_rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tile);
    const auto step = exchange_profile_step(indexed(schedule), c.tile, 0, 0, 0, false);
    EXPECT_EQ(step.operation, c.operation);
    EXPECT_EQ(value_of(step, "next_kernel"), c.next_kernel);
    EXPECT_EQ(value_of(step, "active"), "false");
  }

  // A tile that neither sends nor receives still names what runs next.
  Schedule quiet = schedule;
  quiet.phases[0].exchange()->transfers.clear();
  // With every transfer cleared, the counts and byte totals are 0, but the next-command text
  // remains.
  const auto step = exchange_profile_step(indexed(quiet), 2, 0, 0, 0, false);
  EXPECT_EQ(step.operation, "exchange for gemm_f32_init_small_rows (blocked-gemm)");
  EXPECT_EQ(value_of(step, "send_count"), "0");
  EXPECT_EQ(value_of(step, "receive_bytes"), "0");
}

TEST(ExchangeProfileStep, NoNextEntriesWithoutAComputePhaseWithCommands) {
  Schedule schedule = small_schedule();
  // Phase 2 is followed by a compute phase that runs nothing.
  const auto before_empty = exchange_profile_step(indexed(schedule), 0, 0, 2, 0, true);
  // Phase 3 runs no command, so the text falls back to the phase number and no next_ entries
  // exist; in phase 2, tile 0 only receives, once.
  EXPECT_EQ(before_empty.operation, "exchange phase 2");
  EXPECT_THAT(names(before_empty), ElementsAre("active", "send_count", "receive_count",
                                               "send_bytes", "receive_bytes", "receive_0"));
  // The last phase of the schedule.
  schedule.phases.pop_back();
  // Without phase 3, phase 2 is the last phase and no following phase is left to describe.
  const auto last = exchange_profile_step(indexed(schedule), 0, 0, 2, 0, true);
  EXPECT_EQ(last.operation, "exchange phase 2");
  EXPECT_EQ(value_of(last, "next_kernel"), "(absent)");
}

TEST(SynchronizationProfileStep, KeepsOnlyActivityAndWhatRunsNext) {
  Schedule schedule = small_schedule();
  auto& commands = schedule.phases[1].compute()->commands;
  // An extra key on the gemm shows which command metadata the sync step keeps: layer and
  // layer_kind appear with next_ prefixes, while output_block_row, which the exchange step
  // carries, does not.
  commands[0].metadata.insert_or_assign("layer_kind", "dense");
  const auto exchange = exchange_profile_step(indexed(schedule), 1, 4, 0, 1, true);
  const auto sync = synchronization_profile_step(indexed(schedule), 1, 4, 0, 1, true);
  // The sync step reuses the exchange step's operation text and kernel, but has no count, byte or
  // transfer entries.
  EXPECT_EQ(sync.operation, "sync before " + exchange.operation);
  EXPECT_EQ(sync.kind, ProfileStepKind::Synchronization);
  EXPECT_EQ(sync.kernel, exchange.kernel);
  EXPECT_EQ(sync.local_index, 4u);
  EXPECT_EQ(sync.phase, 0u);
  EXPECT_EQ(sync.epoch, 1u);
  EXPECT_THAT(sync.metadata, ElementsAre(ProfileMetadata{"active", "true"},
                                         ProfileMetadata{"next_kernel", "gemm_f32_init_small_rows"},
                                         ProfileMetadata{"next_role", "blocked-gemm"},
                                         ProfileMetadata{"next_layer", "0"},
                                         ProfileMetadata{"next_layer_kind", "dense"}));
}

TEST(CompactExchangeProfile, DropsThePerTransferEntries) {
  const Schedule schedule = small_schedule();
  auto step = exchange_profile_step(indexed(schedule), 1, 0, 0, 0, true);
  const auto full = step;
  compact_exchange_profile(step);
  // Compaction removes only the send_i and receive_i entries; counts, byte totals, next_ entries
  // and operation text stay.
  EXPECT_THAT(names(step),
              ElementsAre("active", "send_count", "receive_count", "send_bytes", "receive_bytes",
                          "next_kernel", "next_role", "next_layer", "next_output_block_row"));
  EXPECT_EQ(step.operation, full.operation);
  EXPECT_EQ(value_of(step, "receive_bytes"), "320");

  // Built compact from the start, on tiles that send, receive or neither, before a compute
  // phase and before none.
  for (const auto& [tile, phase] :
       {std::pair<std::uint16_t, std::uint64_t>{0, 0}, {1, 0}, {2, 0}, {0, 2}, {1, 2}}) {
    SCOPED_TRACE(testing::Message() << "tile " << tile << " phase " << phase);
    // Building compact directly must equal building in full and then compacting, for each listed
    // tile and phase pair.
    auto compacted = exchange_profile_step(indexed(schedule), tile, 3, phase, 1, false);
    compact_exchange_profile(compacted);
    EXPECT_EQ(compact_exchange_profile_step(indexed(schedule), tile, 3, phase, 1, false),
              compacted);
  }
}

}  // namespace
}  // namespace qel_runtime
