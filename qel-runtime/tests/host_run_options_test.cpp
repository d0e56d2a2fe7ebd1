// Host run options from the environment.
#include "qel_runtime/host_run_options.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "qel_support_testing/scoped_env.hpp"

namespace qel_runtime {
namespace {

using std::chrono::microseconds;

// The bound and the seed parse as decimal or, after a lowercase 0x, as hex: 0x10 is 16
// microseconds and 0x2a is seed 42, while 0X10 is refused. A bound of 0 still yields jitter, and a
// bound of 2^64 - 1 microseconds is refused as an overflow.
TEST(HostRunOptions, JitterFromEnvironment) {
  // Both variables start unset; set() below changes them for each case, with nullptr leaving a
  // variable unset.
  const qel_support_testing::ScopedEnv bound("QEL_HOST_WRITE_JITTER_MAX_US", nullptr);
  const qel_support_testing::ScopedEnv seed("QEL_HOST_WRITE_JITTER_SEED", nullptr);
  struct Case {
    const char* bound;  // nullptr: unset
    const char* seed;
    std::optional<HostWriteJitter> jitter;
    std::string error;  // when not empty, the only outcome
  };
  const Case cases[] = {
      {nullptr, nullptr, {}, ""},
      // Without a bound the seed is never read, however malformed.
      {nullptr, "42", {}, ""},
      {nullptr, "not a number", {}, ""},
      {"250", "7", HostWriteJitter{7, microseconds(250)}, ""},
      {"0", "7", HostWriteJitter{7, microseconds(0)}, ""},
      {"0x10", "0x2a", HostWriteJitter{42, microseconds(16)}, ""},
      {"0X10",
       "7",
       {},
       "invalid QEL_HOST_WRITE_JITTER_MAX_US value \"0X10\": invalid digit found in string"},
      {"5",
       "seven",
       {},
       "invalid QEL_HOST_WRITE_JITTER_SEED value \"seven\": invalid digit found in string"},
      {"18446744073709551615", "1", {}, "host write jitter bound overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bound ? c.bound : "(unset)") + " / " +
                 (c.seed ? c.seed : "(unset)"));
    bound.set(c.bound);
    seed.set(c.seed);
    const auto options = HostRunOptions::from_environment();
    if (!c.error.empty()) {
      ASSERT_FALSE(options.has_value());
      EXPECT_EQ(options.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(options.has_value()) << options.error().message();
    // An absent expected jitter means the options load successfully with no write jitter at all.
    EXPECT_EQ(options->write_jitter, c.jitter);
  }
}

// With a bound but no seed, each load draws its own seed, so the two calls below should differ;
// equal 64-bit draws would fail the test, which chance makes very unlikely.
TEST(HostRunOptions, UnsetSeedIsDrawnAtRandom) {
  const qel_support_testing::ScopedEnv bound("QEL_HOST_WRITE_JITTER_MAX_US", "3");
  const qel_support_testing::ScopedEnv seed("QEL_HOST_WRITE_JITTER_SEED", nullptr);
  const auto first = HostRunOptions::from_environment();
  const auto second = HostRunOptions::from_environment();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->write_jitter && second->write_jitter);
  EXPECT_EQ(first->write_jitter->max_delay, microseconds(3));
  EXPECT_NE(first->write_jitter->seed, second->write_jitter->seed) << "two draws of 64 bits";
}

}  // namespace
}  // namespace qel_runtime
