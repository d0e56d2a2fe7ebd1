/*
 * Checks append_invocation_output, which adds one invocation's output to the run's result only
 * when its length equals the call's output size. Invocation outputs therefore sit back to back at
 * multiples of that size. A wrong length returns an error naming both sizes.
 */
#include "host_run_output.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using qel_runtime::append_invocation_output;
using Bytes = std::vector<std::uint8_t>;

TEST(HostRunOutput, InvocationsFollowOneAnotherAtTheCallsOutputSize) {
  Bytes result;
  ASSERT_TRUE(append_invocation_output(result, Bytes{1, 2, 3, 4}, 4));
  ASSERT_TRUE(append_invocation_output(result, Bytes{5, 6, 7, 8}, 4));
  EXPECT_EQ(result, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

// An output of another length would move every later invocation's output in the result.
TEST(HostRunOutput, AnOutputOfAnotherLengthIsRefused) {
  struct Case {
    const char* name;
    Bytes output;
    std::string message;
  };
  const Case cases[] = {
      {"one byte short",
       {1, 2, 3},
       "host graph output of 3 bytes differs from the call's output size of 4 bytes"},
      {"one byte long",
       {1, 2, 3, 4, 5},
       "host graph output of 5 bytes differs from the call's output size of 4 bytes"},
      {"nothing",
       {},
       "host graph output of 0 bytes differs from the call's output size of 4 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result starts with one byte, so the check below shows that a refused output leaves
    // earlier content as it was.
    Bytes result = {9};
    const auto appended = append_invocation_output(result, c.output, 4);
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().message(), c.message);
    EXPECT_EQ(result, Bytes{9});
  }
}

}  // namespace
