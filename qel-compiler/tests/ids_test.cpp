/*
 * Checks that ids print as their bare number in messages but name their type in debug(), and that
 * they compare and hash by number. It also checks that Text keeps literals as constants, owns
 * texts built at run time, and lets copies share one block that outlives the original.
 */
#include "qel_compiler/ids.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_set>

#include "qel_compiler/text.hpp"

namespace qel_compiler {
namespace {

TEST(Ids, MessagesPrintTheBareNumberAndDebugFormsNameTheType) {
  // The largest 64-bit value prints in full.
  EXPECT_EQ(fmt::format("tensor {}", TensorId{18446744073709551615u}),
            "tensor 18446744073709551615");
  EXPECT_EQ(TensorId{5}.debug(), "TensorId(5)");
  EXPECT_EQ(fmt::format("{}", OpId{7}), "7");
  EXPECT_EQ(OpId{7}.debug(), "OpId(7)");
}

TEST(Ids, TensorIdsCompareAndHashByNumber) {
  // The repeated TensorId{1} hashes and compares equal to the first, so only two ids remain.
  std::unordered_set<TensorId> seen{TensorId{1}, TensorId{2}, TensorId{1}};
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen.contains(TensorId{2}));
  EXPECT_LT(TensorId{1}, TensorId{2});
}

TEST(Text, LiteralsStayConstantAndRuntimeTextsAreOwned) {
  const Text literal = "blocked-gemm";
  EXPECT_TRUE(literal.is_constant());
  std::string built = fmt::format("layer-{}", 3);
  // A Text built from a std::string is owned, yet it compares equal by contents to a constant with
  // the same characters.
  const Text owned = std::move(built);
  EXPECT_FALSE(owned.is_constant());
  EXPECT_EQ(owned, "layer-3");
  EXPECT_EQ(Text::constant("layer-3"), owned);
  EXPECT_EQ(fmt::format("{}:{}", literal, owned), "blocked-gemm:layer-3");
  EXPECT_TRUE(Text().empty());
}

TEST(Text, CopiesOfAnOwnedTextShareItAndOutliveTheOriginal) {
  const std::string role = "output-wave-0-rows-0..13";
  auto original = std::make_unique<Text>(role);
  const Text copy = *original;
  Text assigned = "x";
  assigned = copy;
  // Self-assignment must keep the shared block intact for the checks below.
  assigned = assigned;
  Text moved = std::move(*original);
  // With the original destroyed, the copy, the assigned text and the moved-to text must still read
  // the same block.
  original.reset();
  for (const Text* text : std::initializer_list<const Text*>{&copy, &assigned, &moved}) {
    EXPECT_EQ(*text, role);
    EXPECT_FALSE(text->is_constant());
    EXPECT_EQ(text->view().data(), copy.view().data());  // one block, not copies of it
  }
  // Assigning a literal makes the text constant again and leaves the other holders of the owned
  // block unchanged.
  assigned = "blocked-gemm";
  EXPECT_TRUE(assigned.is_constant());
  EXPECT_EQ(copy, role);
}

}  // namespace
}  // namespace qel_compiler
