// Opening and bringing up a card, control requests, the mailbox check and register offsets, on
// the card model; which port serves a path; one test on the POSIX port.
#include "qel_driver/device.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "qel_driver/port.hpp"
#include "qel_standin/card/sim_port.hpp"
#include "qel_support_testing/files.hpp"
#include "qel_support_testing/temp_dir.hpp"
#include "sim_fixture.hpp"

namespace qel_driver {
namespace {

using qel_driver::testing::records_named;
using qel_driver::testing::SimDevice;
using qel_standin::card::InjectedFaults;

// Builds the tail the tests expect on an OS error message: the system's text and then the number,
// such as "No such file or directory (os error 2)".
std::string os_text(int error) {
  return std::system_category().message(error) + " (os error " + std::to_string(error) + ")";
}

// Open and initialize must reach the card in exactly this order. The last request carries a zero
// argument.
TEST(DeviceOpen, AttachesAndSetsTheIdThenInitializesInOrder) {
  qel_support_testing::CapturedLog events("trace");
  SimDevice sim;
  ASSERT_TRUE(sim.device.initialize().has_value());

  // Request numbers as the kernel driver expects them, written out here rather than taken from
  // the driver's own table.
  EXPECT_EQ(sim.trace().described(), (std::vector<std::string>{
                                         "open",
                                         "map",
                                         "request 0xc008ed0a 0x0",
                                         "request 0xc008ed0e 0x0",
                                         "request 0xed22 0x0",
                                         "request 0xc008ed1f 0x4078020e",
                                         "request 0xed23 0x0",
                                         "request 0xed24 0x0",
                                         "request 0x4004ed2d 0x0",
                                         "request 0x4008ed2f 0x0",
                                     }));
  EXPECT_TRUE(sim.card->requests().initialized());
  // Streaming front() is evaluated only when the expectation fails, and the vector is not empty
  // then.
  EXPECT_TRUE(sim.trace().violations().empty()) << sim.trace().violations().front();

  // Each of the two open messages is logged once, at INFO, with the path as a field.
  for (const char* message : {"opening QEL device", "QEL device attached"}) {
    auto found = records_named(events, message);
    ASSERT_EQ(found.size(), 1u) << message;
    EXPECT_EQ(found[0]["fields"]["path"], "sim:driver-test");
    EXPECT_EQ(found[0]["level"], "INFO");
  }
  EXPECT_EQ(records_named(events, "initializing QEL device").size(), 1u);
  EXPECT_EQ(records_named(events, "QEL device initialized").size(), 1u);
}

TEST(DeviceOpen, ReleaseUnmapsTheWindowThenClosesTheNode) {
  auto card = std::make_shared<qel_standin::card::SimCard>();
  qel_standin::card::SimCardRegistration registration("driver-test", card);
  {
    auto device = Device::open(qel_driver::testing::kSimPath);
    ASSERT_TRUE(device.has_value());
  }
  const auto lines = card->trace().described();
  ASSERT_GE(lines.size(), 2u);
  // The register window is unmapped before the node is closed.
  EXPECT_EQ(lines[lines.size() - 2], "unmap");
  EXPECT_EQ(lines.back(), "close");
  EXPECT_TRUE(card->trace().violations().empty());
}

// For each fault injected into the card, open fails with an Io error that names the failing step.
// The trace shows that everything acquired before it was released: after a failed map only a close
// follows, and after a failed request both unmap and close do.
TEST(DeviceOpen, FailuresCarryTheirOperationAndReleaseWhatWasAcquired) {
  using FailingRequest = InjectedFaults::FailingRequest;
  struct Case {
    const char* name;
    std::function<void(InjectedFaults&)> inject;
    std::string message;
    std::vector<std::string> trace;
  };
  const Case cases[] = {
      {"map fails",
       [](InjectedFaults& f) { f.fail_map = true; },
       "map configuration BAR: " + os_text(ENOMEM),
       {"open", "close"}},
      {"attach fails",
       [](InjectedFaults& f) { f.failing_request = FailingRequest{.request = 0xc008ed0a}; },
       "attach QEL: " + os_text(EIO),
       {"open", "map", "request 0xc008ed0a 0x0 -> -1", "unmap", "close"}},
      {"set QEL ID fails",
       [](InjectedFaults& f) {
         f.failing_request = FailingRequest{.request = 0xc008ed0e, .error = ENODEV};
       },
       "set QEL ID: " + os_text(ENODEV),
       {"open", "map", "request 0xc008ed0a 0x0", "request 0xc008ed0e 0x0 -> -1", "unmap", "close"}},
      // A positive return is a failure too; errno is whatever the call left, here 0.
      {"set QEL ID returns 1",
       [](InjectedFaults& f) {
         // The request returns 1 without setting errno; errno was cleared beforehand, so the
         // expected text is the one for error 0.
         f.failing_request = FailingRequest{.request = 0xc008ed0e, .result = 1};
       },
       "set QEL ID: " + os_text(0),
       {"open", "map", "request 0xc008ed0a 0x0", "request 0xc008ed0e 0x0 -> 1", "unmap", "close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto card = std::make_shared<qel_standin::card::SimCard>();
    c.inject(card->faults());
    qel_standin::card::SimCardRegistration registration("driver-test", card);
    // Cleared before each open, so the case with result 1 sees 0 rather than an error left over
    // from an earlier case.
    errno = 0;
    auto device = Device::open(qel_driver::testing::kSimPath);
    ASSERT_FALSE(device.has_value());
    EXPECT_EQ(device.error().kind(), DriverError::Kind::Io);
    EXPECT_EQ(device.error().message(), c.message);
    EXPECT_EQ(card->trace().described(), c.trace);
  }
}

TEST(DeviceOpen, RefusesAPathWithAZeroByteBeforeAnySystemCall) {
  qel_support_testing::CapturedLog events("trace");
  // The explicit length keeps the bytes after the zero byte in the string_view, so the check sees
  // an embedded NUL and not the short path "sim:".
  auto device = Device::open(std::string_view("sim:\0driver-test", 16));
  ASSERT_FALSE(device.has_value());
  EXPECT_EQ(device.error().kind(), DriverError::Kind::Invalid);
  EXPECT_EQ(device.error().message(), "invalid device data: NUL in path");
  // The "opening" record is still logged once: the refusal comes after logging but before any
  // system call.
  EXPECT_EQ(records_named(events, "opening QEL device").size(), 1u);
}

// Descriptors open in this process, and whether any mapping is of `path`.
std::size_t open_descriptors() {
  // Counts the entries of /proc/self/fd. The iterator's own descriptor is open during both counts,
  // so a before-and-after comparison still balances.
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}
// True when any line of /proc/self/maps ends with the path, which marks a mapping of that file.
bool mapped(const std::filesystem::path& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.ends_with(path.string())) return true;
  }
  return false;
}

TEST(DeviceOpen, AMissingNodeKeepsTheSystemsText) {
  const std::string expected = "open QEL device: " + os_text(ENOENT);
  // Pins the exact text once, so the loop below checks the real wording and not just something
  // built the same way.
  ASSERT_EQ(expected, "open QEL device: No such file or directory (os error 2)");
  // An unregistered card name fails like a missing node, and so does a real missing node.
  for (const char* path : {"sim:no-such-card", "/dev/qel-no-such-node"}) {
    SCOPED_TRACE(path);
    auto device = Device::open(path);
    ASSERT_FALSE(device.has_value());
    EXPECT_EQ(device.error().message(), expected);
    EXPECT_EQ(device.error().os_error(), std::error_code(ENOENT, std::system_category()));
  }
}

// The POSIX port through real system calls, up to the first step a node that is no card
// refuses: a regular file opens and maps (a shared mapping may reach past its end) but takes no
// control request; /dev/null opens but cannot be mapped. Nothing acquired stays behind.
TEST(DeviceOpen, ThePosixPortRunsEveryStepUpToTheNodesRefusal) {
  // An empty regular file: it opens and maps, but the first control request is refused.
  const qel_support_testing::TempDir folder("qel_driver_node_");
  const std::filesystem::path regular = folder / "qel0";
  qel_support_testing::write_file(regular, std::string_view());
  struct Case {
    std::filesystem::path path;
    std::string message;
  };
  const Case cases[] = {
      {regular, "attach QEL: " + os_text(ENOTTY)},
      {"/dev/null", "map configuration BAR: " + os_text(ENODEV)},
  };
  // The regular file fails at the attach request with ENOTTY, the error for a control request on a
  // non-device.
  ASSERT_EQ(cases[0].message, "attach QEL: Inappropriate ioctl for device (os error 25)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::size_t descriptors = open_descriptors();
    auto device = Device::open(c.path.string());
    ASSERT_FALSE(device.has_value());
    EXPECT_EQ(device.error().kind(), DriverError::Kind::Io);
    EXPECT_EQ(device.error().message(), c.message);
    // The descriptor count is the same before and after and the file is unmapped, so a failed open
    // leaves nothing behind.
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_FALSE(mapped(c.path));
  }
}

TEST(DeviceOpen, BareSimPathOpensAFreshCard) {
  // "sim:" with no card name opens a fresh card model, which initializes fully.
  auto device = Device::open("sim:");
  ASSERT_TRUE(device.has_value()) << device.error().message();
  EXPECT_TRUE(device->initialize().has_value());
}

// A port behind no node: every open fails with the port's own error number, so the message
// names the port that the driver asked.
class RefusingPort final : public Port {
 public:
  explicit RefusingPort(int error) : error_(error) {}
  int open(const char* /*path*/, int /*flags*/) override { return fail(); }
  int close(int /*fd*/) override { return fail(); }
  int ioctl(int /*fd*/, std::uint64_t /*request*/, std::uint64_t /*argument*/) override {
    return fail();
  }
  void* map_registers(int /*fd*/, std::size_t /*length*/) override {
    errno = error_;
    return nullptr;
  }
  int unmap_registers(void* /*window*/, std::size_t /*length*/) override { return fail(); }
  std::uint32_t load32(void* /*window*/, std::uint32_t /*offset*/) override { return 0; }
  void store32(void* /*window*/, std::uint32_t /*offset*/, std::uint32_t /*value*/) override {}
  void fence() override {}
  std::chrono::nanoseconds now() override { return {}; }
  void sleep_for(std::chrono::nanoseconds /*duration*/) override {}

