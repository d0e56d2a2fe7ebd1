#include "qel_compiler/tensor_list.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace qel_compiler {
namespace {

std::vector<TensorId> tensors(std::uint64_t count) {
  std::vector<TensorId> out;
  for (std::uint64_t i = 0; i < count; ++i) out.push_back(TensorId{100 + i});
  return out;
}

// Sizes on both sides of the two tensors kept in the record: every way of making, copying,
// moving and growing a list keeps its tensors in order and leaves the source as it should.
TEST(TensorList, KeepsItsTensorsInPlaceAndOnTheHeapAlike) {
  for (const std::uint64_t count : {0u, 1u, 2u, 3u, 9u}) {
    SCOPED_TRACE(count);
    const std::vector<TensorId> want = tensors(count);
    const TensorList made(want);
    EXPECT_EQ(made, want);
    EXPECT_EQ(made.size(), count);
    EXPECT_EQ(std::span<const TensorId>(made).size(), count);

    TensorList grown;
    for (const TensorId t : want) grown.push_back(t);
    EXPECT_EQ(grown, want);

    TensorList copy = grown;
    ASSERT_EQ(copy, want);
    if (count > 0) {
      copy[0] = TensorId{7};  // a deep copy: the original keeps its tensor
      EXPECT_EQ(grown[0], want[0]);
      EXPECT_NE(copy.data(), grown.data());
    }

    TensorList moved = std::move(grown);
    EXPECT_EQ(moved, want);
    EXPECT_TRUE(grown.empty());  // NOLINT: a moved-from list is empty and usable
    grown.push_back(TensorId{1});
    EXPECT_EQ(grown, (std::vector<TensorId>{TensorId{1}}));

    TensorList assigned{TensorId{5}, TensorId{6}, TensorId{7}, TensorId{8}};
    assigned = moved;
    EXPECT_EQ(assigned, want);
    assigned = std::move(moved);
    EXPECT_EQ(assigned, want);
    const TensorList& same = assigned;
    assigned = same;
    EXPECT_EQ(assigned, want);
  }
}

TEST(TensorList, ComparesByItsTensorsInOrder) {
  const TensorList ab{TensorId{1}, TensorId{2}};
  EXPECT_EQ(ab, (TensorList{TensorId{1}, TensorId{2}}));
  EXPECT_NE(ab, (TensorList{TensorId{2}, TensorId{1}}));
  EXPECT_NE(ab, (TensorList{TensorId{1}, TensorId{2}, TensorId{2}}));
  EXPECT_EQ(TensorList{}, std::vector<TensorId>{});
  TensorList cleared = ab;
  cleared.clear();
  EXPECT_EQ(cleared, TensorList{});
  EXPECT_EQ(ab.front(), TensorId{1});
  EXPECT_EQ(ab.back(), TensorId{2});
}

}  // namespace
}  // namespace qel_compiler
