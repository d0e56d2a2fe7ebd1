// Device: opening and bring-up of the card, control requests, the ICU mailbox and checked
// access to the configuration register window.
#include "qel_driver/device.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "qel_driver/card_interface.hpp"
#include "qel_driver/port.hpp"
#include "qel_support/bytes.hpp"
#include "qel_support/log.hpp"

namespace qel_driver {

namespace ci = card_interface;

namespace {

// Module tag passed to every log record of this file.
constexpr std::string_view kModule = "qel_driver";

// Port::ioctl takes its argument as a 64-bit integer, so record pointers pass through it as their
// address.
std::uint64_t address_of(const void* record) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(record));
}

}  // namespace

// The moved-from node keeps descriptor -1, so its destructor closes nothing.
Device::Node::Node(Node&& other) noexcept
    : port_(std::move(other.port_)), fd_(std::exchange(other.fd_, -1)) {}

// The self-check matters: without it the node would close the descriptor it is about to keep. A
// close failure on the old descriptor is ignored.
Device::Node& Device::Node::operator=(Node&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) (void)port_->close(fd_);
    port_ = std::move(other.port_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Device::Node::~Node() {
  if (fd_ >= 0) (void)port_->close(fd_);
}

// Nulling the other window's base means only one window ever unmaps a given mapping.
Device::Window::Window(Window&& other) noexcept
    : port_(other.port_), base_(std::exchange(other.base_, nullptr)) {}

// Unmaps with kConfigWindowSize, the same length open() mapped it with.
Device::Window& Device::Window::operator=(Window&& other) noexcept {
  if (this != &other) {
    if (base_ != nullptr) (void)port_->unmap_registers(base_, ci::kConfigWindowSize);
    port_ = other.port_;
    base_ = std::exchange(other.base_, nullptr);
  }
  return *this;
}

Device::Window::~Window() {
  if (base_ != nullptr) (void)port_->unmap_registers(base_, ci::kConfigWindowSize);
}

// The order matters so that any failure releases what was already acquired. The Node owns the
// descriptor before mapping is tried. The Device owns both before the attach and set-ID requests,
// so an early return closes or unmaps everything.
DriverResult<Device> Device::open(std::string_view path) {
  QEL_INFO(kModule, "opening QEL device", {"path", path});
  // c_str() would end the path at the first NUL and open a shorter, different path, so such a path
  // is refused before any port is chosen.
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(DriverError::invalid("NUL in path"));
  }
  const std::string node_path(path);
  std::shared_ptr<Port> port = port_for_path(path);

  const int fd = port->open(node_path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error("open QEL device"));
  // The reference is taken before the shared pointer moves into the node. It stays valid because
  // the node, and later the device, keeps that Port alive.
  Port& node_port = *port;
  Node node(std::move(port), fd);

  void* window = node_port.map_registers(fd, ci::kConfigWindowSize);
  if (window == nullptr) {
    // errno is read here, before the node's release closes the descriptor on return.
    return std::unexpected(io_error("map configuration BAR"));
  }

  // From here on, every failure releases the device (window, then descriptor) on return.
  Device device(std::move(node), Window(node_port, window));
  if (auto attached = device.ioctl_value(ci::kAttachQel, 0, "attach QEL"); !attached) {
    return std::unexpected(std::move(attached.error()));
  }
  if (auto id = device.ioctl_value(ci::kSetQelId, 0, "set QEL ID"); !id) {
    return std::unexpected(std::move(id.error()));
  }
  QEL_INFO(kModule, "QEL device attached", {"path", path});
  return device;
}

