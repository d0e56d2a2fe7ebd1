/*
 * Tests parallel_map with one and with eight OpenMP threads. Results keep index order, and the
 * error returned is that of the lowest failing index, whichever fails first in time. An empty
 * range succeeds with an empty vector.
 */
#include "qel_support/parallel.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <string>

namespace qel_support {
namespace {

class ParallelMap : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    // omp_set_num_threads changes the setting for every later test run in this thread, so the
    // previous maximum is saved here and put back in TearDown.
    saved_ = omp_get_max_threads();
    omp_set_num_threads(GetParam());
  }
  void TearDown() override { omp_set_num_threads(saved_); }

 private:
  int saved_ = 1;
};

TEST_P(ParallelMap, ResultsComeBackInIndexOrder) {
  const auto result = parallel_map(
      1000, [](std::size_t i) -> std::expected<std::size_t, std::string> { return i * i; });
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->size(), 1000u);
  for (std::size_t i = 0; i < result->size(); ++i) EXPECT_EQ((*result)[i], i * i);
}

TEST_P(ParallelMap, TheLowestFailingIndexWins) {
  // Index 997 fails fast and 3 fails after a spin, so with many threads the later index
  // usually fails first in time.
  const auto result = parallel_map(1000, [](std::size_t i) -> std::expected<int, std::string> {
    if (i == 3) {
      volatile unsigned spin = 0;
      for (unsigned k = 0; k < 2'000'000; ++k) spin = spin + k;
      return std::unexpected("failed at 3");
    }
    // 500 also fails and is lower than 997 but higher than 3, so the expected error can only come
    // from index 3.
    if (i == 997 || i == 500) return std::unexpected("failed at " + std::to_string(i));
    return static_cast<int>(i);
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "failed at 3");
}

TEST_P(ParallelMap, EmptyRangeGivesEmptyResult) {
  const auto result =
      parallel_map(0, [](std::size_t) -> std::expected<int, std::string> { return 1; });
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->empty());
}

// One thread runs the indices in turn. Eight threads let later indices finish before earlier ones.
INSTANTIATE_TEST_SUITE_P(Threads, ParallelMap, ::testing::Values(1, 8));

}  // namespace
}  // namespace qel_support
