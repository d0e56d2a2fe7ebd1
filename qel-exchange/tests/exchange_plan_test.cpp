/*
 * Tests the plans the K730 topology builds. It pins exact words for point-to-point and multicast
 * exchanges and receiver window layouts across counts. It also covers when the sender's send
 * starts and how long its program lasts, the order in which invalid requests are rejected, and the
 * debug log lines that successful plans emit. Expected words are written as literals or with the
 * words.hpp builders, and logical_of lets a test pick tiles by physical number.
 */
#include "qel_exchange/topology.hpp"

#include "qel_exchange/plan_program.hpp"
#include "qel_exchange/words.hpp"
#include "qel_support_testing/captured_log.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qel_exchange {
namespace {

using Words = std::vector<std::uint32_t>;

// Copies the program so that a whole plan compares with EXPECT_EQ against a literal list.
Words words_of(const PlanProgram& program) { return Words(program.begin(), program.end()); }

// The logical tile of a physical number on the K730.
std::uint16_t logical_of(const Topology& topology, std::uint16_t physical) {
  // A linear search of logical_to_physical; a physical number missing from the table gives the
  // table's size.
  const auto& table = topology.logical_to_physical;
  return static_cast<std::uint16_t>(std::ranges::find(table, physical) - table.begin());
}

class ExchangePlans : public testing::Test {
 protected:
  // The fixture rebuilds the topology for each test.
  const Topology topology = Topology::k730();
};

TEST_F(ExchangePlans, PointToPointExamples) {
  // Logical 0 to 1, 16 words. Both programs are compared word for word, including the trailing
  // zero words.
  const auto short_plan = topology.point_to_point(0, 1, 16);
  ASSERT_TRUE(short_plan.has_value()) << short_plan.error().message();
  EXPECT_EQ(words_of(short_plan->sender),
            (Words{0x41800003, 0x40a0008b, 0x79e00001, 0x43a00000, 0, 0, 0, 0, 0}));
  EXPECT_EQ(words_of(short_plan->receiver), (Words{1, 0x41800003, 0x641c0000, 0x6403c640,
                                                   0x61180000, 0x40a00014, 0x43a00000, 0, 0}));

  const auto long_plan = topology.point_to_point(46, 0, 100);
  ASSERT_TRUE(long_plan.has_value());
  EXPECT_EQ(words_of(long_plan->sender),
            (Words{0x41800003, 0x40a0005c, 0x7fe00002, 0x74600002, 0x43a00000, 0, 0, 0, 0}));
  // Only words 3 to 6 of the long receiver are pinned: the window and the return word.
  EXPECT_EQ(Words(long_plan->receiver.begin() + 3, long_plan->receiver.begin() + 7),
            (Words{0x61980000, 0x640bc640, 0x40a00038, 0x43a00000}));
}

TEST_F(ExchangePlans, PointToPointReceiverLayoutsByCount) {
  // Physical 0 to physical 64 (logical 0 to 2): direction 1, receiver row 1, so receiver_phase 2.
  struct Case {
    std::uint32_t count;
    Words receiver_tail;  // words 3 to 6
    Words sender_sends;   // the send and its continuation, if any
  };
  // Counts straddle 51/52/53, where the word order changes and the PIC count stops growing at 53.
  // They also straddle 64/65, where the sender gains a continuation. 4148 is the largest count,
  // one below the 4149 that is rejected later.
  const std::vector<Case> cases = {
      {51, {delay_xpic(50, 0, 1600), delay_pic(2, 0, 0), delay(55), kReturnWord}, {0x7e400001}},
      {52, {delay_pic(52, 0, 0), delay_xpic(0, 0, 1600), delay(56), kReturnWord}, {0x7e600001}},
      {53, {delay_pic(53, 0, 0), delay_xpic(0, 0, 1600), delay(56), kReturnWord}, {0x7e800001}},
      {64, {delay_pic(53, 0, 0), delay_xpic(11, 0, 1600), delay(56), kReturnWord}, {0x7fe00001}},
      {65,
       {delay_pic(53, 0, 0), delay_xpic(12, 0, 1600), delay(56), kReturnWord},
       {0x7fe00001, 0x70000001}},
      {4148, {delay_pic(53, 0, 0), 0x67ffc640, delay(56), kReturnWord}, {0x7fe00001, 0x766fc001}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    const auto plan = topology.point_to_point(0, 2, c.count);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(Words(plan->receiver.begin() + 3, plan->receiver.begin() + 7), c.receiver_tail);
    Words sends;
    // Keeps only the send and continuation words, so the delays around them do not matter.
    std::ranges::copy_if(plan->sender, std::back_inserter(sends),
                         [](std::uint32_t w) { return is_send(w) || is_send_continuation(w); });
    EXPECT_EQ(sends, c.sender_sends);
  }
}

TEST_F(ExchangePlans, SendFromTheSlowestPairHasNoDelayWord) {
  // Physical 1440 reaches receiver 0 with a mux time of 112, so its send starts at cycle 0 with no
  // delay word before it.
  const std::uint16_t from = logical_of(topology, 1440);
  const auto plan = topology.point_to_point(from, 0, 1);
  ASSERT_TRUE(plan.has_value());
  // sender_delay -1: the send directly follows the entry word, then a trailing delay of 4.
  EXPECT_EQ(words_of(plan->sender),
            (Words{0x41800003, 0x78000002, delay(4), 0x43a00000, 0, 0, 0, 0, 0}));
}

TEST_F(ExchangePlans, SenderPadsShortPrograms) {
  // A send starting at cycle 112 - mux with few words still lasts at least 6 cycles.
  const std::uint16_t from = logical_of(topology, 1440);
  // Counts 1 and 5 fall short of the 6-cycle minimum and get a trailing delay; 6 and 64 do not.
  for (const std::uint32_t count : {1u, 5u, 6u, 64u}) {
    SCOPED_TRACE(count);
    const auto plan = topology.point_to_point(from, 0, count);
    ASSERT_TRUE(plan.has_value());
    const bool has_trailing_delay = is_delay(plan->sender[2]);
    EXPECT_EQ(has_trailing_delay, count <= 5);
  }
}

// The sender's send starts at its start cycle and the program lasts until the data is out, but
// at least 6 cycles: the trailing delay depends on both the delay before the send and the count.
TEST_F(ExchangePlans, SenderTimingFollowsTheStartCycle) {
  // The first value is the cycle count before the send word, which is its start. The second is the
  // cycle count of the whole program.
  const auto timing = [](const PlanProgram& sender) {
    const auto send = std::ranges::find_if(sender, is_send);
    return std::pair{*plan_event_cycles(std::span(sender.begin(), send)),
                     *plan_event_cycles(sender)};
  };
  // From physical 1440 every receiver has a mux_time of at least 0, so a multicast starts at
  // its schedule offset, from a sender_delay of -1 upwards.
  const std::uint16_t from = logical_of(topology, 1440);
  const std::uint16_t receivers[] = {0};
  for (const std::uint32_t offset : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 40u}) {
    for (const std::uint32_t count : {1u, 2u, 3u, 5u, 6u, 65u}) {
      SCOPED_TRACE(testing::Message() << "offset " << offset << " count " << count);
      const auto plan = topology.multicast(from, receivers, count, offset);
      ASSERT_TRUE(plan.has_value());
      // The start equals the offset, and the length is start plus count but at least 6. Offset 0
      // with count 1 gives (0, 6), and offset 40 with count 65 gives (40, 105).
      EXPECT_EQ(timing(plan->sender), std::pair(offset, std::max(offset + count, 6u)));
    }
  }
  for (const std::uint16_t sender : {std::uint16_t{1}, std::uint16_t{46}, from}) {
    SCOPED_TRACE(sender);
    const auto plan = topology.point_to_point(sender, 0, 3);
    ASSERT_TRUE(plan.has_value());
    // A point-to-point send starts at 112 minus the mux time, so from physical 1440 it starts at
    // cycle 0.
    const auto start =
        static_cast<std::uint32_t>(112 - time_to_mux(topology.logical_to_physical[sender], 0));
    EXPECT_EQ(timing(plan->sender), std::pair(start, std::max(start + 3, 6u)));
  }
}

TEST_F(ExchangePlans, PlanFailuresInCheckOrder) {
  struct Case {
    const char* what;
    ExchangeResult<Plan> result;
    ExchangeError error;
  };
  // The cases are ordered to show which check wins: count first, then equal endpoints, then the
  // sender's range before the receiver's.
  const std::vector<Case> cases = {
      {"zero count before equal endpoints", topology.point_to_point(3, 3, 0),
       ExchangeError::count(0)},
      {"too many words", topology.point_to_point(0, 1, 4149), ExchangeError::count(4149)},
      {"equal endpoints", topology.point_to_point(3, 3, 16), ExchangeError::duplicate_tile()},
      {"equal endpoints before the tiles", topology.point_to_point(1472, 1472, 16),
       ExchangeError::duplicate_tile()},
      {"sender outside", topology.point_to_point(1472, 1, 16), ExchangeError::tile(1472)},
      {"receiver outside", topology.point_to_point(0, 2000, 16), ExchangeError::tile(2000)},
      {"sender before receiver", topology.point_to_point(1500, 2000, 16),
       ExchangeError::tile(1500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error(), c.error);
  }
}

TEST_F(ExchangePlans, MulticastExample) {
  // Physical 0 to physical 2 (mux -28) and 64 (mux -31): the send waits 31 cycles.
  const std::uint16_t receivers[] = {1, 2};
  const auto plan = topology.multicast(0, receivers, 16, 0);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  EXPECT_EQ(words_of(plan->sender),
            (Words{0x41800003, 0x40a0001e, 0x79e00003, 0x43a00000, 0, 0, 0, 0, 0}));
  ASSERT_EQ(plan->receivers.size(), 2u);
  EXPECT_EQ(words_of(plan->receivers[0]), (Words{0x41800003, 0x6400c000, 0x6403c640, 0x61194000,
                                                 0x40a00014, 0x43a00000, 0, 0, 0}));
  EXPECT_EQ(words_of(plan->receivers[1]), (Words{0x41800003, 0x64000000, 0x6403c640, 0x61294000,
                                                 0x40a00014, 0x43a00000, 0, 0, 0}));

  // With offset 100 the first receiver selects at cycle 103, which the timing checker maps back to
  // a send at 103 + 28 = 131.
  const auto later = topology.multicast(0, receivers, 16, 100);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->sender[1], delay(130));
  EXPECT_EQ(later->receivers[0][1], delay_xpic(103, 0, 0));
}

TEST_F(ExchangePlans, MulticastReceiverLayoutsByCount) {
  // Sender physical 1409 (logical 46) to physical 64 (logical 2), receiver_phase 2.
  const std::uint16_t receivers[] = {2};
  struct Case {
    std::uint32_t count;
    Words after_select;
  };
  const std::vector<Case> cases = {
      {1, {delay_pic(53, 0, 0) | 0x14000, delay(5), kReturnWord, 0}},
      {2, {delay_xpic(1, 0, 1600), delay_pic(51, 0, 0) | 0x14000, delay(6), kReturnWord}},
      {52, {delay_pic(52, 0, 0) | 0x14000, delay_xpic(0, 0, 1600), delay(56), kReturnWord}},
      {4148, {delay_pic(53, 0, 0) | 0x14000, delay_xpic(4095, 0, 1600), delay(56), kReturnWord}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    const auto plan = topology.multicast(46, receivers, c.count, 0);
    ASSERT_TRUE(plan.has_value());
    const PlanProgram& receiver = plan->receivers.front();
    // The low 13 bits of the XPIC word are its source, here the sender's physical number.
    EXPECT_EQ(receiver[1] & 0x1fff, 1409u);
    EXPECT_EQ(Words(receiver.begin() + 2, receiver.begin() + 6), c.after_select);
  }
}

TEST_F(ExchangePlans, MulticastToOneReceiverContinuesInBothDirections) {
  const std::uint16_t receivers[] = {0};
  const auto plan = topology.multicast(46, receivers, 100, 0);  // physical 1409 to 0: direction 2
  ASSERT_TRUE(plan.has_value());
  Words sends;
  std::ranges::copy_if(plan->sender, std::back_inserter(sends),
                       [](std::uint32_t w) { return is_send(w) || is_send_continuation(w); });
  // A single receiver in direction 2 still gets a continuation in direction 3, which the timing
  // checker accepts for any receiver.
  EXPECT_EQ(sends, (Words{0x7fe00002, send_off(35, 3, 0)}));

  const std::uint16_t two[] = {0, 1};
  const auto both = topology.multicast(46, two, 100, 0);
  ASSERT_TRUE(both.has_value());
  // With two receivers, the 64-word send itself carries direction 3, and it appears exactly once.
  EXPECT_EQ(std::ranges::count(both->sender, 0x7fe00003u), 1);
}

TEST_F(ExchangePlans, MulticastWithoutNegativeMuxTimesSendsAtOnce) {
  // From physical 1440 every receiver is reached late, so no receiver needs the send delayed.
  const std::uint16_t from = logical_of(topology, 1440);
  const std::uint16_t receivers[] = {0, 1};
  // Guards the premise that physical 2 is not reached early from physical 1440.
  ASSERT_GE(time_to_mux(1440, 2), 0);
  const auto plan = topology.multicast(from, receivers, 8, 0);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->sender[1], 0x78e00003u);
  // Receiver 0 selects at 112, the mux time from 1440, because the send starts at cycle 0.
  EXPECT_EQ(plan->receivers[0][1], delay_xpic(112, 0, 1440));
}

TEST_F(ExchangePlans, MulticastFailures) {
  const std::uint16_t with_sender[] = {1, 0};
  const std::uint16_t repeated[] = {1, 2, 1};
  const std::uint16_t outside[] = {1, 1472};
  const std::uint16_t fine[] = {1, 2};
  const std::uint16_t nearest[] = {1};
  const std::uint16_t slow[] = {0};  // mux 112 from physical 1440
  const std::uint16_t from_slowest = logical_of(topology, 1440);
  struct Case {
    const char* what;
    ExchangeResult<MulticastPlan> result;
    ExchangeError error;
  };
  const std::vector<Case> cases = {
      {"zero count", topology.multicast(0, with_sender, 0, 0), ExchangeError::count(0)},
      {"count before the sender", topology.multicast(1472, {}, 0, 0), ExchangeError::count(0)},
      {"sender outside", topology.multicast(1472, fine, 4, 0), ExchangeError::tile(1472)},
      {"sender before the receivers", topology.multicast(1472, {}, 4, 0),
       ExchangeError::tile(1472)},
      {"empty receivers", topology.multicast(0, {}, 4, 0), ExchangeError::receiver_set()},
      {"sender among receivers", topology.multicast(0, with_sender, 4, 0),
       ExchangeError::receiver_set()},
      {"repeated receiver", topology.multicast(0, repeated, 4, 0), ExchangeError::receiver_set()},
      {"receiver outside", topology.multicast(0, outside, 4, 0), ExchangeError::receiver_set()},
      {"start beyond the XPIC count", topology.multicast(0, fine, 4, 4096),
       ExchangeError::schedule("multicast start cycle")},
      {"start offset wraps", topology.multicast(0, fine, 4, 0xffffffff),
       ExchangeError::schedule("multicast start cycle")},
      {"receivers before the start", topology.multicast(0, repeated, 4, 4096),
       ExchangeError::receiver_set()},
      // Physical 0 to 2 has mux_time -28: the send starts at 28 + the offset.
      {"start one past the XPIC count", topology.multicast(0, nearest, 4, 4068),
       ExchangeError::schedule("multicast start cycle")},
      {"late receive", topology.multicast(from_slowest, slow, 4, 4000),
       ExchangeError::schedule("multicast receive cycle")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error(), c.error);
  }
  // 112 + 3983 = 4095 is the last receive cycle that fits; the offset 4000 case fails above.
  EXPECT_TRUE(topology.multicast(from_slowest, slow, 4, 3983).has_value());
  // 28 + 4067 = 4095 is the last start the XPIC count can hold; 4068 fails above.
  EXPECT_TRUE(topology.multicast(0, nearest, 4, 4067).has_value());
}

TEST_F(ExchangePlans, DebugEventsNameTheTransfer) {
  // Captures the qel_exchange target's log lines at debug level, each line as JSON text.
  const qel_support_testing::CapturedLog captured("qel_exchange=debug");
  const std::vector<std::string>& lines = captured.lines();

  ASSERT_TRUE(topology.point_to_point(0, 1, 16).has_value());
  const std::uint16_t receivers[] = {1, 2};
  ASSERT_TRUE(topology.multicast(0, receivers, 16, 7).has_value());
  // The failing plan adds no line, so exactly two lines remain.
  ASSERT_FALSE(topology.point_to_point(0, 0, 16).has_value());  // failures emit nothing

  ASSERT_EQ(lines.size(), 2u);
  const auto point = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(point["level"], "DEBUG");
  EXPECT_EQ(point["fields"]["message"], "assembled point-to-point exchange");
  EXPECT_EQ(point["fields"]["sender_logical"], 0);
  EXPECT_EQ(point["fields"]["receiver_logical"], 1);
  EXPECT_EQ(point["fields"]["count"], 16);
  const auto multi = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(multi["fields"]["message"], "assembled multicast exchange");
  // The receiver list is logged as one string, not as a JSON array.
  EXPECT_EQ(multi["fields"]["receiver_logical"], "[1, 2]");
  EXPECT_EQ(multi["fields"]["count"], 16);
  EXPECT_EQ(multi["fields"]["schedule_offset"], 7);
}

}  // namespace
}  // namespace qel_exchange
