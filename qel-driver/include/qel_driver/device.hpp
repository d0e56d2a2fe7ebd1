// Device: one open QEL card behind its device node (or an in-process card on "sim:" paths).
// It brings the card up through the kernel driver's control requests and the ICU mailbox, offers
// checked 32-bit access to the configuration registers, replays configuration images, drives the
// host synchronisation marks and attaches host buffers. The loader, the host session and the
// tile debug interface borrow it; they must not outlive it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "qel_driver/card_interface.hpp"
#include "qel_driver/error.hpp"

namespace qel_driver {

class Port;

template <typename T>
using DriverResult = std::expected<T, DriverError>;

struct MailboxMessage {
  std::array<std::uint32_t, 5> words{};
  friend bool operator==(const MailboxMessage&, const MailboxMessage&) = default;
};

class Device {
 public:
  // Opens the node read-write, maps the 512 KiB configuration window and attaches the card.
  [[nodiscard]] static DriverResult<Device> open(std::string_view path);

  Device(Device&&) noexcept = default;
  Device& operator=(Device&&) = delete;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device() = default;

  // Called once, right after open. Nothing is undone when a step fails.
  [[nodiscard]] DriverResult<void> initialize();

  // One control request; success only when the call returns 0.
  [[nodiscard]] DriverResult<void> ioctl_value(std::uint64_t request, std::uint64_t value,
                                               std::string_view operation);
  [[nodiscard]] DriverResult<void> ioctl_pointer(std::uint64_t request, void* argument,
                                                 std::string_view operation);
  [[nodiscard]] DriverResult<MailboxMessage> mailbox(const MailboxMessage& request);

  // A multiple of 4, at most 0x7fffc.
  [[nodiscard]] static DriverResult<void> check_offset(std::uint32_t offset);
  [[nodiscard]] DriverResult<std::uint32_t> read_config(std::uint32_t offset);
  [[nodiscard]] DriverResult<void> write_config(std::uint32_t offset, std::uint32_t value);

  // ---- configuration replay and host synchronisation marks ----

  // Writes a configuration image's records (skipping GS1 and GS2) and clears both marks.
  [[nodiscard]] DriverResult<void> replay_configuration(std::span<const std::uint8_t> image);
  [[nodiscard]] DriverResult<void> clear_host_sync_marks();
  [[nodiscard]] DriverResult<void> write_sync_mark(std::uint32_t sync_register, std::uint32_t mark);
  // write_sync_mark on GS1.
  [[nodiscard]] DriverResult<void> set_mark(std::uint32_t mark);
  // Polls every 100 µs until the register's low 16 bits equal `expected`; the register is read
  // before the deadline is tested, so a zero timeout still reads it once.
  [[nodiscard]] DriverResult<void> wait_mark(std::uint32_t sync_register, std::uint32_t expected,
                                             std::chrono::nanoseconds timeout);
  [[nodiscard]] DriverResult<void> wait_autoloader(std::chrono::nanoseconds timeout);

  // ---- host buffers ----

  [[nodiscard]] DriverResult<void> attach_buffer(std::uint32_t index, void* address,
                                                 std::size_t size);
  // The request's result is ignored.
  void detach_buffer(std::uint32_t index);
  [[nodiscard]] DriverResult<void> detach_all_buffers();

  // ---- the end of a run ----

  // Whether the device accepts everything that ran since open, asked once the host is done
  // with it: Invalid "device refused the run: ..." when the port's device holds something
  // against it (only the card model does).
  [[nodiscard]] DriverResult<void> confirm_run();

  // ---- memory shared with the card ----

  // The full fence between the host's writes to memory shared with the card and the register
  // write that hands it over, and before the host reads what the card wrote there.
  void fence();

  // ---- the clock of every wait ----

  [[nodiscard]] std::chrono::nanoseconds now();
  void sleep_for(std::chrono::nanoseconds duration);

 private:
  // The open descriptor; closes it when released.
  class Node {
   public:
    Node(std::shared_ptr<Port> port, int fd) : port_(std::move(port)), fd_(fd) {}
    Node(Node&& other) noexcept;
    Node& operator=(Node&& other) noexcept;
    ~Node();
    [[nodiscard]] Port& port() const { return *port_; }
    [[nodiscard]] int fd() const { return fd_; }

   private:
    std::shared_ptr<Port> port_;
    int fd_;
  };

  // The mapped configuration window; unmaps it when released.
  class Window {
   public:
    Window(Port& port, void* base) : port_(&port), base_(base) {}
    Window(Window&& other) noexcept;
    Window& operator=(Window&& other) noexcept;
    ~Window();
    [[nodiscard]] void* base() const { return base_; }

   private:
    Port* port_;  // owned by the node, which outlives the window
    void* base_;
  };

  Device(Node node, Window window) : node_(std::move(node)), window_(std::move(window)) {}

  [[nodiscard]] Port& port() const { return node_.port(); }

  // Released in reverse order: the window is unmapped before the descriptor is closed.
  Node node_;
  Window window_;
};

// Blocks every signal in the calling thread for the rest of its life (the old mask is not kept).
[[nodiscard]] DriverResult<void> block_device_interrupt_signals();

// The little-endian word at offset, or Invalid "truncated data".
[[nodiscard]] DriverResult<std::uint32_t> read_u32(std::span<const std::uint8_t> bytes,
                                                   std::size_t offset);

}  // namespace qel_driver
