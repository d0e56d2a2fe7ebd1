// Configuration replay, the host synchronisation marks and the polling waits, on the card model.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qel_driver/device.hpp"
#include "qel_support/bytes.hpp"
#include "sim_fixture.hpp"

namespace qel_driver {
namespace {

using namespace std::chrono_literals;
using qel_driver::testing::records_named;
using qel_driver::testing::SimDevice;

// Appends the four bytes of `value` through `append_le`, the encoding every header and record
// field of the images below uses.
void put_u32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
  qel_support::append_le(bytes, value);
}

// "QELCFG1\0", the count, then the records.
std::vector<std::uint8_t> config_image(
    std::uint32_t count, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& records) {
  // Eight magic bytes, then a four-byte count, so a header is 12 bytes and each record adds 8. Two
  // records make 28 bytes. The count is written as given and not derived from `records`, so a test
  // can build an image whose count disagrees with its records.
  std::vector<std::uint8_t> image = {'Q', 'E', 'L', 'C', 'F', 'G', '1', 0};
  put_u32(image, count);
  for (const auto& [offset, value] : records) {
    put_u32(image, offset);
    put_u32(image, value);
  }
  return image;
}

// Replay ends with these four actions. It stores 0 to GS1 at 0x302c and reads it back, then does
// the same for GS2 at 0x3030.
const std::vector<std::string> kClearBothMarks = {"store 0x302c 0x0", "load 0x302c 0x0",
                                                  "store 0x3030 0x0", "load 0x3030 0x0"};

// Every malformed image must fail before any register action. A header fault (under 12 bytes, or a
// wrong magic byte) fails without logging. A size mismatch first logs "replaying device
// configuration" and then fails.
TEST(ReplayConfiguration, MalformedImagesWriteNothing) {
  // Both helpers take the image by value, so each case changes its own copy. `resized` truncates,
  // or pads with zero bytes.
  auto with_byte = [](std::vector<std::uint8_t> image, std::size_t at, std::uint8_t value) {
    image[at] = value;
    return image;
  };
  auto resized = [](std::vector<std::uint8_t> image, std::size_t size) {
    image.resize(size, 0);
    return image;
  };
  const auto two_records = config_image(2, {{0x100, 1}, {0x104, 2}});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> image;
    const char* message;
    bool logs_count;
  };
  // "11 bytes" is one byte under the 12-byte header. Two records need exactly 28 bytes, so both 27
  // and 29 are refused. A count of 2^32-1 with no records must be refused as a size mismatch, not
  // accepted.
  const Case cases[] = {
      {"11 bytes", resized(config_image(0, {}), 11), "invalid device data: bad configuration image",
       false},
      {"empty", {}, "invalid device data: bad configuration image", false},
      {"magic ends in 1", with_byte(config_image(0, {}), 7, 1),
       "invalid device data: bad configuration image", false},
      {"magic QELCFG2", with_byte(config_image(0, {}), 6, '2'),
       "invalid device data: bad configuration image", false},
      {"one byte long", resized(two_records, 29),
       "invalid device data: bad configuration image size", true},
      {"one byte short", resized(two_records, 27),
       "invalid device data: bad configuration image size", true},
      {"count without records", config_image(1, {}),
       "invalid device data: bad configuration image size", true},
      {"count 2^32-1", config_image(0xffffffff, {}),
       "invalid device data: bad configuration image size", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimDevice sim;
    // Drops whatever `SimDevice` construction recorded, so the trace holds only the actions of the
    // call under test.
    sim.trace().clear_actions();
    // Collects log records while it lives, so that `records_named` can look them up.
    qel_support_testing::CapturedLog events("trace");
    auto replayed = sim.device.replay_configuration(c.image);
    ASSERT_FALSE(replayed.has_value());
    EXPECT_EQ(replayed.error().message(), c.message);
    // Not a single register action, even for images whose header was accepted.
    EXPECT_TRUE(sim.trace().actions().empty());
    EXPECT_EQ(records_named(events, "replaying device configuration").size(),
              c.logs_count ? 1u : 0u);
  }
}

// Records are stored in image order. Records aimed at the marks 0x302c and 0x3030 are counted but
// not written, and both marks are then cleared.
TEST(ReplayConfiguration, WritesRecordsInOrderSkippingTheMarksAndClearsBoth) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> image;
    std::vector<std::string> writes;
    std::uint64_t skipped;
  };
  // In the second case, 0x3034 sits next to the marks but is still written: 4 records give 2
  // stores and 2 skips. The third case shows that a repeated register is written each time, not
  // merged.
  const Case cases[] = {
      {"no records (12 bytes)", config_image(0, {}), {}, 0},
      {"marks skipped, 0x3034 written",
       config_image(4, {{0x302c, 7}, {0x3034, 9}, {0x3030, 8}, {0x100, 1}}),
       {"store 0x3034 0x9", "store 0x100 0x1"},
       2},
      {"one register twice",
       config_image(2, {{0x100, 1}, {0x100, 2}}),
       {"store 0x100 0x1", "store 0x100 0x2"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimDevice sim;
    sim.trace().clear_actions();
    qel_support_testing::CapturedLog events("trace");
    ASSERT_TRUE(sim.device.replay_configuration(c.image).has_value());
    std::vector<std::string> expected = c.writes;
    // The clearing sequence follows the records even when there are none.
    expected.insert(expected.end(), kClearBothMarks.begin(), kClearBothMarks.end());
    EXPECT_EQ(sim.trace().described(), expected);

    const auto info = records_named(events, "replaying device configuration");
    ASSERT_EQ(info.size(), 1u);
    // The logged count covers every record, skipped ones included. For the second case that is (44
    // - 12) / 8 = 4.
    EXPECT_EQ(info[0]["fields"]["register_writes"], (c.image.size() - 12) / 8);
    // The skip record is logged at DEBUG even when nothing was skipped.
    const auto skipped = records_named(events, "discarded captured HSP protocol writes");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0]["level"], "DEBUG");
    EXPECT_EQ(skipped[0]["fields"]["skipped_host_sync_writes"], c.skipped);
  }
}

