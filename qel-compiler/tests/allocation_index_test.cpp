/*
 * Tests AllocationIndex lookups: the candidate chain of each tensor and tile in list order, walks
 * along one tensor's tiles, and the home_address and compute_input_address queries with their
 * error texts. Each test builds an Allocation list, constructs the index over it and compares the
 * addresses or pointers it hands back with the list itself.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "qel_compiler/memory.hpp"

namespace qel_compiler {
namespace {

// Every allocation is 64 bytes and, unless a lifetime is given, lives from phase 0 for ever, so
// the tests vary only tensor, tile, address and kind.
Allocation alloc(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address,
                 AllocationKind kind, std::uint64_t from = 0, std::uint64_t until = kForever) {
  return Allocation{TensorId{tensor}, tile, address, 64, from, until, kind};
}

// Addresses are unique within each test's list, so this sequence identifies both which allocations
// a range yields and in what order.
std::vector<std::uint32_t> addresses(AllocationCandidates candidates) {
  std::vector<std::uint32_t> out;
  for (const Allocation& a : candidates) out.push_back(a.address);
  return out;
}

TEST(AllocationIndex, ChainsFollowAllocationListOrderPerTensorAndTile) {
  // Tensor 5 on tile 2 sits at list positions 0, 2 and 4, between other tiles and tensors, and
  // with two kinds; its chain must skip the others and keep list order.
  const std::vector<Allocation> list = {
      alloc(5, 2, 0xA000, AllocationKind::Home{}),              // A
      alloc(5, 3, 0xB000, AllocationKind::Home{}),              // B
      alloc(5, 2, 0xC000, AllocationKind::ExchangeStaging{1}),  // C
      alloc(6, 2, 0xD000, AllocationKind::Home{}),              // another tensor
      alloc(5, 2, 0xE000, AllocationKind::ExchangeStaging{4}),  // a third of (5, 2)
  };
  const AllocationIndex index(list);
  EXPECT_THAT(addresses(index.at(TensorId{5}, 2)), ::testing::ElementsAre(0xA000, 0xC000, 0xE000));
  EXPECT_THAT(addresses(index.at(TensorId{5}, 3)), ::testing::ElementsAre(0xB000));
  // A tile without the tensor and a tensor with no allocation at all both give an empty range.
  EXPECT_THAT(addresses(index.at(TensorId{5}, 4)), ::testing::IsEmpty());
  EXPECT_THAT(addresses(index.at(TensorId{6}, 2)), ::testing::ElementsAre(0xD000));
  EXPECT_THAT(addresses(index.at(TensorId{7}, 2)), ::testing::IsEmpty());

  // Stepping by hand; a copy keeps its own position.
  AllocationCandidates walk = index.at(TensorId{5}, 2);
  // next_allocation hands back pointers into the list itself, and nullptr once the chain is spent.
  ASSERT_EQ(walk.next_allocation(), &list[0]);
  // Copied after the first allocation was taken, so the copy yields only the remaining two.
  const AllocationCandidates saved = walk;
  EXPECT_EQ(walk.next_allocation(), &list[2]);
  EXPECT_EQ(walk.next_allocation(), &list[4]);
  EXPECT_EQ(walk.next_allocation(), nullptr);
  EXPECT_THAT(addresses(saved), ::testing::ElementsAre(0xC000, 0xE000));
}

// Enough tensors to outgrow the index's first table, and one tensor with a long run whose
// tiles come in descending order, checked against a plain filter of the list: once with tensor
// numbers spread too far for a table indexed by number, once with numbers close enough.
TEST(AllocationIndex, LargeListsMatchAFilterOfTheListForEveryPair) {
  struct Case {
    const char* what;
    std::uint64_t first_tensor;
    std::uint64_t tensor_spread;
  };
  // Tensor numbers fall in 1000..3999 for the first case and 0..1499 for the second.
  const Case cases[] = {{"spread tensor numbers", 1000, 3000}, {"close tensor numbers", 0, 1500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Allocation> list;
    std::uint64_t state = 12345;
    // A fixed seed makes the generated list the same on every run; the bound is applied to the
    // state's high bits.
    const auto next = [&state](std::uint64_t bound) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      return (state >> 33) % bound;
    };
    // Random tensors on tiles 0..7, each at address i, so addresses follow list order.
    for (int i = 0; i < 6000; ++i) {
      list.push_back(alloc(c.first_tensor + next(c.tensor_spread),
                           static_cast<std::uint16_t>(next(8)), static_cast<std::uint32_t>(i),
                           AllocationKind::Home{}));
    }
    // Tiles run 99 down to 0 three times: i = 0 gives tile 99, i = 99 tile 0, i = 100 tile 99
    // again, so tile 99's chain is 6000, 6100, 6200.
    for (int i = 0; i < 300; ++i) {
      list.push_back(alloc(7, static_cast<std::uint16_t>(99 - i % 100),
                           static_cast<std::uint32_t>(6000 + i), AllocationKind::Home{}));
    }
    const AllocationIndex index(list);

    // Tensor 5000 lies outside both spreads, so every lookup of it must be empty; 8 exists only in
    // the close case, 2345 and 3999 only in the spread one.
    for (const std::uint64_t tensor :
         {std::uint64_t{7}, std::uint64_t{8}, std::uint64_t{1000}, std::uint64_t{1499},
          std::uint64_t{2345}, std::uint64_t{3999}, std::uint64_t{5000}}) {
      // The walk along the tensor skips some tiles and asks some twice, as callers may.
      TensorAllocations walk = index.of(TensorId{tensor});
      for (std::uint16_t tile = 0; tile < 100; ++tile) {
        std::vector<std::uint32_t> expected;
        for (const Allocation& a : list) {
          if (a.tensor.value == tensor && a.tile == tile) expected.push_back(a.address);
        }
        SCOPED_TRACE(::testing::Message() << "tensor " << tensor << " tile " << tile);
        EXPECT_EQ(addresses(index.at(TensorId{tensor}, tile)), expected);
        // Tiles with remainder 1 by 3 are skipped and multiples of 5 asked again: tile 15 is asked
        // twice, tile 10 once, tile 1 not at all.
        if (tile % 3 != 1) {
          EXPECT_EQ(addresses(walk.on(tile)), expected);
        }
        if (tile % 5 == 0) {
          EXPECT_EQ(addresses(walk.on(tile)), expected);
        }
      }
    }
  }
}

// The first allocation with a home address in list order wins: the staging copy is passed over,
// and the alias at 0x60000 is taken although its lifetime 7..7 is empty and a Home follows.
TEST(AllocationIndex, HomeAddressTakesTheFirstHomeOrAliasWhateverItsLifetime) {
  const std::vector<Allocation> list = {
      alloc(5, 2, 0x50000, AllocationKind::ExchangeStaging{0}, 0, 1),
      alloc(5, 2, 0x60000, AllocationKind::HomeAlias{TensorId{9}}, 7, 7),
      alloc(5, 2, 0x70000, AllocationKind::Home{}),
  };
  const AllocationIndex index(list);
  EXPECT_EQ(index.home_address(TensorId{5}, 2), 0x60000u);
  // A tile holding nothing and a tensor holding only staging give the same missing-home error.
  const auto missing = index.home_address(TensorId{5}, 4);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "SRAM allocation failed: missing home allocation for tensor 5 on tile 4");

  const std::vector<Allocation> staging_only = {
      alloc(8, 1, 0x50000, AllocationKind::ExchangeStaging{0}, 0, 1)};
  const auto no_home = AllocationIndex(staging_only).home_address(TensorId{8}, 1);
  ASSERT_FALSE(no_home.has_value());
  EXPECT_EQ(no_home.error().message(),
            "SRAM allocation failed: missing home allocation for tensor 8 on tile 1");
}

// The staged copy, exchanged in phase 6 and live 6..7, is read only in phase 7; phases 5, 6 and 8
// read the home, and of two such copies the first in list order is taken.
TEST(AllocationIndex, ComputeInputsReadTheStagedCopyOnlyInThePhaseAfterTheExchange) {
  const std::vector<Allocation> list = {
      alloc(5, 2, 0x60000, AllocationKind::Home{}),
      alloc(5, 2, 0x50000, AllocationKind::ExchangeStaging{6}, 6, 7),
      alloc(5, 2, 0x51000, AllocationKind::ExchangeStaging{6}, 6, 7),  // a later copy is not chosen
  };
  const AllocationIndex index(list);
  struct Case {
    std::uint64_t phase;
    std::uint32_t address;
  };
  for (const Case c : {Case{5, 0x60000}, Case{6, 0x60000}, Case{7, 0x50000}, Case{8, 0x60000}}) {
    SCOPED_TRACE(c.phase);
    EXPECT_EQ(index.compute_input_address(TensorId{5}, 2, c.phase), c.address);
  }
  // With nothing on tile 3, even phase 7 fails with the missing-home text.
  const auto missing = index.compute_input_address(TensorId{5}, 3, 7);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "SRAM allocation failed: missing home allocation for tensor 5 on tile 3");
}

}  // namespace
}  // namespace qel_compiler
