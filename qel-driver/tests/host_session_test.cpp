// The host exchange session on the card model: the page arena, attachment and its rollback, the
// start-up rendezvous, write jitter, the phase mapping of streamed calls, collection, the checks
// that refuse a call before any byte moves, and the final acknowledgements.
#include "qel_driver/host_session.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qel_driver/card_interface.hpp"
#include "sim_fixture.hpp"

namespace qel_driver {
namespace {

namespace ci = card_interface;
using namespace std::chrono_literals;
using qel_driver::testing::records_named;
using qel_driver::testing::SimDevice;
using qel_package::HostCall;
using qel_package::HostExchange;
using qel_package::HostSlice;

bool system_pages_of_4096() { return ::sysconf(_SC_PAGESIZE) == 4096; }

// Two pages: the command word and the inputs in page 0, the output in page 1. "graph" takes
// inputs of 8 and 4 bytes and returns 6 bytes.
HostExchange two_page_protocol(std::uint32_t phases) {
  HostExchange protocol;
  protocol.startup_mark = 0x17;
  protocol.command_page = 0;
  protocol.command_offset = 0;
  protocol.pages = {{.index = 0, .size = 4096}, {.index = 1, .size = 4096}};
  protocol.attach_order = {0, 1};
  protocol.calls = {
      HostCall{.name = "graph",
               .command = 0xc0de,
               .phases = phases,
               .inputs = {{.page = 0, .page_offset = 16, .file_offset = 4, .size = 8},
                          {.page = 0, .page_offset = 64, .file_offset = 0, .size = 4}},
               .outputs = {{.page = 1, .page_offset = 32, .file_offset = 0, .size = 6}}},
      HostCall{.name = "none", .command = 1, .phases = 1, .inputs = {}, .outputs = {}}};
  return protocol;
}

// The card's view of the session's pages, and an answer to each acknowledgement: `on_ack` runs
// at every mark the host writes into GS2 and the mark is taken afterwards.
struct SessionCard {
  SimDevice sim;
  std::vector<std::uint32_t> acks;

