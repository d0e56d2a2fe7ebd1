// The card model's checks of the host protocol: a sound driver sequence leaves no violation,
// and each broken one is named. Driven through the real driver on "sim:" paths.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qel_driver/card_interface.hpp"
#include "qel_driver/device.hpp"
#include "qel_driver/exchange_buffers.hpp"
#include "qel_driver/host_buffer.hpp"
#include "qel_standin/card/sim_card.hpp"
#include "qel_standin/card/sim_port.hpp"

namespace qel_standin::card {
namespace {

using namespace std::chrono_literals;
using qel_driver::Device;

// Device::open and the port below both open this path, which names the card registered as
// "protocol-test" by each test.
constexpr const char* kPath = "sim:protocol-test";

// A card opened and initialised through the driver.
struct OpenCard {
  // Members initialise in declaration order, so the card is registered before Device::open
  // resolves kPath to it.
  std::shared_ptr<SimCard> card = std::make_shared<SimCard>();
  SimCardRegistration registration{"protocol-test", card};
  Device device = Device::open(kPath).value();

  // Initialising here gives every test an initialised device. A failed initialize is only an
  // EXPECT, so the test goes on and its own checks still report.
  OpenCard() { EXPECT_TRUE(device.initialize().has_value()); }
};

// Runs a complete session: a configuration replay, a bound attachment with the exchange buffers
// parked around mark rounds, page attachments, and a sync mark. The card's trace must end with no
// violation and no buffer attached.
TEST(HostProtocol, ASoundSequenceLeavesNoViolation) {
  OpenCard open;
  Device& device = open.device;
  std::vector<std::uint8_t> image = {'Q', 'E', 'L',  'C',  'F', 'G', '1',  0, 1, 0,
                                     0,   0,   0x00, 0x01, 0,   0,   0x2a, 0, 0, 0};
  ASSERT_TRUE(device.replay_configuration(image).has_value());
  // 8192 bytes, so the two 4096-byte pages attached later at offsets 0 and 4096 fill it exactly.
  auto transport = qel_driver::HostBuffer::allocate(8192);
  ASSERT_TRUE(transport.has_value());
  // The card names an attach that has no write of 2048 to 0x3044 before it. One such write covers
  // one attach only.
  ASSERT_TRUE(device.write_config(0x3044, 2048).has_value());
  {
    // The attachment and the guard live only inside this block.
    auto attachment =
        qel_driver::BufferAttachment::attach(device, 0, transport->data(), transport->size());
    ASSERT_TRUE(attachment.has_value());
    auto guard = qel_driver::ExchangeBufferGuard::park(device);
    ASSERT_TRUE(guard.has_value());
    EXPECT_TRUE(open.card->registers().exchange_buffers_parked());
    // The mark rounds run between restore_primary and restore_all. Writing the saved CCSR back
    // while the buffers are still parked is itself a named violation.
    ASSERT_TRUE(guard->restore_primary().has_value());
    for (int batch = 0; batch < 3; ++batch) {
      ASSERT_TRUE(device.set_mark(1).has_value());
      // Waiting for 0x302c to read 0 again means each round's set_mark comes after the card has
      // taken the mark before it.
      ASSERT_TRUE(device.wait_mark(0x302c, 0, 10s).has_value());
    }
    ASSERT_TRUE(guard->restore_all().has_value());
  }
  // The session's page attachments: the setup write before each one.
  ASSERT_TRUE(device.detach_all_buffers().has_value());
  // Page 0 is at transport offset 0 and page 1 at 4096. Each page gets its own setup write,
  // because a single write for two attaches is a named violation.
  for (std::uint32_t page = 0; page < 2; ++page) {
    ASSERT_TRUE(device.write_config(0x3044, 2048).has_value());
    ASSERT_TRUE(device.attach_buffer(page, transport->data() + 4096 * page, 4096).has_value());
  }
  ASSERT_TRUE(device.write_sync_mark(0x3030, 1).has_value());
  // Mark 1 counts as taken once the card has cleared 0x3030 back to 0.
  ASSERT_TRUE(device.wait_mark(0x3030, 0, 10s).has_value());
  // Both indices were attached above. Detaching an index that was never attached would add a
  // violation.
  device.detach_buffer(1);
  device.detach_buffer(0);

  EXPECT_EQ(open.card->requests().attached_buffer_count(), 0u);
  // gtest evaluates the streamed message only when the expectation fails, so front() is read only
  // from a non-empty vector.
  EXPECT_TRUE(open.card->trace().violations().empty()) << open.card->trace().violations().front();
}

// Each case runs one broken step on a fresh card. The trace must then hold exactly that case's
// violation; a missing, different, or extra entry fails.
TEST(HostProtocol, NamesEachBrokenStep) {
  using Step = std::function<void(Device&, SimCard&)>;
  // Shared by every attach case through the lambdas' reference captures. It outlives the loop
  // below.
  std::vector<std::uint8_t> memory(4096);
  void* page = memory.data();
  struct Case {
    const char* name;
    Step step;
    std::string violation;
  };
  const Case cases[] = {
      {"attach without the setup write",
       [&](Device& d, SimCard&) { (void)d.attach_buffer(0, page, 4096); },
       "host buffer 0 attached without writing 2048 to 0x3044 first"},
      {"one setup write for two attaches",
       [&](Device& d, SimCard&) {
         (void)d.write_config(0x3044, 2048);
         (void)d.attach_buffer(0, page, 2048);
         (void)d.attach_buffer(1, page, 2048);
       },
       "host buffer 1 attached without writing 2048 to 0x3044 first"},
      {"wrong setup value", [](Device& d, SimCard&) { (void)d.write_config(0x3044, 1024); },
       "0x3044 written with 1024, not 2048"},
      {"same index attached twice",
       [&](Device& d, SimCard&) {
         // Both rounds include the setup write, so the repeated index 4 is the only thing left to
         // name.
         for (int i = 0; i < 2; ++i) {
           (void)d.write_config(0x3044, 2048);
           (void)d.attach_buffer(4, page, 4096);
         }
       },
       "host buffer 4 attached twice"},
      {"detach of a buffer never attached", [](Device& d, SimCard&) { d.detach_buffer(5); },
       "host buffer 5 detached but not attached"},
      {"CCSR restored while the buffers are parked",
       [](Device& d, SimCard&) {
         // The guard is still alive when the saved CCSR is written to 0x2000, so exchange buffer 0
         // is parked at that moment.
         auto guard = qel_driver::ExchangeBufferGuard::park(d);
         (void)d.write_config(0x2000, guard->saved_ccsr());
       },
       "CCSR 0x403 written while exchange buffer 0 is parked"},
      {"exchange buffer given another block's value",
       [](Device& d, SimCard&) { (void)d.write_config(qel_driver::xb::address(3), 0x20820a); },
       "exchange buffer 3 control 0x20820a is neither parked nor 0x2"},
      {"a wrong mailbox word",
       [](Device& d, SimCard&) {
         (void)d.ioctl_value(0xed22, 0, "stop monitoring");
         (void)d.mailbox(qel_driver::MailboxMessage{{0x12340000, 0, 0, 0, 0}});
       },
       "unexpected ICU mailbox word 0x12340000"},
      {"a mailbox message while monitoring runs",
       [](Device& d, SimCard&) { (void)d.mailbox(qel_driver::MailboxMessage{{0x4078020e}}); },
       "ICU mailbox transaction while monitoring runs"},
      {"a secondary ID other than zero",
       [](Device& d, SimCard&) {
         // The value needs more than 32 bits, and the violation prints it in full. Only zero
         // passes.
         qel_driver::SecondaryQelId id = 0x500000000;
         (void)d.ioctl_pointer(0x4008ed2f, &id, "set secondary QEL ID");
       },
       "secondary QEL ID 0x500000000 is not zero"},
      {"a record request without its record",
       [](Device& d, SimCard&) {
         (void)d.ioctl_pointer(0xc008ed0b, nullptr, "attach host buffer");
       },
       "request 0xc008ed0b without its argument record"},
      {"an attach record of no bytes",
       [&](Device& d, SimCard&) {
         (void)d.write_config(0x3044, 2048);
         // The setup write comes first, so the zero size is the one fault named.
         qel_driver::AttachBufferData data{
             .index = 2, .size = 0, .address = reinterpret_cast<std::uintptr_t>(page)};
         (void)d.ioctl_pointer(0xc008ed0b, &data, "attach host buffer");
       },
       "host buffer 2 attached without memory"},
      {"a mailbox argument without its messages",
       [](Device& d, SimCard&) {
         // No messages are sent or received.
         qel_driver::MailboxArgument argument{.sent = 0, .received = 0};
         (void)d.ioctl_pointer(0xc008ed1f, &argument, "ICU mailbox transaction");
       },
       "ICU mailbox transaction without its messages"},
      {"an unknown request", [](Device& d, SimCard&) { (void)d.ioctl_value(0xed99, 0, "x"); },
       "unknown request 0xed99"},
      {"a mark wider than 16 bits",
       [](Device& d, SimCard&) { (void)d.write_config(0x302c, 0x10001); },
       "HSP mark 0x10001 written to 0x302c is wider than 16 bits"},
      {"a mark before the card took the last one",
       [](Device& d, SimCard& card) {
         // The handler takes nothing, so mark 1 stays in 0x3030 and the second write comes before
         // the card has taken it.
         card.registers().set_mark_handler(0x3030, [](std::uint32_t) {});
         (void)d.write_sync_mark(0x3030, 1);
         (void)d.write_sync_mark(0x3030, 2);
       },
       "mark 2 written to 0x3030 before the card took mark 1"},
  };
  for (const Case& c : cases) {
    // Labels every failure with the case's name.
    SCOPED_TRACE(c.name);
    OpenCard open;
    // A clean start means any violation found after the step came from the step alone.
    ASSERT_TRUE(open.card->trace().violations().empty());
    c.step(open.device, *open.card);
    EXPECT_EQ(open.card->trace().violations(), std::vector<std::string>{c.violation});
  }
}

// Drives the port directly with steps out of order. The five expected violations must appear in
// the order the calls made them.
TEST(HostProtocol, NamesStepsOutOfOrderOnTheNode) {
  // Below the driver, through a port of its own: what Device never does.
  auto card = std::make_shared<SimCard>();
  SimCardRegistration registration("protocol-test", card);
  auto port = make_sim_port();
  // O_RDWR without close-on-exec is the first violation named.
  const int fd = port->open(kPath, O_RDWR);
  ASSERT_GE(fd, 0);
  // Neither request is preceded by a card attach, so each one is named with its request number.
  EXPECT_EQ(port->ioctl(fd, 0xc008ed0e, 0), 0);
  EXPECT_EQ(port->ioctl(fd, 0x0000ed23, 0), 0);
  // The window is still mapped at the close below, which gives the last violation.
  ASSERT_NE(port->map_registers(fd, 0x80000), nullptr);
  EXPECT_EQ(port->close(fd), 0);
  EXPECT_EQ(card->trace().violations(), (std::vector<std::string>{
                                            "node opened with flags 0x2, not read-write and "
                                            "close-on-exec",
                                            "request 0xc008ed0e before the card was attached",
                                            "request 0xed23 before the card was attached",
                                            "monitoring started before the ICU reset",
                                            "node closed while its register window is mapped",
                                        }));
}

// Traces which register accesses run the card. A write to 0x3034 and a read of 0x2000 run nothing.
// The store of 9 to 0x302c, the clearing store to 0x3030 and the read of 0x3030 run it once each,
// giving 3.
TEST(CardRegisters, RunsTheCardOnlyInsideSyncRegisterAccesses) {
  OpenCard open;
  int runs = 0;
  std::vector<std::uint32_t> marks;
  // Counts each run of the card.
  open.card->registers().set_execution_hook([&] { ++runs; });
  open.card->registers().set_mark_handler(0x302c,
                                          [&](std::uint32_t mark) { marks.push_back(mark); });
  ASSERT_TRUE(open.device.write_config(0x3034, 1).has_value());
  ASSERT_TRUE(open.device.read_config(0x2000).has_value());
  // Neither access ran the card.
  EXPECT_EQ(runs, 0);
  // A store runs the card after the handler has the mark; a clearing store hands no mark over.
  ASSERT_TRUE(open.device.write_config(0x302c, 9).has_value());
  ASSERT_TRUE(open.device.write_config(0x3030, 0).has_value());
  ASSERT_TRUE(open.device.read_config(0x3030).has_value());
  EXPECT_EQ(runs, 3);
  // Only the store of 9 reached the 0x302c handler. The zero stored to 0x3030 handed no mark over.
  EXPECT_EQ(marks, std::vector<std::uint32_t>{9});
  // GS1's handler did not take the mark, so it stays; GS2 has none and takes marks at once.
  EXPECT_EQ(open.card->registers().peek(0x302c), 9u);
  ASSERT_TRUE(open.device.write_config(0x3030, 4).has_value());
  // Mark 4 was taken at once, so 0x3030 reads 0.
  EXPECT_EQ(open.card->registers().peek(0x3030), 0u);
}

// A mark hands over what the host wrote since it saw the card take the mark before; only a
// fence in that span orders those writes. Steps: F fence, M the host's mark in GS2, T the card
// takes it, R the card reads the memory the latest mark handed over.
TEST(CardRegisters, AHandOverCountsOnlyTheFenceSinceTheCardTookTheLastMark) {
  // The fence rule's violation as the card words it.
  const std::string unfenced =
      "mark 1 written to 0x3030 handed over host memory that no fence preceded";
  // The rule that a mark must wait until the card has taken the last one.
  const std::string untaken = "mark 1 written to 0x3030 before the card took mark 1";
  struct Case {
    std::string steps;
    std::vector<std::string> violations;
  };
  // Tracing FMMR: the fence orders only what came before the first mark. The second M then breaks
  // the untaken rule, and R finds no fence since the last take, giving both violations in that
  // order. In FMFMR the second fence covers the second mark, leaving only the untaken violation.
  const Case cases[] = {
      {"FMR", {}},
      {"MR", {unfenced}},
      // The fence came before the card took the last mark: the host wrote after it.
      {"MFTMR", {unfenced}},
      {"FMTFMR", {}},
      // Named once, however often the card reads.
      {"MRR", {unfenced}},
      // The fence before the first mark orders nothing the host wrote before the second one,
      // which breaks a rule of its own besides.
      {"FMMR", {untaken, unfenced}},
      {"FMFMR", {untaken}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    OpenCard open;
    CardRegisters& registers = open.card->registers();
    // The handler takes nothing, so each mark stays in 0x3030 until a T step calls take_mark.
    registers.set_mark_handler(0x3030, [](std::uint32_t) {});
    for (const char step : c.steps) {
      switch (step) {
        case 'F':
          open.device.fence();
          break;
        case 'M':
          ASSERT_TRUE(open.device.write_config(0x3030, 1).has_value());
          break;
        case 'T':
          registers.take_mark(0x3030);
          break;
        case 'R':
          // Repeated reads add nothing, so MRR names the unfenced hand-over once.
          registers.check_hand_over_fenced(0x3030);
          break;
        default:
          // Any letter other than F, M, T or R ends the test as a failure.
          FAIL() << step;
      }
    }
    // Compared in order, so both the order of the violations and their number must match.
    EXPECT_EQ(open.card->trace().violations(), c.violations);
    // The verdict names the first and counts them all.
    EXPECT_EQ(open.card->refusal(), c.violations.empty()
                                        ? std::string()
                                        : fmt::format("host protocol violation: {} ({} in all)",
                                                      c.violations.front(), c.violations.size()));
  }
}

}  // namespace
}  // namespace qel_standin::card