 private:
  // Sets errno to the configured error and returns -1, the system-call failure convention that the
  // driver turns into its message.
  int fail() const {
    errno = error_;
    return -1;
  }
  int error_;
};

// Returns "opened" on success and the error message otherwise, so cases can compare one string.
std::string open_message(std::string_view path) {
  auto device = Device::open(path);
  return device ? "opened" : device.error().message();
}

// "fake:long:card" matches both "fake:" and "fake:long:" and goes to the longer one. "fake" is
// shorter than any prefix and "other/fake:card" does not start with one, so both fall through to
// the POSIX port and a missing file.
TEST(PortFactories, ThePortOfTheLongestRegisteredPrefixServesEachOpen) {
  int made = 0;
  register_port_factory("fake:", [&made] {
    ++made;
    return std::make_shared<RefusingPort>(EACCES);
  });
  register_port_factory("fake:long:", [] { return std::make_shared<RefusingPort>(ENODEV); });
  register_port_factory("none:", [] { return std::shared_ptr<Port>(); });
  const std::string refused = "open QEL device: " + os_text(EACCES);
  const std::string missing = "open QEL device: " + os_text(ENOENT);
  struct Case {
    const char* path;
    std::string message;
  };
  const Case cases[] = {
      {"fake:card", refused},
      {"fake:", refused},
      {"fake:long:card", "open QEL device: " + os_text(ENODEV)},
      {"fake", missing},  // shorter than the prefix: an ordinary (missing) file name
      {"other/fake:card", missing},
      // A factory that makes no port leaves the path without a node, although a file of that
      // name lies in the working directory.
      {"none:card", missing},
  };
  const auto previous = std::filesystem::current_path();
  const qel_support_testing::TempDir dir("qel_driver_ports_");
  std::ofstream(dir / "none:card") << "not a card";
  std::filesystem::current_path(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(open_message(c.path), c.message);
  }
  std::filesystem::current_path(previous);
  // Only the "fake:" factory counts: "fake:card" and "fake:" called it once each, so each open
  // made its own port.
  EXPECT_EQ(made, 2);  // a fresh port per open

  // Withdrawn, a prefix no longer serves its paths; the others stay.
  register_port_factory("fake:long:", {});
  // With "fake:long:" withdrawn, "fake:long:card" falls to "fake:", which raises the count to 3.
  EXPECT_EQ(open_message("fake:long:card"), refused);
  register_port_factory("fake:", {});
  register_port_factory("none:", {});
  // With every prefix gone, the path reaches the POSIX port, and the count stays at 3.
  EXPECT_EQ(open_message("fake:long:card"), missing);
  EXPECT_EQ(made, 3);
}

TEST(PortFactories, WithoutTheCardModelSimPathsFailLikeAMissingNodeAndNeverReachTheFiles) {
  struct Reregister {
    // The destructor registers the card model again on every way out of the test, including an
    // early return from a failed ASSERT.
    ~Reregister() { qel_standin::card::register_card_model(); }
  } reregister;
  // A file named like the path in the working directory must not be taken for the card.
  const auto previous = std::filesystem::current_path();
  const qel_support_testing::TempDir dir("qel_driver_ports_");
  std::ofstream(dir / "sim:") << "not a card";
  std::filesystem::current_path(dir.path());

  // An empty factory erases the "sim:" prefix. Its paths still never reach the files, because the
  // sim prefix alone selects the missing-node port.
  register_port_factory("sim:", {});
  auto card = std::make_shared<qel_standin::card::SimCard>();
  qel_standin::card::SimCardRegistration registration("driver-test", card);
  std::vector<std::string> messages;
  for (const char* path : {"sim:", "sim:driver-test"}) messages.push_back(open_message(path));

  std::filesystem::current_path(previous);
  for (const auto& message : messages) {
    EXPECT_EQ(message, "open QEL device: " + os_text(ENOENT));
  }
  // The registered card's trace is empty, so neither path reached it.
  EXPECT_TRUE(card->trace().described().empty());

  qel_standin::card::register_card_model();
  EXPECT_EQ(open_message("sim:driver-test"), "opened");
}

// Only the upper 16 bits must be 0x4078. 0x40770000 differs there and is refused, and so is
// 0x0000020e, even though its low half matches the request.
TEST(DeviceInitialize, AcceptsTheResetReplyByItsUpperHalfOnly) {
  struct Case {
    std::uint32_t reply_word0;
    bool accepted;
  };
  for (const Case& c : {Case{0x40780000, true}, Case{0x4078ffff, true}, Case{0x4078020e, true},
                        Case{0x40770000, false}, Case{0x0000020e, false}}) {
    SCOPED_TRACE(c.reply_word0);
    SimDevice sim;
    sim.card->faults().mailbox_reply_word0 = c.reply_word0;
    auto initialized = sim.device.initialize();
    EXPECT_EQ(initialized.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(initialized.error().message(),
                "invalid device data: unexpected ICU reset response");
      // Nothing after the reset was sent, and monitoring stays stopped.
      EXPECT_EQ(sim.trace().described().back(), "request 0xc008ed1f 0x4078020e");
      EXPECT_FALSE(sim.card->requests().monitoring());
    }
  }
}

// Each case fails a different initialization request. The error is that step's name with EIO's
// text, and the last action is that same request, so nothing after it was sent.
TEST(DeviceInitialize, StopsAtTheFirstFailingRequest) {
  struct Case {
    std::uint64_t request;
    const char* message;
  };
  const Case cases[] = {
      {0x0000ed22, "stop monitoring"},  {0xc008ed1f, "ICU mailbox transaction"},
      {0x0000ed23, "start monitoring"}, {0x0000ed24, "accumulate errors"},
      {0x4004ed2d, "notify reset"},     {0x4008ed2f, "set secondary QEL ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    SimDevice sim;
    sim.card->faults().failing_request = InjectedFaults::FailingRequest{.request = c.request};
    auto initialized = sim.device.initialize();
    ASSERT_FALSE(initialized.has_value());
    EXPECT_EQ(initialized.error().message(), std::string(c.message) + ": " + os_text(EIO));
    EXPECT_EQ(sim.trace().actions().back().code, c.request);
  }
}

TEST(DeviceInitialize, SendsTheSecondaryIdAsTheEightBytesItsRequestDeclares) {
  // The card copies as many bytes as the request's size field names; all of them must be zero.
  SimDevice sim;
  ASSERT_TRUE(sim.device.initialize().has_value());
  const auto& last = sim.trace().actions().back();
  EXPECT_EQ(last.code, 0x4008ed2fu);
  EXPECT_EQ(last.value, 0u);
  // The size that request_argument_size reads from the request number equals
  // sizeof(SecondaryQelId), so the card copies exactly the struct.
  EXPECT_EQ(card_interface::request_argument_size(0x4008ed2f), sizeof(SecondaryQelId));
  EXPECT_TRUE(sim.trace().violations().empty());
}

// Only 0 is success; a positive result fails just like -1.
TEST(DeviceRequests, SucceedOnlyOnZero) {
  struct Case {
    int result;
    bool ok;
  };
  for (const Case& c : {Case{0, true}, Case{1, false}, Case{-1, false}, Case{42, false}}) {
    SCOPED_TRACE(c.result);
    SimDevice sim;
    sim.card->faults().failing_request =
        InjectedFaults::FailingRequest{.request = 0x0000ed24, .result = c.result};
    auto sent = sim.device.ioctl_value(0x0000ed24, 0, "accumulate errors");
    EXPECT_EQ(sent.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(sent.error().message().starts_with("accumulate errors: "));
    }
  }
}

TEST(DeviceMailbox, ReturnsTheReplyAsTheNodeFilledIt) {
  SimDevice sim;
  ASSERT_TRUE(sim.device.ioctl_value(0x0000ed22, 0, "stop monitoring").has_value());
  sim.card->faults().mailbox_reply_word0 = 0x12345678;
  // Words 1 to 4 of the message are not echoed back. The reply is word0 as injected and zeros
  // after it.
  auto reply = sim.device.mailbox(MailboxMessage{{0x4078020e, 1, 2, 3, 4}});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->words, (std::array<std::uint32_t, 5>{0x12345678, 0, 0, 0, 0}));
}

TEST(DeviceRegisters, OffsetsAreCheckedBeforeAnyAccess) {
  struct Case {
    std::uint32_t offset;
    const char* refusal;  // null: accepted
  };
  // 0x7fffc is the last accepted word. 0x80000 is past the window, 2 and 0x7fffe are unaligned,
  // and 0xfffffffc is far out of range.
  const Case cases[] = {
      {0, nullptr},
      {0x7fffc, nullptr},
      {0x80000, "invalid device data: configuration offset 0x80000"},
      {0x7fffe, "invalid device data: configuration offset 0x7fffe"},
      {2, "invalid device data: configuration offset 0x2"},
      {0xfffffffc, "invalid device data: configuration offset 0xfffffffc"},
  };
  SimDevice sim;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    // Cleared for each case, so the count of two covers only this case's write and read.
    sim.trace().clear_actions();
    auto written = sim.device.write_config(c.offset, 0x5a5a5a5a);
    auto read = sim.device.read_config(c.offset);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(written.has_value());
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(*read, 0x5a5a5a5au);
      EXPECT_EQ(sim.trace().actions().size(), 2u);
    } else {
      EXPECT_EQ(written.error().message(), c.refusal);
      EXPECT_EQ(read.error().message(), c.refusal);
      // A refused offset leaves no action in the trace, so the check runs before the card is
      // touched; check_offset gives the same message.
      EXPECT_TRUE(sim.trace().actions().empty());
      EXPECT_EQ(Device::check_offset(c.offset).error().message(), c.refusal);
    }
  }
}

