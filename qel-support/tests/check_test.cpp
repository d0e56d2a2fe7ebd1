// Release builds define NDEBUG, which turns assert() into nothing; the check must not depend on
// it, so this file defines it before anything is included, whatever the build type.
#ifndef NDEBUG
#define NDEBUG
#endif

#include "qel_support/check.hpp"

#include <gtest/gtest.h>

#include <cassert>
#include <cstdint>
#include <string>
#include <vector>

namespace qel_support {
namespace {

int twice(int a, int b) { return 2 * (a + b); }

TEST(CheckDeathTest, FiresWithoutAssertionsAndPrintsTheValuesByName) {
  // The assert below is compiled out here: the check beside it is not.
  assert(false);
  const std::uint32_t base = 4096;
  const std::uint32_t end = 16;
  EXPECT_DEATH(QEL_CHECK(end >= base, "tile memory range ends before it starts", base, end),
               "check_test\\.cpp:[0-9]+: check failed: end >= base: tile memory range ends "
               "before it starts; base = 4096, end = 16\n$");
}

TEST(CheckDeathTest, NamesSurviveCommasInsideCallsStringsAndLiterals) {
  const std::vector<int> words{7, 8};
  const std::string what = "words";
  // Each row: the values' source text holds commas that do not separate values.
  EXPECT_DEATH(QEL_CHECK(words.size() > 2, "too few words", twice(1, 2), words[1], what,
                         std::string("a, b"), ',', 1'000),
               "; twice\\(1, 2\\) = 6, words\\[1\\] = 8, what = words, std::string\\(\"a, b\"\\) = "
               "a, b, ',' = ,, 1'000 = 1000\n$");
}

TEST(CheckDeathTest, WithoutValuesEndsAtTheReason) {
  const int* compute = nullptr;
  EXPECT_DEATH(QEL_CHECK(compute != nullptr, "expected a compute phase"),
               ": check failed: compute != nullptr: expected a compute phase\n$");
}

TEST(CheckDeathTest, FailHasNoConditionAndTakesAMadeReason) {
  const std::size_t offset = 3;
  EXPECT_DEATH(QEL_FAIL(fmt::format("load at offset {} lies outside", offset), offset),
               "check_test\\.cpp:[0-9]+: check failed: load at offset 3 lies outside; "
               "offset = 3\n$");
}

TEST(Check, PassingEvaluatesTheConditionOnceAndNoValue) {
  int conditions = 0;
  int values = 0;
  QEL_CHECK(++conditions == 1, "condition evaluated once", ++values);
  EXPECT_EQ(conditions, 1);
  EXPECT_EQ(values, 0);
}

}  // namespace
}  // namespace qel_support