// The steps run in a fixed order and stop at the first failure, leaving later steps undone.
// Monitoring is stopped around the ICU reset. Error accumulation, reset notice and the secondary
// ID follow only after the reset is confirmed.
DriverResult<void> Device::initialize() {
  QEL_INFO(kModule, "initializing QEL device");
  if (auto r = ioctl_value(ci::kStopMonitoring, 0, "stop monitoring"); !r) return r;

  MailboxMessage reset;
  reset.words[0] = ci::kIcuResetRequest;
  auto reply = mailbox(reset);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Only the tag of the first reply word is compared with the request's; the reply's other bits
  // are not checked.
  if (ci::mailbox_tag(reply->words[0]) != ci::mailbox_tag(reset.words[0])) {
    return std::unexpected(DriverError::invalid("unexpected ICU reset response"));
  }

  if (auto r = ioctl_value(ci::kStartMonitoring, 0, "start monitoring"); !r) return r;
  if (auto r = ioctl_value(ci::kAccumulateErrors, 0, "accumulate errors"); !r) return r;
  if (auto r = ioctl_value(ci::kNotifyReset, 0, "notify reset"); !r) return r;
  // Passed by its address as an argument record, not as an immediate value like the other
  // requests.
  SecondaryQelId secondary_id = 0;
  if (auto r = ioctl_pointer(ci::kSetSecondaryQelId, &secondary_id, "set secondary QEL ID"); !r) {
    return r;
  }
  QEL_INFO(kModule, "QEL device initialized");
  return {};
}

// Any non-zero return counts as failure. io_error then reads errno at once, before another call
// can change it.
DriverResult<void> Device::ioctl_value(std::uint64_t request, std::uint64_t value,
                                       std::string_view operation) {
  if (port().ioctl(node_.fd(), request, value) != 0) {
    return std::unexpected(io_error(operation));
  }
  return {};
}

DriverResult<void> Device::ioctl_pointer(std::uint64_t request, void* argument,
                                         std::string_view operation) {
  return ioctl_value(request, address_of(argument), operation);
}

// The argument record holds only the addresses of the request words and of the local reply. Both
// stay alive for the whole ioctl.
DriverResult<MailboxMessage> Device::mailbox(const MailboxMessage& request) {
  MailboxMessage reply;
  MailboxArgument argument{.sent = address_of(request.words.data()),
                           .received = address_of(reply.words.data())};
  if (auto r = ioctl_pointer(ci::kIcuMailbox, &argument, "ICU mailbox transaction"); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return reply;
}

// For example, 0x302c passes if it is at most kLastConfigOffset. 0x302e is refused as unaligned
// with "configuration offset 0x302e". The check runs before any window access.
DriverResult<void> Device::check_offset(std::uint32_t offset) {
  if (offset % 4 != 0 || offset > ci::kLastConfigOffset) {
    return std::unexpected(
        DriverError::invalid(fmt::format("configuration offset 0x{:x}", offset)));
  }
  return {};
}

DriverResult<std::uint32_t> Device::read_config(std::uint32_t offset) {
  if (auto r = check_offset(offset); !r) return std::unexpected(std::move(r.error()));
  return port().load32(window_.base(), offset);
}

DriverResult<void> Device::write_config(std::uint32_t offset, std::uint32_t value) {
  if (auto r = check_offset(offset); !r) return r;
  port().store32(window_.base(), offset, value);
  return {};
}

// A non-empty refusal from the port becomes Invalid, "device refused the run: " followed by the
// port's text. An empty refusal means nothing is held against the run.
DriverResult<void> Device::confirm_run() {
  if (std::string refusal = port().refusal(node_.fd()); !refusal.empty()) {
    return std::unexpected(DriverError::invalid("device refused the run: " + refusal));
  }
  return {};
}

void Device::fence() { port().fence(); }

// The device's clock and sleep are the port's, so every poll_until deadline follows that port's
// clock.
std::chrono::nanoseconds Device::now() { return port().now(); }

void Device::sleep_for(std::chrono::nanoseconds duration) { port().sleep_for(duration); }

// A read that yields no value is reported as Invalid "truncated data". A byte span too short for
// four bytes at `offset` is the case this guards.
DriverResult<std::uint32_t> read_u32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  const auto value = qel_support::read_le<std::uint32_t>(bytes, offset);
  if (!value) return std::unexpected(DriverError::invalid("truncated data"));
  return *value;
}

}  // namespace qel_driver
