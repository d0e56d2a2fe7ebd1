// The driver's one way to the operating system: a narrow, syscall-shaped port. Every call
// behaves like the system call it stands for (a failure returns -1, or a null window, and sets
// errno), so the driver builds the same errors and messages whichever port serves it.
//
// The POSIX port opens real device nodes; a program that has an in-process card (the card model,
// on "sim:" paths) registers a port factory for its path prefix, so the driver never depends on
// what serves such paths. Every wait of the driver and of the host run goes through the port's
// clock, which is virtual on "sim:".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qel_driver {

class Port {
 public:
  Port() = default;
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  virtual ~Port() = default;

  // open(2): a descriptor, or -1 with errno.
  [[nodiscard]] virtual int open(const char* path, int flags) = 0;
  // close(2).
  virtual int close(int fd) = 0;
  // ioctl(2) with a value or the address of an argument record: the call's return value.
  [[nodiscard]] virtual int ioctl(int fd, std::uint64_t request, std::uint64_t argument) = 0;
  // mmap(2) of `length` bytes of the node's registers, shared, at offset 0: the window's first
  // byte, or nullptr with errno.
  [[nodiscard]] virtual void* map_registers(int fd, std::size_t length) = 0;
  // munmap(2) of a window.
  virtual int unmap_registers(void* window, std::size_t length) = 0;

  // One 32-bit access of device memory at window + offset (4-byte aligned, inside the window):
  // never elided, merged, split or reordered with another register access.
  [[nodiscard]] virtual std::uint32_t load32(void* window, std::uint32_t offset) = 0;
  virtual void store32(void* window, std::uint32_t offset, std::uint32_t value) = 0;

  // A full memory fence: the host's writes to memory it shares with the card become visible
  // before the register write that hands that memory over, and the card's writes before the
  // host's reads that follow.
  virtual void fence() = 0;

  // The monotonic clock of every wait, and the sleep between polls.
  [[nodiscard]] virtual std::chrono::nanoseconds now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;

  // What the device behind `fd` holds against the run, asked once when the host is done with
  // it: empty when nothing. A device node has no such record; the card model names a tile that
  // faulted or a host protocol rule that was broken, which no check of the host may miss there.
  [[nodiscard]] virtual std::string refusal(int /*fd*/) { return {}; }
};

// The port of the real operating system: open/close/ioctl/mmap on the device node, volatile
// loads and stores through the mapped window, a sequentially consistent fence, the steady
// clock. One shared instance.
[[nodiscard]] std::shared_ptr<Port> posix_port();

// Makes a fresh port from `factory` serve every device path that begins with `prefix` (one port
// per open); registering a prefix again replaces its factory, and an empty factory withdraws it.
// Safe to call from any thread, typically once at a program's start.
using PortFactory = std::function<std::shared_ptr<Port>()>;
void register_port_factory(std::string prefix, PortFactory factory);

// The port that serves `path`: the factory's port of the longest registered prefix that `path`
// begins with; for a "sim:" path while no card model is registered, a port whose every open
// fails with ENOENT, as a missing device node does (the name is never looked up in the file
// system); the POSIX port for everything else.
[[nodiscard]] std::shared_ptr<Port> port_for_path(std::string_view path);

}  // namespace qel_driver
