/*
 * Checks the value types a schedule is built from: how allocation kinds print and compare, which
 * phases an allocation is live in, that a specialization key's members survive reassigning their
 * neighbours, that copying a schedule gives a deep copy, and that lowered exchange rows are shared
 * buffers. Each test builds its values directly and checks them through public members and
 * accessors, without depending on any other test.
 */
#include "qel_compiler/schedule.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel_compiler/lowered.hpp"

namespace qel_compiler {
namespace {

// Both home forms report a home address and staging does not; kForever prints as
// 18446744073709551615, the largest 64-bit value.
TEST(AllocationKind, DebugFormsEqualityAndHomeAddress) {
  struct Case {
    AllocationKind kind;
    const char* debug;
    bool has_home_address;
  };
  const Case cases[] = {
      {AllocationKind::Home{}, "Home", true},
      {AllocationKind::HomeAlias{TensorId{4}}, "HomeAlias { source: TensorId(4) }", true},
      {AllocationKind::ExchangeStaging{7}, "ExchangeStaging { phase: 7 }", false},
      {AllocationKind::ExchangeStaging{kForever}, "ExchangeStaging { phase: 18446744073709551615 }",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.kind.debug(), c.debug);
    EXPECT_EQ(c.kind.has_home_address(), c.has_home_address);
  }
  // A default-constructed kind equals Home, and HomeAlias compares its source tensor, so aliases
  // of tensors 4 and 5 differ.
  EXPECT_EQ(AllocationKind(), AllocationKind::Home{});
  EXPECT_NE(AllocationKind(AllocationKind::HomeAlias{TensorId{4}}),
            AllocationKind::HomeAlias{TensorId{5}});
  EXPECT_NE(AllocationKind(AllocationKind::ExchangeStaging{0}), AllocationKind::Home{});
}

TEST(Allocation, LifetimeIncludesItsStartAndExcludesItsEnd) {
  const Allocation bounded{TensorId{1}, 0, 0x60000, 4, 3, 5, AllocationKind::Home{}};
  EXPECT_FALSE(bounded.live_in(2));
  EXPECT_TRUE(bounded.live_in(3));
  EXPECT_TRUE(bounded.live_in(4));
  EXPECT_FALSE(bounded.live_in(5));
  // An end of kForever alone does not make an allocation permanent: is_permanent also needs the
  // start to be 0, as the next allocation shows.
  const Allocation forever{TensorId{1}, 0, 0x60000, 4, 3, kForever, AllocationKind::Home{}};
  EXPECT_TRUE(forever.live_in(kForever - 1));
  EXPECT_FALSE(forever.is_permanent());
  EXPECT_TRUE(
      (Allocation{TensorId{1}, 0, 0x60000, 4, 0, kForever, AllocationKind::Home{}}).is_permanent());
}

// The worker count and the alignment live in the free last bytes of the shape and the role,
// so every way of replacing those must leave their neighbours alone.
TEST(SpecializationKey, ReplacingTextsAndShapesKeepsTheMembersBesideThem) {
  // Role is reassigned from both a Text and a string literal, shape to a new value and then an
  // empty one, and operation is moved out and back; worker_count and alignment must keep their
  // values through all of it.
  SpecializationKey key{.operation = Text(std::string("gemm_f32")),
                        .shape = {13, 64, 64},
                        .worker_count = 6,
                        .role = Text(std::string("output-wave-0-rows-0..13")),
                        .alignment = 32};
  // Copied before any change, so the checks on before also show that the copy's texts and shape do
  // not follow later writes to key.
  const SpecializationKey before = key;
  key.role = Text(std::string("layer-4"));
  key.role = "blocked-gemm";
  key.shape = KernelShape{328};
  key.shape = KernelShape{};
  Text taken = std::move(key.operation);
  key.operation = std::move(taken);
  EXPECT_EQ(key.worker_count, 6);
  EXPECT_EQ(key.alignment, 32u);
  EXPECT_EQ(key.operation, "gemm_f32");
  EXPECT_EQ(key.role, "blocked-gemm");
  EXPECT_TRUE(key.shape.empty());
  EXPECT_EQ(before.role, "output-wave-0-rows-0..13");
  EXPECT_EQ(before.shape, (std::vector<std::uint64_t>{13, 64, 64}));
  EXPECT_EQ(before.alignment, 32u);
  // Restoring the two replaced members makes key equal to before again, which shows that no other
  // member was touched.
  key.role = before.role;
  key.shape = before.shape;
  EXPECT_EQ(key, before);
}

TEST(Schedule, CopiesAreIndependentOfTheOriginal) {
  Schedule original;
  original.tile_count = 2;
  original.phases.push_back(Phase::Exchange{{Transfer{0, 1, TensorId{3}, 64}}});
  original.phases.push_back(Phase::Compute{
      OpId{1},
      {KernelCommand{.tile = 1,
                     .output = TensorId{4},
                     .inputs = {TensorId{3}, TensorId{3}},
                     .arguments = {12, 2, 0},
                     .specialization = {"gelu_c16_to_a8", {12, 64}, 6, std::string("layer-0"), 8},
                     .metadata = {{"label", "MLP layer 0 GeLU"}}}}});
  original.allocations.push_back(
      Allocation{TensorId{3}, 1, 0x50000, 64, 0, 1, AllocationKind::ExchangeStaging{0}});

  // Metadata, inputs and an address are changed on the copy only, and the original must keep all
  // three, so each nested container is copied rather than shared.
  Schedule copy = original;
  ASSERT_EQ(copy, original);
  copy.phases[1].compute()->commands[0].metadata.insert_or_assign("label", "changed");
  copy.phases[1].compute()->commands[0].inputs.push_back(TensorId{9});
  copy.allocations[0].address = 0x50100;
  EXPECT_NE(copy, original);
  const KernelCommand& kept = original.phases[1].compute()->commands[0];
  EXPECT_EQ(kept.metadata.find("label"), "MLP layer 0 GeLU");
  EXPECT_EQ(kept.inputs.size(), 2u);
  EXPECT_EQ(original.allocations[0].address, 0x50000u);
  // Phase 0 is an exchange, so its compute() accessor returns null.
  EXPECT_EQ(original.phases[0].compute(), nullptr);
}

TEST(LoweredTileStep, RowsAreSharedBetweenStepsOfManyTiles) {
  const ExchangeRow inactive = make_exchange_row(
      std::vector<std::uint32_t>{0x40c00000, 0x41800001, 0x43a00000, 0, 0, 0, 0, 0, 0});
  std::vector<LoweredTileProgram> programs(3);
  for (std::uint16_t t = 0; t < 3; ++t) {
    programs[t].tile = t;
    programs[t].steps.emplace_back(LoweredTileStep::Exchange{0, 0, inactive});
  }
  // The local plus the three steps give a use count of 4, so the steps share one row rather than
  // holding copies of it.
  EXPECT_EQ(inactive.use_count(), 4);
  EXPECT_EQ(programs[2].steps[0].exchange()->row->front(), 0x40c00000u);
  EXPECT_EQ(programs[2].steps[0].compute(), nullptr);
}

}  // namespace
}  // namespace qel_compiler
