// The POSIX port: the real system calls on a device node, and a volatile register window.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "qel_driver/port.hpp"

namespace qel_driver {

namespace {

// Forwards each call straight to the matching system call, so return values and errno are the
// kernel's own; callers test for -1 or a null window.
class PosixPort final : public Port {
 public:
  int open(const char* path, int flags) override { return ::open(path, flags); }
  int close(int fd) override { return ::close(fd); }
  int ioctl(int fd, std::uint64_t request, std::uint64_t argument) override {
    return ::ioctl(fd, static_cast<unsigned long>(request), static_cast<unsigned long>(argument));
  }
  void* map_registers(int fd, std::size_t length) override {
    void* window = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // mmap reports failure as MAP_FAILED, not null; turning that into nullptr gives callers one
    // null test, and errno stays as mmap set it.
    return window == MAP_FAILED ? nullptr : window;
  }
  int unmap_registers(void* window, std::size_t length) override {
    return ::munmap(window, length);
  }
  std::uint32_t load32(void* window, std::uint32_t offset) override {
    return *register_at(window, offset);
  }
  void store32(void* window, std::uint32_t offset, std::uint32_t value) override {
    *register_at(window, offset) = value;
  }
  // A sequentially consistent fence: memory accesses before it are not reordered past those after
  // it.
  void fence() override { std::atomic_thread_fence(std::memory_order_seq_cst); }
  std::chrono::nanoseconds now() override {
    // The steady clock never jumps back, so timeouts measured from it cannot stretch or shrink.
    return std::chrono::steady_clock::now().time_since_epoch();
  }
  void sleep_for(std::chrono::nanoseconds duration) override {
    std::this_thread::sleep_for(duration);
  }

 private:
  // Volatile: the compiler must emit exactly one 32-bit access per call, in program order.
  static volatile std::uint32_t* register_at(void* window, std::uint32_t offset) {
    // The offset counts bytes, so the add happens on std::byte* before the cast to a 32-bit
    // pointer.
    return static_cast<volatile std::uint32_t*>(
        static_cast<void*>(static_cast<std::byte*>(window) + offset));
  }
};

}  // namespace

std::shared_ptr<Port> posix_port() {
  // A function-local static is built once, even under concurrent first calls, so every caller
  // shares the one port.
  static const auto port = std::make_shared<PosixPort>();
  return port;
}

}  // namespace qel_driver