TEST(DeviceRegisters, OnSimEveryAccessCostsVirtualTimeOnly) {
  SimDevice sim;
  const auto start = sim.device.now();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(sim.device.read_config(0x2000).has_value());
  // Each register access adds one virtual microsecond: 10 reads give 10 µs.
  EXPECT_EQ(sim.device.now() - start, std::chrono::microseconds(10));
  sim.device.sleep_for(std::chrono::seconds(100));
  // sleep_for advances the virtual clock by exactly the requested 100 s, on top of the 10 µs.
  EXPECT_EQ(sim.device.now() - start, std::chrono::seconds(100) + std::chrono::microseconds(10));
}

TEST(Signals, BlockEverySignalOfTheCallingThreadOnly) {
  // Run on a thread of its own: the mask stays in force for the rest of the thread's life.
  sigset_t before;
  // The mask is captured first, to show later that the calling thread's own mask did not change.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &before), 0);
  bool blocked = false;
  std::thread([&] {
    // An ASSERT failing here leaves only the lambda, so `blocked` stays false and the check after
    // the join reports it.
    ASSERT_TRUE(block_device_interrupt_signals().has_value());
    sigset_t now;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &now), 0);
    blocked = sigismember(&now, SIGINT) == 1 && sigismember(&now, SIGTERM) == 1 &&
              sigismember(&now, SIGUSR1) == 1;
  }).join();
  EXPECT_TRUE(blocked);
  sigset_t after;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &after), 0);
  // SIGINT's state is as it was before, because blocking on the other thread did not reach this
  // one.
  EXPECT_EQ(sigismember(&after, SIGINT), sigismember(&before, SIGINT));
}

}  // namespace
}  // namespace qel_driver