// Records are checked as they are written. The first store has already happened when 0x80000 is
// refused, the third record is never reached, and the marks are not cleared afterwards.
TEST(ReplayConfiguration, StopsAtTheFirstBadRecordKeepingEarlierWrites) {
  SimDevice sim;
  sim.trace().clear_actions();
  auto replayed =
      sim.device.replay_configuration(config_image(3, {{0x100, 1}, {0x80000, 2}, {0x104, 3}}));
  ASSERT_FALSE(replayed.has_value());
  EXPECT_EQ(replayed.error().message(), "invalid device data: configuration offset 0x80000");
  EXPECT_EQ(sim.trace().described(), std::vector<std::string>{"store 0x100 0x1"});
}

// Each mark is stored 0 and read back, and only the low 16 bits of the read count. A GS1 failure
// returns after its two actions, before GS2 is touched. The message shows the masked value:
// 0x1ffff is reported as 65535.
TEST(ClearHostSyncMarks, ComparesTheLowHalfAndStopsAtGs1) {
  struct Case {
    const char* name;
    std::map<std::uint32_t, std::uint32_t> stuck;
    const char* message;  // null: cleared
    std::size_t actions;
  };
  const Case cases[] = {
      {"both clear", {}, nullptr, 4},
      {"upper bits only", {{0x302c, 0xffff0000}, {0x3030, 0x10000}}, nullptr, 4},
      {"GS1 keeps 5",
       {{0x302c, 5}},
       "invalid device data: HSP register 0x302c did not clear: observed 5",
       2},
      {"GS2 keeps 0x1ffff",
       {{0x3030, 0x1ffff}},
       "invalid device data: HSP register 0x3030 did not clear: observed 65535",
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimDevice sim;
    // A stuck register keeps the given value whatever the driver stores.
    sim.card->faults().stuck_registers = c.stuck;
    sim.trace().clear_actions();
    auto cleared = sim.device.clear_host_sync_marks();
    EXPECT_EQ(cleared.has_value(), c.message == nullptr);
    if (c.message != nullptr) {
      EXPECT_EQ(cleared.error().message(), c.message);
    }
    EXPECT_EQ(sim.trace().actions().size(), c.actions);
  }
}

// The mark's range is checked before the register. 0x10000 on the non-mark register 0x3034 reports
// the range error. A good write is one store and one read-back, and a refused one touches nothing.
TEST(WriteSyncMark, ChecksTheMarkFirstThenTheRegister) {
  struct Case {
    std::uint32_t sync_register;
    std::uint32_t mark;
    const char* message;  // null: written and read back
  };
  // 0xffff is the largest mark accepted, and 0x10000 the smallest refused.
  const Case cases[] = {
      {0x3034, 0x10000, "invalid device data: HSP mark out of range"},
      {0x302c, 0x10000, "invalid device data: HSP mark out of range"},
      {0x3034, 1, "invalid device data: 0x3034 is not an HSP synchronization control register"},
      {0x302c, 0xffff, nullptr},
      {0x3030, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mark);
    SimDevice sim;
    sim.trace().clear_actions();
    auto written = sim.device.write_sync_mark(c.sync_register, c.mark);
    if (c.message == nullptr) {
      ASSERT_TRUE(written.has_value());
      const auto lines = sim.trace().described();
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0], fmt::format("store 0x{:x} 0x{:x}", c.sync_register, c.mark));
      // Only the prefix is compared, because the load line also carries the value read.
      EXPECT_TRUE(lines[1].starts_with(fmt::format("load 0x{:x}", c.sync_register)));
    } else {
      EXPECT_EQ(written.error().message(), c.message);
      EXPECT_TRUE(sim.trace().actions().empty());
    }
  }
}

