/*
 * Tests Schedule::lower_tile_programs, which turns a schedule's phases into one step list per tile
 * for the k730 topology. An exchange phase with transfers gives every tile an exchange step
 * carrying a row, and a compute phase gives a tile one compute step per command it runs, or one
 * idle step if it runs none. Each command's output and inputs are resolved to addresses through
 * the schedule's allocations. The tests build small schedules with the fixture's home, staging and
 * transfer helpers, then check the steps, row sharing, the lifetime of copied programs and the
 * error messages of failed lowerings.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lowering_fixture.hpp"
#include "qel_compiler/lowered.hpp"
#include "qel_compiler/lowering.hpp"
#include "qel_exchange/topology.hpp"
#include "qel_support_testing/captured_log.hpp"

namespace qel_compiler {
namespace {

using testing::home;
using testing::staging;
using testing::transfer;

// The row expected for tiles that take part in no transfer of an exchange; its words are compared
// exactly as given.
const std::vector<std::uint32_t> kInactiveRow = {0x40c00000, 0x41800001, 0x43a00000, 0, 0,
                                                 0,          0,          0,          0};

// The topology is static const, so it is built once and shared by every call in every test.
std::expected<std::vector<LoweredTileProgram>, CompileError> lower(const Schedule& schedule) {
  static const qel_exchange::Topology topology = qel_exchange::Topology::k730();
  return schedule.lower_tile_programs(topology);
}

KernelCommand command(std::uint16_t tile, std::uint64_t output, std::vector<TensorId> inputs,
                      std::vector<std::uint32_t> arguments = {}) {
  KernelCommand c;
  c.tile = tile;
  c.output = TensorId{output};
  c.inputs = std::move(inputs);
  c.arguments = std::move(arguments);
  // Every command gets the same specialization and metadata, so comparisons check that lowering
  // carries them through unchanged.
  c.specialization = SpecializationKey{"copy_u64", {16}, 6, "gemm-output", 8};
  c.metadata = Metadata{{"label", "copy"}, {"rows", "4"}};
  return c;
}

// Tiles 1 and 2 exchange in phase 0; tile 3 runs two commands in phase 1, reading tensor 5
// where phase 0 staged it and tensor 7 at its home. The op number differs from the phase
// index on purpose: steps carry both.
Schedule exchange_then_compute() {
  Schedule s;
  s.tile_count = 4;
  s.phases.emplace_back(Phase::Exchange{{transfer(1, 2, 5), transfer(2, 1, 6)}});
  s.phases.emplace_back(Phase::Compute{
      OpId{7},
      {command(3, 8, {TensorId{7}, TensorId{7}}, {16, 2, 4}), command(3, 9, {TensorId{5}})}});
  // Each transferred tensor has a home on its sender and staging on its receiver; tile 3 also
  // holds a staging copy of tensor 5 at 0x50400, which the second command reads instead of tensor
  // 5's home at 0x61000.
  s.allocations = {home(5, 1, 0x60000),       home(6, 2, 0x60000), staging(5, 2, 0x50000, 0),
                   staging(6, 1, 0x50000, 0), home(5, 3, 0x61000), staging(5, 3, 0x50400, 0, 0, 1),
                   home(7, 3, 0x62000),       home(8, 3, 0x63000), home(9, 3, 0x64000)};
  return s;
}

TEST(TileProgramLowering, ExchangeRowsAndTheSharedInactiveRow) {
  // Captures qel_compiler debug events so that the summary event can be checked at the end.
  qel_support_testing::CapturedLog events("qel_compiler=debug");
  const auto programs = lower(exchange_then_compute());
  ASSERT_TRUE(programs.has_value()) << programs.error().message();
  ASSERT_EQ(programs->size(), 4u);
  std::vector<ExchangeRow> rows;
  for (std::uint16_t tile = 0; tile < 4; ++tile) {
    const LoweredTileProgram& program = (*programs)[tile];
    EXPECT_EQ(program.tile, tile);
    ASSERT_FALSE(program.steps.empty());
    // Every tile, including tiles 0 and 3 with no transfers, starts with the exchange step for
    // phase 0, epoch 0.
    const auto* exchange = program.steps[0].exchange();
    ASSERT_NE(exchange, nullptr);
    EXPECT_EQ(exchange->phase, 0u);
    EXPECT_EQ(exchange->epoch, 0u);
    rows.push_back(exchange->row);
  }
  EXPECT_EQ(*rows[0], kInactiveRow);
  // Tiles 0 and 3 hold the same row pointer, not only equal contents.
  EXPECT_EQ(rows[0], rows[3]) << "tiles outside the exchange share one buffer";
  // Tiles 1 and 2 both send and receive, so each gets its own row; the two rows match in their
  // first and last words but are distinct buffers.
  for (const std::size_t tile : {1u, 2u}) {
    EXPECT_EQ(rows[tile]->front(), 0x41800003u);
    EXPECT_EQ(rows[tile]->back(), 0x43a00000u);
  }
  EXPECT_NE(rows[1], rows[2]);

  // Exactly one summary event is expected, carrying the number of tiles lowered.
  const auto summary = events.fields_of("lowered per-tile programs");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0]["tiles"], 4);
}

TEST(TileProgramLowering, ComputeStepsAndIdleSteps) {
  const auto programs = lower(exchange_then_compute());
  ASSERT_TRUE(programs.has_value()) << programs.error().message();
  // Tiles 0 to 2 run no command in phase 1, so each gets one idle step naming op 7 and phase index
  // 1, the two numbers being deliberately different.
  for (std::uint16_t tile = 0; tile < 3; ++tile) {
    SCOPED_TRACE(tile);
    const auto& steps = (*programs)[tile].steps;
    ASSERT_EQ(steps.size(), 2u);
    ASSERT_NE(steps[1].idle_compute(), nullptr);
    EXPECT_EQ(*steps[1].idle_compute(), (LoweredTileStep::IdleCompute{OpId{7}, 1}));
  }

  // Tile 3 runs both commands of phase 1 in their order, one compute step each, after its exchange
  // step.
  const auto& steps = (*programs)[3].steps;
  ASSERT_EQ(steps.size(), 3u);
  ASSERT_NE(steps[1].compute(), nullptr);
  ASSERT_NE(steps[2].compute(), nullptr);
  const KernelCommand first = command(3, 8, {TensorId{7}, TensorId{7}}, {16, 2, 4});
  // Both inputs are tensor 7, which has no staging on tile 3, so both resolve to its home at
  // 0x62000; the output resolves to tensor 8's home at 0x63000.
  const std::vector<std::uint32_t> first_addresses = {0x62000, 0x62000};
  const LoweredComputeCommand expected_first{OpId{7},         1,
                                             TensorId{8},     first.inputs,
                                             0x63000,         first_addresses,
                                             first.arguments, first.specialization,
                                             first.metadata};
  EXPECT_EQ(*steps[1].compute()->command, expected_first);
  const LoweredComputeCommand& second = *steps[2].compute()->command;
  EXPECT_EQ(second.output, TensorId{9});
  EXPECT_EQ(second.output_address, 0x64000u);
  EXPECT_EQ(second.input_addresses, std::vector<std::uint32_t>{0x50400})
      << "an input staged for this phase is read from the staging area";
}

// Commands keep their lists in storage of their tile's own, which every copy of a program
// shares: a copy must read the right lists after the schedule and the other copies are gone.
TEST(TileProgramLowering, CopiesOutliveTheScheduleAndTheOriginals) {
  Schedule s;
  s.tile_count = 3;
  std::vector<Allocation> allocations;
  for (std::uint16_t tile = 0; tile < 3; ++tile) {
    for (std::uint64_t tensor = 1; tensor <= 6; ++tensor) {
      // Tensor n has its home at 0x60000 + n * 0x1000 on every tile, so the expected input
      // addresses can be computed from the tensor ids further down.
      const auto address = 0x60000 + 0x1000 * static_cast<std::uint32_t>(tensor);
      allocations.push_back(home(tensor, tile, address));
    }
  }
  s.allocations = allocations;
  s.phases.emplace_back(
      Phase::Compute{OpId{0},
                     {command(2, 1, {TensorId{2}, TensorId{3}}, {11}),
                      command(0, 4, {TensorId{5}}, {12, 13}), command(2, 6, {TensorId{1}})}});
  s.phases.emplace_back(Phase::Compute{OpId{1},
                                       {command(1, 2, {TensorId{3}, TensorId{3}, TensorId{4}}, {}),
                                        command(2, 5, {TensorId{6}}, {14})}});
  // Kept so that the expected commands can still be read after s is cleared.
  const Schedule source = s;

  std::vector<LoweredTileProgram> copies;
  {
    const auto programs = lower(s);
    ASSERT_TRUE(programs.has_value()) << programs.error().message();
    // The programs are copied, then the originals go out of scope and s is reset, so the copies
    // are left as the only holders of their shared storage.
    copies = *programs;
    s = Schedule{};
  }
  // Pointers into source's commands, grouped by tile in phase order and then command order, which
  // is the order each tile's compute steps must follow.
  std::vector<std::vector<const KernelCommand*>> expected(3);
  for (const Phase& phase : source.phases) {
    for (const KernelCommand& c : phase.compute()->commands) expected[c.tile].push_back(&c);
  }
  for (const LoweredTileProgram& program : copies) {
    SCOPED_TRACE(program.tile);
    std::size_t next = 0;
    for (const LoweredTileStep& step : program.steps) {
      // Idle and exchange steps are skipped; only compute steps consume an expected command.
      if (step.compute() == nullptr) continue;
      ASSERT_LT(next, expected[program.tile].size());
      const KernelCommand& want = *expected[program.tile][next++];
      const LoweredComputeCommand& got = *step.compute()->command;
      EXPECT_EQ(got.output, want.output);
      EXPECT_EQ(got.inputs, want.inputs);
      EXPECT_EQ(got.arguments, want.arguments);
      std::vector<std::uint32_t> addresses;
      for (const TensorId input : want.inputs) {
        addresses.push_back(0x60000 + 0x1000 * static_cast<std::uint32_t>(input.value));
      }
      EXPECT_EQ(got.input_addresses, addresses);
      EXPECT_EQ(got.metadata, want.metadata);
    }
    // Every expected command for the tile was matched, so none was dropped.
    EXPECT_EQ(next, expected[program.tile].size());
  }
}

TEST(TileProgramLowering, ProgramsFollowThePhasesAndTheTileCount) {
  Schedule s;
  s.tile_count = 3;
  // With no phases, each tile still gets a program, just one with no steps.
  const auto without_phases = lower(s);
  ASSERT_TRUE(without_phases.has_value());
  ASSERT_EQ(without_phases->size(), 3u);
  for (const LoweredTileProgram& p : *without_phases) EXPECT_TRUE(p.steps.empty());

  // An exchange without transfers adds nothing, and a compute phase with no commands makes every
  // tile idle, so each tile ends up with exactly one step.
  s.phases.emplace_back(Phase::Exchange{});
  s.phases.emplace_back(Phase::Compute{OpId{1}, {}});
  const auto programs = lower(s);
  ASSERT_TRUE(programs.has_value());
  for (const LoweredTileProgram& p : *programs) {
    ASSERT_EQ(p.steps.size(), 1u) << "an exchange without transfers leaves no step";
    EXPECT_NE(p.steps[0].idle_compute(), nullptr);
  }

  // Each compute phase decides anew which tiles idle.
  s.phases = {Phase::Compute{OpId{0}, {command(1, 8, {})}},
              Phase::Compute{OpId{1}, {command(2, 9, {})}}};
  s.allocations = {home(8, 1, 0x60000), home(9, 2, 0x60000)};
  const auto two_phases = lower(s);
  ASSERT_TRUE(two_phases.has_value()) << two_phases.error().message();
  // Tile 0 idles in both phases, tile 1 computes only in phase 0, and tile 2 only in phase 1.
  const char* const expected[3] = {"II", "CI", "IC"};  // per tile: Compute or IdleCompute
  for (const LoweredTileProgram& p : *two_phases) {
    std::string kinds;
    for (const LoweredTileStep& step : p.steps) kinds += step.compute() != nullptr ? 'C' : 'I';
    EXPECT_EQ(kinds, expected[p.tile]) << "tile " << p.tile;
  }

  // Zero tiles yield an empty list of programs rather than an error.
  s.tile_count = 0;
  s.phases.clear();
  s.allocations.clear();
  const auto no_tiles = lower(s);
  ASSERT_TRUE(no_tiles.has_value());
  EXPECT_TRUE(no_tiles->empty());
}

TEST(TileProgramLowering, Failures) {
  struct Case {
    const char* what;
    Schedule schedule;
    std::string message;
  };
  std::vector<Case> cases;
  // Each later case copies an earlier one and alters one thing, so each expected message follows
  // from that single change.
  Schedule outside;
  outside.tile_count = 4;
  outside.phases.emplace_back(Phase::Compute{OpId{0}, {command(7, 8, {})}});
  cases.push_back({"a command beyond the tile count", outside,
                   "invalid graph: compute command tile 7 exceeds tile count 4"});

  Schedule no_output = outside;
  // With the command on a valid tile, lowering now fails because output tensor 8 has no home
  // allocation.
  no_output.phases[0].compute()->commands[0].tile = 2;
  cases.push_back({"an output without a home", no_output,
                   "SRAM allocation failed: missing home allocation for tensor 8 on tile 2"});

  Schedule neither = no_output;
  // Adds an input that also has no allocation; the message still names tensor 8, so the output is
  // looked up before the inputs.
  neither.phases[0].compute()->commands[0].inputs = {TensorId{4}};
  cases.push_back({"the output is resolved before the inputs", neither,
                   "SRAM allocation failed: missing home allocation for tensor 8 on tile 2"});

  Schedule no_input = no_output;
  no_input.phases[0].compute()->commands[0].inputs = {TensorId{4}};
  // The output now has a home, but the staging allocation for tensor 4 is not used for this phase,
  // as the expected message shows, so the lookup falls back to a home for tensor 4 and fails.
  no_input.allocations = {home(8, 2, 0x60000), staging(4, 2, 0x50000, 0, 0, 0)};
  cases.push_back({"an input neither staged for the phase nor at home", no_input,
                   "SRAM allocation failed: missing home allocation for tensor 4 on tile 2"});

  Schedule bad_exchange = exchange_then_compute();
  // A transfer from tile 0 to itself is rejected, and the exchange lowering's message is returned
  // unchanged.
  bad_exchange.phases[0].exchange()->transfers.push_back(transfer(0, 0, 5));
  cases.push_back(
      {"exchange errors pass through", bad_exchange, "invalid graph: invalid exchange transfer"});

  // Every exchange is lowered before the first command is looked at.
  Schedule later_exchange = outside;
  // The bad exchange is appended after the compute phase whose tile 7 is out of range, yet the
  // exchange error is the one reported.
  later_exchange.phases.emplace_back(Phase::Exchange{{transfer(1, 1, 5)}});
  cases.push_back({"an exchange error of a later phase comes first", later_exchange,
                   "invalid graph: invalid exchange transfer"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto programs = lower(c.schedule);
    ASSERT_FALSE(programs.has_value());
    EXPECT_EQ(programs.error().message(), c.message);
  }
}

}  // namespace
}  // namespace qel_compiler
