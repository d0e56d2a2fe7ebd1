/*
 * Checks that KernelShape copies share one data block that survives the original, that a
 * moved-from shape is empty, and that shapes compare by their contents, both with each other and
 * with plain vectors.
 */
#include "qel_compiler/kernel_shape.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace qel_compiler {
namespace {

TEST(KernelShape, CopiesShareOneBlockAndOutliveTheOriginal) {
  std::optional<KernelShape> original(KernelShape{13, 64, 64});
  const KernelShape copy = *original;
  // The equal data pointers show the copy shares the block instead of duplicating it.
  EXPECT_EQ(copy.data(), original->data());
  original.reset();
  EXPECT_EQ(copy, (std::vector<std::uint64_t>{13, 64, 64}));

  KernelShape moved = copy;
  const KernelShape taken = std::move(moved);
  EXPECT_EQ(taken, copy);
  EXPECT_TRUE(moved.empty());  // NOLINT: a moved-from shape is empty
}

TEST(KernelShape, EmptyListsAndComparisons) {
  const std::vector<std::uint64_t> none;
  const KernelShape empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty, KernelShape(none));
  EXPECT_EQ(empty, none);

  KernelShape shape{328};
  EXPECT_NE(shape, empty);
  // Length counts: {328} and {328, 1} differ.
  EXPECT_NE(shape, (KernelShape{328, 1}));
  EXPECT_EQ(fmt::format("{}", fmt::join(KernelShape{12, 64}, "x")), "12x64");
  shape.clear();
  EXPECT_EQ(shape, empty);
}

}  // namespace
}  // namespace qel_compiler