// `set_mark` stores into GS1, and the card model takes the mark so it reads back 0. A following
// wait for 0 then succeeds.
TEST(SetMark, WritesGs1AndTheCardTakesIt) {
  SimDevice sim;
  sim.trace().clear_actions();
  ASSERT_TRUE(sim.device.set_mark(0x17).has_value());
  EXPECT_EQ(sim.trace().described(),
            (std::vector<std::string>{"store 0x302c 0x17", "load 0x302c 0x0"}));
  EXPECT_TRUE(sim.device.wait_mark(0x302c, 0, 10s).has_value());
}

// The register is read once before the deadline is tested, so a zero timeout still gives exactly
// one read. The comparison uses the low 16 bits only.
TEST(WaitMark, ReadsBeforeTestingTheDeadlineAndComparesTheLowHalf) {
  struct Case {
    const char* name;
    std::uint32_t holds;      // the register's value (stuck)
    std::uint32_t read_bits;  // ORed into every read
    std::uint32_t expected;
    std::chrono::nanoseconds timeout;
    const char* message;  // null: seen
  };
  // A read of 0xabcd0007 matches 7. An expected value of 0x10000 can never equal a 16-bit half, so
  // that case times out. Its message shows the expected value unmasked (65536) next to the
  // observed 0.
  const Case cases[] = {
      {"zero timeout, already there", 7, 0, 7, 0ns, nullptr},
      {"zero timeout, not there", 7, 0, 6, 0ns,
       "device timeout: HSP register 0x3030: expected 6, observed 7"},
      {"upper bits ignored", 7, 0xabcd0000, 7, 0ns, nullptr},
      {"mark above 16 bits never matches", 0, 0x10000, 0x10000, 1ms,
       "device timeout: HSP register 0x3030: expected 65536, observed 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimDevice sim;
    // The register holds `holds`, and every read of it has `read_bits` ORed in.
    sim.card->faults().stuck_registers = {{0x3030, c.holds}};
    sim.card->faults().host_sync_read_bits = c.read_bits;
    sim.trace().clear_actions();
    auto waited = sim.device.wait_mark(0x3030, c.expected, c.timeout);
    EXPECT_EQ(waited.has_value(), c.message == nullptr);
    if (c.message != nullptr) {
      EXPECT_EQ(waited.error().kind(), DriverError::Kind::Timeout);
      EXPECT_EQ(waited.error().message(), c.message);
    }
    // Only the zero-timeout cases pin the read count; the 1 ms case's count depends on the poll
    // spacing.
    if (c.timeout == 0ns) {
      EXPECT_EQ(sim.trace().actions().size(), 1u);
    }
  }
}

TEST(WaitMark, AMarkThatNeverClearsTimesOutOnTheVirtualClock) {
  SimDevice sim;
  sim.card->faults().stuck_registers = {{0x302c, 1}};
  qel_support_testing::CapturedLog events("trace");
  const auto start = sim.device.now();
  auto waited = sim.device.wait_mark(0x302c, 0, 10s);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().message(),
            "device timeout: HSP register 0x302c: expected 0, observed 1");
  // 100 µs sleeps between reads, each read a microsecond: about 99,000 polls for 10 s.
  const auto elapsed = sim.device.now() - start;
  // The deadline is tested after each read, so the wait can end up to one sleep and read past 10
  // s. That is about 101 µs, well inside the 200 µs margin.
  EXPECT_GE(elapsed, 10s);
  EXPECT_LT(elapsed, 10s + 200us);
  const auto polls = sim.trace().actions().size();
  EXPECT_GT(polls, 98'000u);
  EXPECT_LT(polls, 100'001u);

  // Only the start of the wait is logged, at TRACE, with the timeout in milliseconds. A timeout
  // logs no "observed" record.
  const auto waiting = records_named(events, "waiting for HSP mark");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0]["level"], "TRACE");
  EXPECT_EQ(waiting[0]["fields"]["register"], "0x302c");
  EXPECT_EQ(waiting[0]["fields"]["expected"], 0);
  EXPECT_EQ(waiting[0]["fields"]["timeout_ms"], 10000);
  EXPECT_TRUE(records_named(events, "observed HSP mark").empty());
}