  [[nodiscard]] std::span<std::uint8_t> page(std::uint32_t index) const {
    return sim.card->requests().attached_buffer(index).value();
  }
  void answer(std::function<void(std::size_t phase)> on_ack) {
    sim.card->registers().set_mark_handler(ci::kGs2, [this, on_ack](std::uint32_t mark) {
      acks.push_back(mark);
      on_ack(acks.size() - 1);
      sim.card->registers().take_mark(ci::kGs2);
    });
  }
};

const std::vector<std::uint8_t> kInput = {0xa0, 0xa1, 0xa2, 0xa3, 0xb0, 0xb1,
                                          0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7};

TEST(HostSession, LaysOutPagesAtSystemPageBoundaries) {
  if (!system_pages_of_4096()) GTEST_SKIP() << "the offsets assume 4096-byte system pages";
  SimDevice sim;
  sim.trace().clear_actions();
  HostExchange protocol;
  protocol.pages = {{.index = 0, .size = 100}, {.index = 1, .size = 5000}, {.index = 7, .size = 1}};
  auto session = HostSession::create(sim.device, protocol).value();
  EXPECT_EQ(session.pages(), (HostPages{{0, {0, 100}}, {1, {4096, 5000}}, {7, {12288, 1}}}));
  EXPECT_EQ(session.storage().size(), 12289u);
  EXPECT_TRUE(sim.trace().actions().empty()) << "the card is not touched";

  auto empty = HostSession::create(sim.device, HostExchange{}).value();
  EXPECT_EQ(empty.storage().size(), 1u);
}

TEST(HostSession, StartWithoutPagesPerformsTheWholeRendezvous) {
  SimDevice sim;
  HostExchange protocol;
  protocol.startup_mark = 0x17;
  auto session = HostSession::create(sim.device, protocol).value();
  sim.trace().clear_actions();
  qel_support_testing::CapturedLog events("qel_driver=info");
  ASSERT_TRUE(session.start().has_value());
  std::vector<nlohmann::json> logged;
  for (const nlohmann::json& record : events.records()) logged.push_back(record["fields"]);
  EXPECT_EQ(logged, (std::vector<nlohmann::json>{
                        {{"message", "starting host exchange session"}, {"startup_mark", 0x17}},
                        {{"message", "attaching host exchange pages"}, {"pages", 0}},
                        {{"message", "host exchange session started"}}}));
  EXPECT_EQ(sim.trace().described(),
            (std::vector<std::string>{"store 0x3044 0x800", "store 0x302c 0x1", "load 0x302c 0x0",
                                      "load 0x3030 0x0", "request 0xed12 0x0", "store 0x3030 0x1",
                                      "load 0x3030 0x0", "load 0x3030 0x0"}));
  EXPECT_TRUE(sim.trace().violations().empty()) << sim.trace().violations().front();
}

TEST(HostSession, StreamsInputsAndOutputsPhaseByPhase) {
  struct Case {
    std::uint32_t phases;
    std::vector<std::string> inputs_seen;  // page 0's input bytes at each acknowledgement
    // The fences (F) and acknowledgements (A) of the call and its collection, in order.
    std::string fences;
  };
  // Every write the card is to read is fenced before the acknowledgement that hands it over
  // (the command word, each even phase), and every read of what the card wrote comes after one.
  const auto fences_and_acknowledgements = [](const std::vector<std::string>& described) {
    std::string seen;
    for (const std::string& action : described) {
      if (action == "fence") seen += 'F';
      if (action == "store 0x3030 0x1") seen += 'A';
    }
    return seen;
  };
  const auto inputs_at = [](std::span<const std::uint8_t> page) {
    std::string seen;
    for (const std::size_t at : {16u, 23u, 64u, 67u}) seen += fmt::format("{:02x}", page[at]);
    return seen;
  };
  // One string per phase: the grouping is the point of this table.
  // clang-format off
  const Case cases[] = {
      // Input 0 at phase 0, input 1 at phase 2; odd phases copy nothing.
      {7, {"b0b70000", "b0b70000", "b0b7a0a3", "b0b7a0a3", "b0b7a0a3", "b0b7a0a3", "b0b7a0a3"},
       "F" "FA" "A" "FA" "A" "FA" "A" "FFA"},
      // The last phase, 7, is odd: it reaches no further output slice.
      {8, {"b0b70000", "b0b70000", "b0b7a0a3", "b0b7a0a3", "b0b7a0a3", "b0b7a0a3", "b0b7a0a3",
           "b0b7a0a3"},
       "F" "FA" "A" "FA" "A" "FA" "A" "FFA" "A"},
      // Collected from the page after a fence.
      {3, {"b0b70000", "b0b70000", "b0b7a0a3"}, "F" "FA" "A" "FA" "F"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phases);
    SessionCard card;
    auto session = HostSession::create(card.sim.device, two_page_protocol(c.phases)).value();
    ASSERT_TRUE(session.start().has_value());
    card.sim.trace().clear_actions();
    std::vector<std::string> seen;
    card.answer([&](std::size_t phase) {
      seen.push_back(inputs_at(card.page(0)));
      EXPECT_EQ(card.page(0)[0], 0xde) << "the command word, low byte first";
      // The card writes the output before phase 6, which captures it, or before the last phase
      // of a call too short to reach it.
      if (phase == std::min<std::size_t>(5, c.phases - 2)) {
        const std::vector<std::uint8_t> output = {1, 2, 3, 4, 5, 6};
        std::ranges::copy(output, card.page(1).begin() + 32);
      }
    });
    qel_support_testing::CapturedLog events("qel_driver=info");
    auto call = session.invoke_streaming_deferred("graph", kInput);
    ASSERT_TRUE(call.has_value()) << call.error().message();
    const auto invoked = records_named(events, "invoking streaming host exchange call");
    ASSERT_EQ(invoked.size(), 1u);
    EXPECT_EQ(invoked[0]["level"], "INFO");
    EXPECT_EQ(invoked[0]["fields"],
              (nlohmann::json{{"message", "invoking streaming host exchange call"},
                              {"call", "graph"},
                              {"command", 0xc0de},
                              {"phases", c.phases}}));
    EXPECT_EQ(seen, c.inputs_seen);
    // Whatever the card writes after the output's phase is not the call's output.
    std::ranges::fill(card.page(1), 0xee);
    auto output = session.collect(*call);
    ASSERT_TRUE(output.has_value());
    if (c.phases >= 7) {
      EXPECT_EQ(*output, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
    } else {
      EXPECT_EQ(*output, std::vector<std::uint8_t>(6, 0xee)) << "collected from the page";
    }
    EXPECT_EQ(fences_and_acknowledgements(card.sim.trace().described()), c.fences);
    EXPECT_TRUE(card.sim.trace().violations().empty()) << card.sim.trace().violations().front();
  }
}

TEST(HostSession, CollectWithoutAStreamedCallCopiesEveryOutput) {
  SessionCard card;
  auto protocol = two_page_protocol(3);
  protocol.calls[0].outputs.push_back({.page = 0, .page_offset = 100, .file_offset = 6, .size = 2});
  auto session = HostSession::create(card.sim.device, protocol).value();
  ASSERT_TRUE(session.start().has_value());
  std::ranges::fill(card.page(1).subspan(32, 6), 0x11);
  std::ranges::fill(card.page(0).subspan(100, 2), 0x22);
  card.sim.trace().clear_actions();
  auto output = session.collect(protocol.calls[0]);
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(*output, (std::vector<std::uint8_t>{0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x22, 0x22}));
  // What the card wrote is read only after a fence; nothing else reaches the card.
  const auto described = card.sim.trace().described();
  EXPECT_FALSE(described.empty());
  EXPECT_EQ(std::ranges::count(described, std::string("fence")),
            static_cast<std::ptrdiff_t>(described.size()));
}

TEST(HostSession, JitterIsRepeatableBySeedAndPrecedesEveryAcknowledgement) {
  const auto delays = [](std::uint64_t seed, std::chrono::nanoseconds max_delay, bool clear) {
    SessionCard card;
    auto session = HostSession::create(card.sim.device, two_page_protocol(7)).value();
    session.set_write_jitter(seed, max_delay);
    if (clear) session.set_write_jitter(seed, 0ns);
    qel_support_testing::CapturedLog events("trace");
    EXPECT_TRUE(session.start().has_value());
    EXPECT_TRUE(session.invoke_streaming_deferred("graph", kInput).has_value());
    std::vector<std::uint64_t> drawn;
    for (const auto& record : records_named(events, "delaying host synchronization write")) {
      drawn.push_back(record["fields"]["delay_micros"].get<std::uint64_t>());
    }
    return drawn;
  };
  const auto first = delays(42, 500us, false);
  // Two writes at start-up (the mark and the acknowledgement), then one per phase.
  ASSERT_EQ(first.size(), 2u + 7u);
  EXPECT_TRUE(std::ranges::all_of(first, [](std::uint64_t d) { return d <= 500; }));
  EXPECT_EQ(delays(42, 500us, false), first);
  EXPECT_NE(delays(43, 500us, false), first);
  EXPECT_TRUE(delays(42, 500us, true).empty());
}

TEST(HostSession, RefusesACallBeforeAnyByteMoves) {
  struct Case {
    const char* name;
    std::function<void(HostExchange&)> change;
    std::string call;
    std::size_t input_bytes;
    const char* message;
  };
  const Case cases[] = {
      {"unknown call", [](HostExchange&) {}, "train", 12,
       "invalid device data: unknown host call train"},
      {"short input", [](HostExchange&) {}, "graph", 11,
       "invalid device data: graph expects 12 bytes"},
      {"input for a call without inputs", [](HostExchange&) {}, "none", 1,
       "invalid device data: none expects 0 bytes"},
      {"input page missing", [](HostExchange& p) { p.calls[0].inputs[1].page = 5; }, "graph", 12,
       "invalid device data: missing input page"},
      {"output page missing", [](HostExchange& p) { p.calls[0].outputs[0].page = 5; }, "graph", 12,
       "invalid device data: missing output page"},
      {"input past its page", [](HostExchange& p) { p.calls[0].inputs[1].page_offset = 4093; },
       "graph", 12,
       "invalid device data: host slice of 4 bytes at offset 4093 lies outside page 0"},
      {"output past its page",
       [](HostExchange& p) { p.calls[0].outputs[0].page_offset = 1ull << 63; }, "graph", 12,
       "invalid device data: host slice of 6 bytes at offset 9223372036854775808 lies outside "
       "page 1"},
      {"command word past its page", [](HostExchange& p) { p.command_offset = 4093; }, "graph", 12,
       "invalid device data: command word at offset 4093 lies outside page 0"},
      {"command page missing", [](HostExchange& p) { p.command_page = 3; }, "graph", 12,
       "invalid device data: missing command page"},
      {"phases past the outputs", [](HostExchange& p) { p.calls[0].phases = 9; }, "graph", 12,
       "invalid device data: host call graph has 9 phases, which reach output slice 2 of 1"},
      // Phase 8 is the first to reach a second output slice, whichever phase ends the call.
      {"even phases past the outputs", [](HostExchange& p) { p.calls[0].phases = 10; }, "graph", 12,
       "invalid device data: host call graph has 10 phases, which reach output slice 2 of 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionCard card;
    auto protocol = two_page_protocol(7);
    c.change(protocol);
    auto session = HostSession::create(card.sim.device, protocol).value();
    ASSERT_TRUE(session.start().has_value());
    card.sim.trace().clear_actions();
    const std::vector<std::uint8_t> input(c.input_bytes, 0x5a);
    auto call = session.invoke_streaming_deferred(c.call, input);
    ASSERT_FALSE(call.has_value());
    EXPECT_EQ(call.error().message(), c.message);
    EXPECT_TRUE(card.sim.trace().actions().empty());
    EXPECT_TRUE(std::ranges::all_of(session.storage().bytes(), [](auto b) { return b == 0; }));
  }

  SimDevice sim;
  auto unattached = HostSession::create(sim.device, two_page_protocol(7)).value();
  auto call = unattached.invoke_streaming_deferred("graph", kInput);
  ASSERT_FALSE(call.has_value());
  EXPECT_EQ(call.error().message(), "invalid device data: host session not attached");
}

TEST(HostSession, HandshakeTimeoutsBeforeAndAfterTheAcknowledgement) {
  {
    SessionCard card;
    auto session = HostSession::create(card.sim.device, two_page_protocol(3)).value();
    ASSERT_TRUE(session.start().has_value());
    card.sim.card->faults().stuck_registers = {{ci::kGs2, 1}};
    auto call = session.invoke_streaming_deferred("graph", kInput);
    ASSERT_FALSE(call.has_value());
    EXPECT_EQ(call.error().message(),
              "device timeout: HSP register 0x3030: expected 0, observed 1");
  }
  SessionCard card;
  auto session = HostSession::create(card.sim.device, two_page_protocol(3)).value();
  ASSERT_TRUE(session.start().has_value());
  // The card takes the first acknowledgement only.
  card.sim.card->registers().set_mark_handler(ci::kGs2, [&](std::uint32_t) {
    if (card.acks.empty()) card.sim.card->registers().take_mark(ci::kGs2);
    card.acks.push_back(1);
  });
  auto call = session.invoke_streaming_deferred("graph", kInput);
  ASSERT_FALSE(call.has_value());
  EXPECT_EQ(call.error().message(),
            "device timeout: host call graph phase 1/3: device timeout: HSP register 0x3030: "
            "expected 0, observed 1");
}

TEST(HostSession, AFailedAttachmentDetachesWhatItAttached) {
  SimDevice sim;
  HostExchange protocol;
  protocol.pages = {{.index = 4, .size = 64}, {.index = 5, .size = 64}, {.index = 6, .size = 0}};
  protocol.attach_order = {4, 5, 6};
  auto session = HostSession::create(sim.device, protocol).value();
  sim.trace().clear_actions();
  auto attached = session.attach();
  ASSERT_FALSE(attached.has_value());
  EXPECT_EQ(attached.error().message(), "invalid device data: empty host buffer");
  EXPECT_TRUE(session.attached_pages().empty());
  const auto described = sim.trace().described();
  ASSERT_GE(described.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(described.end() - 2, described.end()),
            (std::vector<std::string>{"request 0xc008ed0c 0x5", "request 0xc008ed0c 0x4"}));
  EXPECT_EQ(sim.card->requests().attached_buffer_count(), 0u);

  protocol.attach_order = {4, 9};
  auto missing = HostSession::create(sim.device, protocol).value();
  auto refused = missing.attach();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid device data: missing host page 9");
  EXPECT_EQ(
      std::vector<std::uint32_t>(missing.attached_pages().begin(), missing.attached_pages().end()),
      std::vector<std::uint32_t>{4});
}

TEST(HostSession, ReleaseDetachesNewestFirst) {
  SimDevice sim;
  {
    auto session = HostSession::create(sim.device, two_page_protocol(3)).value();
    ASSERT_TRUE(session.start().has_value());
    // Attaching again detaches everything first: the pages are recorded once, not twice.
    ASSERT_TRUE(session.attach().has_value());
    sim.trace().clear_actions();
  }
  EXPECT_EQ(sim.trace().described(),
            (std::vector<std::string>{"request 0xc008ed0c 0x1", "request 0xc008ed0c 0x0"}));
  EXPECT_EQ(sim.card->requests().attached_buffer_count(), 0u);
  EXPECT_TRUE(sim.trace().violations().empty()) << sim.trace().violations().front();
}

TEST(HostSession, FinalAcknowledgements) {
  struct Case {
    const char* name;
    std::size_t completed_at;   // the probe's answer turns to yes at this question (0: never)
    std::uint32_t taken_reads;  // what GS2 reads once the card took a mark (upper bits, no mark)
    std::size_t takes;          // the card takes this many marks, the first ones
    FinalAcknowledgement outcome;
    std::size_t marks;
  };
  const Case cases[] = {
      {"already at its end: no mark", 1, 0, 2, FinalAcknowledgement::Completed, 0},
      {"both marks taken", 0, 0, 2, FinalAcknowledgement::Consumed, 2},
      // The card keeps other state in GS2's upper half: a taken mark is the low half reading 0.
      {"taken with upper bits set", 0, 0xabcd0000, 2, FinalAcknowledgement::Consumed, 2},
      // Asked before the first mark, at its first poll, then before the second mark and at its
      // first poll.
      {"at its end after the first mark", 3, 0, 2, FinalAcknowledgement::Completed, 1},
      {"at its end while the first mark waits", 2, 0, 0, FinalAcknowledgement::Completed, 1},
      {"at its end while the last mark waits", 4, 0, 1, FinalAcknowledgement::Completed, 2},
      {"never taken", 0, 0, 0, FinalAcknowledgement::NotConsumed, 1},
      {"the last one never taken", 0, 0, 1, FinalAcknowledgement::NotConsumed, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimDevice sim;
    auto session = HostSession::create(sim.device, HostExchange{}).value();
    // The jitter of the calls does not delay the final marks.
    session.set_write_jitter(1, 500us);
    std::size_t marks = 0;
    sim.card->registers().set_mark_handler(ci::kGs2, [&](std::uint32_t mark) {
      EXPECT_EQ(mark, 1u);
      ++marks;
      if (marks <= c.takes) sim.card->registers().poke(ci::kGs2, c.taken_reads);
    });
    std::size_t questions = 0;
    const auto started = sim.card->clock().now();
    qel_support_testing::CapturedLog events("trace");
    const auto outcome = session.acknowledge_final([&]() -> DriverResult<bool> {
      ++questions;
      return c.completed_at != 0 && questions >= c.completed_at;
    });
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(*outcome, c.outcome);
    EXPECT_EQ(marks, c.marks);
    EXPECT_TRUE(records_named(events, "delaying host synchronization write").empty());
    const auto waited = sim.card->clock().now() - started;
    if (c.outcome == FinalAcknowledgement::NotConsumed) {
      EXPECT_GE(waited, 1s);
      EXPECT_LT(waited, 1s + 10ms);
      // One question and one GS2 read (a microsecond) every 100 µs: about 9,900 polls.
      EXPECT_GT(questions, 9'800u);
      EXPECT_LT(questions, 10'000u);
    }
  }

  // A failing probe ends it with its error, before or after a mark.
  for (const std::size_t fails_at : {1u, 2u}) {
    SCOPED_TRACE(fails_at);
    SimDevice sim;
    auto session = HostSession::create(sim.device, HostExchange{}).value();
    std::size_t questions = 0;
    const auto outcome = session.acknowledge_final([&]() -> DriverResult<bool> {
      if (++questions == fails_at) return std::unexpected(DriverError::invalid("probe"));
      return false;
    });
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message(), "invalid device data: probe");
    EXPECT_EQ(questions, fails_at);
  }
}

}  // namespace
}  // namespace qel_driver
