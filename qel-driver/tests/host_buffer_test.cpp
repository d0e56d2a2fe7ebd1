// Pinned host buffers, their attachment, and parking of the exchange buffers, on the card model.
#include "qel_driver/host_buffer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "qel_driver/exchange_buffers.hpp"
#include "sim_fixture.hpp"

namespace qel_driver {
namespace {

using qel_driver::testing::SimDevice;

// In each of the two ranges the instances are 0x400 apart: 0 to 7 run from 0x5404 to 0x7004, and 8
// to 15 run from 0x1b804 to 0x1d404. For control, ids 64 and 65 give the same values as 0 and 1.
TEST(ExchangeBufferRegisters, AddressesAndControlValues) {
  struct AddressCase {
    std::uint32_t instance;
    std::uint32_t offset;
  };
  for (const auto& c : {AddressCase{0, 0x5404}, AddressCase{7, 0x7004}, AddressCase{8, 0x1b804},
                        AddressCase{15, 0x1d404}}) {
    EXPECT_EQ(xb::address(c.instance), c.offset) << c.instance;
  }
  struct ControlCase {
    std::uint32_t request_id;
    std::uint32_t value;
  };
  for (const auto& c : {ControlCase{0, 0x2}, ControlCase{1, 0x20820a}, ControlCase{63, 0x7fffffa},
                        ControlCase{64, 0x2}, ControlCase{65, 0x20820a}}) {
    EXPECT_EQ(xb::control(c.request_id), c.value) << c.request_id;
  }
}

// The values the sixteen instances hold, in instance order.
std::vector<std::uint32_t> instance_values(SimDevice& sim) {
  std::vector<std::uint32_t> values;
  // Reads go through sim.peek, one per instance, in order from 0 to 15.
  for (std::uint32_t i = 0; i < 16; ++i) values.push_back(sim.peek(xb::address(i)));
  return values;
}

// CCSR at 0x2000 is preset to all ones, so both its saved and its changed value can be seen. The
// guard is then taken through park, restore_primary and restore_all in turn, and finally released.
TEST(ExchangeBufferGuard, ParksAllThenRestoresPrimaryThenAllWithCcsr) {
  SimDevice sim;
  sim.card->registers().poke(0x2000, 0xffffffff);
  sim.trace().clear_actions();
  // The parked value equals control(63). In operational state, instances 0 to 7 hold control(0)
  // and 8 to 15 hold control(1).
  const std::vector<std::uint32_t> parked(16, 0x7fffffa);
  std::vector<std::uint32_t> operational(8, 0x2);
  operational.resize(16, 0x20820a);
  {
    auto guard = ExchangeBufferGuard::park(sim.device);
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(guard->saved_ccsr(), 0xffffffffu);
    EXPECT_EQ(instance_values(sim), parked);
    EXPECT_EQ(sim.peek(0x2000), 0xfffffbfdu);
    // Park first loads CCSR once, then stores the parked value into all sixteen instances in
    // order. Next it writes the changed CCSR and loads it back.
    std::vector<std::string> expected = {"load 0x2000 0xffffffff"};
    for (std::uint32_t i = 0; i < 16; ++i) {
      expected.push_back(fmt::format("store 0x{:x} 0x7fffffa", xb::address(i)));
    }
    expected.push_back("store 0x2000 0xfffffbfd");
    expected.push_back("load 0x2000 0xfffffbfd");
    EXPECT_EQ(sim.trace().described(), expected);

    // restore_primary returns only instances 0 to 7 to operational values. Instances 8 to 15 stay
    // parked, and CCSR keeps its changed value.
    ASSERT_TRUE(guard->restore_primary().has_value());
    std::vector<std::uint32_t> primary_back = operational;
    std::fill(primary_back.begin() + 8, primary_back.end(), 0x7fffffa);
    EXPECT_EQ(instance_values(sim), primary_back);
    EXPECT_EQ(sim.peek(0x2000), 0xfffffbfdu);

    ASSERT_TRUE(guard->restore_all().has_value());
    EXPECT_EQ(instance_values(sim), operational);
    EXPECT_EQ(sim.peek(0x2000), 0xffffffffu);
    // Releasing the guard restores everything once more, to the same values.
    sim.trace().clear_actions();
  }
  // A release after restore_all still writes everything again: eighteen actions, with the CCSR
  // store seventeenth, right after the sixteen instance stores.
  EXPECT_EQ(sim.trace().actions().size(), 18u);
  EXPECT_EQ(instance_values(sim), operational);
  EXPECT_EQ(sim.trace().described().at(16), "store 0x2000 0xffffffff");
  // The message after << is only built when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(sim.trace().violations().empty()) << sim.trace().violations().front();
}

// Even when no restore is called, dropping the guard brings back operational instance values and
// the card model's initial CCSR.
TEST(ExchangeBufferGuard, ReleaseRestoresEvenWithoutAnExplicitRestore) {
  SimDevice sim;
  {
    auto guard = ExchangeBufferGuard::park(sim.device);
    ASSERT_TRUE(guard.has_value());
  }
  EXPECT_EQ(sim.peek(0x5404), 0x2u);
  EXPECT_EQ(sim.peek(0x1d404), 0x20820au);
  EXPECT_EQ(sim.peek(0x2000), qel_standin::card::CardRegisters::kInitialCcsr);
  EXPECT_TRUE(sim.trace().violations().empty());
}

// Sizes of 2^32 and above count as too large; 0xffffffff is the largest size accepted. A refused
// size sends no request at all, which is why the trace must stay empty.
TEST(AttachBuffer, RefusesTooLargeBeforeEmptyAndSendsNothingThen) {
  struct Case {
    std::size_t size;
    const char* message;  // null: sent
  };
  const Case cases[] = {
      {0x100000000, "invalid device data: host buffer too large"},
      {0x1ffffffff, "invalid device data: host buffer too large"},
      {0, "invalid device data: empty host buffer"},
      {0xffffffff, nullptr},
      {1, nullptr},
  };
  std::array<std::uint8_t, 1> byte{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    SimDevice sim;
    ASSERT_TRUE(sim.device.write_config(0x3044, 2048).has_value());
    sim.trace().clear_actions();
    // The buffer index, 3 here, travels as the request's argument.
    auto attached = sim.device.attach_buffer(3, byte.data(), c.size);
    if (c.message == nullptr) {
      ASSERT_TRUE(attached.has_value());
      EXPECT_EQ(sim.trace().described(), std::vector<std::string>{"request 0xc008ed0b 0x3"});
      EXPECT_EQ(sim.card->requests().attached_buffer(3)->size(), c.size);
    } else {
      EXPECT_EQ(attached.error().message(), c.message);
      EXPECT_TRUE(sim.trace().actions().empty());
    }
  }
}

// Faults are injected by request code. The attach failure turns into an io error with EBUSY's
// text. For detach-all no error is given, and the message shows EIO. detach_buffer returns
// nothing, so its failure shows only in the trace as "-> -1".
TEST(AttachBuffer, RequestFailuresAreIoButASingleDetachNeverFails) {
  SimDevice sim;
  std::array<std::uint8_t, 16> bytes{};
  sim.card->faults().failing_request =
      qel_standin::card::InjectedFaults::FailingRequest{.request = 0xc008ed0b, .error = EBUSY};
  auto attached = sim.device.attach_buffer(0, bytes.data(), bytes.size());
  ASSERT_FALSE(attached.has_value());
  EXPECT_EQ(attached.error().message(),
            "attach host buffer: Device or resource busy (os error 16)");

  sim.card->faults().failing_request =
      qel_standin::card::InjectedFaults::FailingRequest{.request = 0x0000ed12};
  auto detached = sim.device.detach_all_buffers();
  ASSERT_FALSE(detached.has_value());
  EXPECT_EQ(detached.error().message(), "detach all host buffers: Input/output error (os error 5)");

  sim.card->faults().failing_request =
      qel_standin::card::InjectedFaults::FailingRequest{.request = 0xc008ed0c};
  sim.device.detach_buffer(9);
  EXPECT_EQ(sim.trace().described().back(), "request 0xc008ed0c 0x9 -> -1");
}

// Allocations are zero-filled, even across several pages: 3 * 4096 + 5 is 12293 bytes. A zero-byte
// allocation fails with EINVAL; only the start of the message is checked.
TEST(HostBuffer, IsZeroedAndRefusesZeroBytes) {
  auto one = HostBuffer::allocate(1);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->bytes().size(), 1u);
  EXPECT_EQ(one->bytes()[0], 0);

