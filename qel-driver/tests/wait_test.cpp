// The one polling wait, on the card model's virtual clock: reads that never satisfy the wait
// end with an error of the test's own after a budget, so a wait that would never end fails
// instead of hanging.
#include "qel_driver/wait.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim_fixture.hpp"

namespace qel_driver {
namespace {

using namespace std::chrono_literals;
using qel_driver::testing::SimDevice;

constexpr int kReadBudget = 100'000;

// Reads the virtual time of each read, relative to the start; a value from `values` per read
// (the last one repeats); fails with "read budget" after kReadBudget reads.
class Reader {
 public:
  Reader(SimDevice& device, std::vector<int> reads)
      : sim(device), values(std::move(reads)), start(device.device.now()) {}

  DriverResult<int> operator()() {
    if (times.size() == kReadBudget) return std::unexpected(DriverError::invalid("read budget"));
    times.push_back(sim.device.now() - start);
    return values[std::min(times.size(), values.size()) - 1];
  }

  SimDevice& sim;
  std::vector<int> values;
  std::chrono::nanoseconds start;
  std::vector<std::chrono::nanoseconds> times;
};

TEST(PollUntil, ReadsBeforeTheDeadlineTestAndSleepsThePeriodBetweenReads) {
  struct Case {
    const char* name;
    std::vector<int> values;
    std::chrono::nanoseconds timeout;
    bool satisfied;
    int last_value;
    std::vector<std::chrono::nanoseconds> times;
  };
  const Case cases[] = {
      {"there at once, zero timeout", {1}, 0ns, true, 1, {0ns}},
      {"not there, zero timeout: one read", {0}, 0ns, false, 0, {0ns}},
      {"there at the third read", {0, 0, 1}, 1s, true, 1, {0us, 100us, 200us}},
      // The read at the deadline itself is the last; the deadline is not pushed on by reads.
      {"never there", {0, 7}, 300us, false, 7, {0us, 100us, 200us, 300us}},
      {"a timeout between periods ends at the next read",
       {0},
       150us,
       false,
       0,
       {0us, 100us, 200us}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimDevice sim;
    Reader reader{sim, c.values};
    const auto polled = poll_until(sim.device, c.timeout, kRegisterPollPeriod, std::ref(reader),
                                   [](int v) { return v == 1; });
    ASSERT_TRUE(polled.has_value()) << polled.error().message();
    EXPECT_EQ(polled->satisfied, c.satisfied);
    EXPECT_EQ(polled->value, c.last_value);
    EXPECT_EQ(reader.times, c.times);
  }
}

TEST(PollUntil, SpinsWithoutSleepingAgainstOneDeadline) {
  // A spin passes time only through its register reads (a microsecond each on the card model):
  // about one read per microsecond of timeout, where a sleep would leave a handful.
  SimDevice sim;
  int reads = 0;
  const auto start = sim.device.now();
  const auto polled = poll_until(
      sim.device, 100us, kSpin,
      [&]() -> DriverResult<std::uint32_t> {
        if (++reads > kReadBudget) return std::unexpected(DriverError::invalid("read budget"));
        return sim.device.read_config(0x3030);
      },
      [](std::uint32_t mark) { return mark == 1; });
  ASSERT_TRUE(polled.has_value()) << polled.error().message();
  EXPECT_FALSE(polled->satisfied);
  EXPECT_GE(reads, 90);
  EXPECT_LE(reads, 101);
  EXPECT_GE(sim.device.now() - start, 100us);
  EXPECT_LT(sim.device.now() - start, 102us);
}

TEST(PollUntil, AFailedReadEndsTheWaitWithItsError) {
  SimDevice sim;
  int reads = 0;
  const auto polled = poll_until(
      sim.device, 1s, kRegisterPollPeriod,
      [&]() -> std::expected<int, std::string> {
        if (++reads == 3) return std::unexpected(std::string("third read failed"));
        return 0;
      },
      [](int) { return false; });
  ASSERT_FALSE(polled.has_value());
  EXPECT_EQ(polled.error(), "third read failed");
  EXPECT_EQ(reads, 3);
}

TEST(PollUntil, TheLongestTimeoutSaturates) {
  EXPECT_EQ(deadline_after(5s, std::chrono::nanoseconds::max()), std::chrono::nanoseconds::max());
  EXPECT_EQ(deadline_after(5s, 1s), 6s);
  SimDevice sim;
  Reader reader{sim, {0, 0, 1}};
  const auto polled = poll_until(sim.device, std::chrono::nanoseconds::max(), kRegisterPollPeriod,
                                 std::ref(reader), [](int v) { return v == 1; });
  ASSERT_TRUE(polled.has_value());
  EXPECT_TRUE(polled->satisfied);
}

}  // namespace
}  // namespace qel_driver