TEST(WaitMark, TheLongestTimeoutStillWaits) {
  // now + timeout saturates; wrapped around it would lie in the past and end the wait at once.
  SimDevice sim;
  auto& clock = sim.card->clock();
  const auto ready_at = clock.now() + 1ms;
  // For the first virtual millisecond GS2 reads 1, and afterwards 0. The wait succeeds only if its
  // deadline still lies ahead while it polls through that millisecond.
  sim.card->registers().handle_range(
      0x3030, 0x3034,
      {.load = [&](std::uint32_t) { return clock.now() < ready_at ? 1u : 0u; }, .store = {}});
  EXPECT_TRUE(sim.device.wait_mark(0x3030, 0, std::chrono::nanoseconds::max()).has_value());
}

// A successful wait logs the value it saw.
TEST(WaitMark, LogsTheObservedMarkAndPassesReadErrorsOn) {
  SimDevice sim;
  {
    qel_support_testing::CapturedLog events("trace");
    ASSERT_TRUE(sim.device.wait_mark(0x3030, 0, 1s).has_value());
    const auto observed = records_named(events, "observed HSP mark");
    ASSERT_EQ(observed.size(), 1u);
    EXPECT_EQ(observed[0]["fields"]["register"], "0x3030");
    EXPECT_EQ(observed[0]["fields"]["observed"], 0);
  }
  // The read error for 0x3031 is returned as the wait's own error, not turned into a timeout.
  auto waited = sim.device.wait_mark(0x3031, 0, 1s);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().message(), "invalid device data: configuration offset 0x3031");
}

// `wait_autoloader` polls register 0x2068 until bit 8 (0x100) reads clear. 0xfff has bit 8 set and
// 0xeff has it clear, and every other bit is the same in both.
TEST(WaitAutoloader, PollsBit8UntilItClearsOrTheDeadline) {
  using Handler = qel_standin::card::CardRegisters::Handler;
  struct Case {
    const char* name;
    std::chrono::nanoseconds busy_for;  // the busy bit reads set until this virtual time
    std::chrono::nanoseconds timeout;
    bool idle;
  };
  const Case cases[] = {
      {"idle at once, zero timeout", 0ns, 0ns, true},
      {"clears after 1 ms", 1ms, 2s, true},
      {"busy past 2 s", 3s, 2s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimDevice sim;
    auto& clock = sim.card->clock();
    // With `busy_for` 0 the first read already shows idle, so even a zero timeout succeeds.
    const auto until = clock.now() + c.busy_for;
    sim.card->registers().handle_range(0x2068, 0x206c,
                                       Handler{.load =
                                                   [&](std::uint32_t) {
                                                     // Other bits of the register never count.
                                                     return clock.now() < until ? 0xfffu : 0xeffu;
                                                   },
                                               .store = {}});
    auto waited = sim.device.wait_autoloader(c.timeout);
    EXPECT_EQ(waited.has_value(), c.idle);
    if (!c.idle) {
      EXPECT_EQ(waited.error().message(), "device timeout: hardware autoloader");
    }
  }
}

}  // namespace
}  // namespace qel_driver