  auto large = HostBuffer::allocate(3 * 4096 + 5);
  ASSERT_TRUE(large.has_value());
  EXPECT_TRUE(
      std::all_of(large->bytes().begin(), large->bytes().end(), [](auto b) { return b == 0; }));

  auto none = HostBuffer::allocate(0);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().message().starts_with("allocate pinned host buffer: Invalid argument"))
      << none.error().message();
}

// While attached, the card's view of index 0 shares the host memory, so a byte written by the card
// shows up in the buffer. Moving the attachment hands over the single detach, so only one detach
// request is sent when the scope ends.
TEST(BufferAttachment, TheCardReachesTheBufferUntilTheAttachmentIsReleased) {
  SimDevice sim;
  auto buffer = HostBuffer::allocate(4096);
  ASSERT_TRUE(buffer.has_value());
  ASSERT_TRUE(sim.device.write_config(0x3044, 2048).has_value());
  {
    auto attachment = BufferAttachment::attach(sim.device, 0, buffer->data(), buffer->size());
    ASSERT_TRUE(attachment.has_value());
    auto seen = sim.card->requests().attached_buffer(0);
    ASSERT_TRUE(seen.has_value());
    (*seen)[100] = 0xab;  // the card writes into host memory in place
    EXPECT_EQ(buffer->bytes()[100], 0xab);
    BufferAttachment moved = std::move(*attachment);
    EXPECT_EQ(moved.index(), 0u);
  }
  EXPECT_FALSE(sim.card->requests().attached_buffer(0).has_value());
  // One detach only, although the attachment was moved.
  const auto lines = sim.trace().described();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "request 0xc008ed0c 0x0"), 1);
  EXPECT_TRUE(sim.trace().violations().empty()) << sim.trace().violations().front();
}

// attach refuses an empty buffer in the same way attach_buffer does, so no attachment is created.
TEST(BufferAttachment, FailsLikeTheAttachItMakes) {
  SimDevice sim;
  auto attachment = BufferAttachment::attach(sim.device, 0, nullptr, 0);
  ASSERT_FALSE(attachment.has_value());
  EXPECT_EQ(attachment.error().message(), "invalid device data: empty host buffer");
}

}  // namespace
}  // namespace qel_driver
