// The port of a "sim:" path: one card model behind a descriptor and a register window, every
// call answered like the system call it stands for.
#include "qel_standin/card/sim_port.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "qel_driver/card_interface.hpp"
#include "qel_standin/card/sim_card.hpp"

namespace qel_standin::card {

namespace ci = qel_driver::card_interface;

namespace {

class SimPort final : public qel_driver::Port {
 public:
  int open(const char* path, int flags) override {
    const std::string_view text(path);
    if (card_ != nullptr) return fail(EBUSY);
    if (!text.starts_with(ci::kSimPathPrefix)) return fail(ENOENT);
    card_ = find_sim_card(text.substr(ci::kSimPathPrefix.size()));
    if (card_ == nullptr) return fail(ENOENT);
    card_->trace().record({.kind = HostAction::Kind::Open});
    if (flags != (O_RDWR | O_CLOEXEC)) {
      card_->trace().violation(
          fmt::format("node opened with flags 0x{:x}, not read-write and close-on-exec", flags));
    }
    return kFd;
  }

  int close(int fd) override {
    if (!is_open(fd)) return fail(EBADF);
    card_->trace().record({.kind = HostAction::Kind::Close});
    if (mapped_) card_->trace().violation("node closed while its register window is mapped");
    closed_ = true;
    return succeed_clobbering_errno();
  }

  int ioctl(int fd, std::uint64_t request, std::uint64_t argument) override {
    if (!is_open(fd)) return fail(EBADF);
    card_->clock().advance(VirtualClock::kRegisterAccess);
    return card_->requests().answer(request, argument);
  }

  void* map_registers(int fd, std::size_t length) override {
    if (!is_open(fd)) return fail_null(EBADF);
    if (length != ci::kConfigWindowSize) return fail_null(EINVAL);
    if (card_->faults().fail_map) return fail_null(ENOMEM);
    card_->trace().record({.kind = HostAction::Kind::Map});
    mapped_ = true;
    return window();
  }

  int unmap_registers(void* window_base, std::size_t length) override {
    if (!mapped_ || window_base != window() || length != ci::kConfigWindowSize) {
      return fail(EINVAL);
    }
    card_->trace().record({.kind = HostAction::Kind::Unmap});
    mapped_ = false;
    return succeed_clobbering_errno();
  }

  std::uint32_t load32(void* window_base, std::uint32_t offset) override {
    if (!mapped_ || window_base != window()) {
      // A load from a window that is not mapped would fault on a real mapping.
      card_->trace().violation("register load through a window that is not mapped");
      return 0;
    }
    card_->clock().advance(VirtualClock::kRegisterAccess);
    return card_->registers().host_load(offset);
  }

  void store32(void* window_base, std::uint32_t offset, std::uint32_t value) override {
    if (!mapped_ || window_base != window()) {
      card_->trace().violation("register store through a window that is not mapped");
      return;
    }
    card_->clock().advance(VirtualClock::kRegisterAccess);
    card_->registers().host_store(offset, value);
  }

  void fence() override {
    if (card_ != nullptr) card_->registers().host_fence();
  }

  std::chrono::nanoseconds now() override {
    return card_ != nullptr ? card_->clock().now() : std::chrono::nanoseconds(0);
  }

  void sleep_for(std::chrono::nanoseconds duration) override {
    if (card_ != nullptr) card_->clock().advance(duration);
  }

  std::string refusal(int fd) override { return is_open(fd) ? card_->refusal() : std::string(); }

 private:
  // Any descriptor number will do; each port serves one card.
  static constexpr int kFd = 3;

  static int fail(int error) {
    errno = error;
    return -1;
  }
  // errno is unspecified after a successful call; the release calls overwrite it, so that a
  // driver which reads errno after releasing what it acquired reports the wrong error.
  static int succeed_clobbering_errno() {
    errno = EINTR;
    return 0;
  }
  static void* fail_null(int error) {
    errno = error;
    return nullptr;
  }

  [[nodiscard]] bool is_open(int fd) const { return card_ != nullptr && !closed_ && fd == kFd; }
  // The window's address is the card's register file; the port never dereferences it.
  [[nodiscard]] void* window() const { return &card_->registers(); }

  std::shared_ptr<SimCard> card_;
  bool mapped_ = false;
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<qel_driver::Port> make_sim_port() { return std::make_shared<SimPort>(); }

void register_card_model() {
  qel_driver::register_port_factory(std::string(ci::kSimPathPrefix), make_sim_port);
}

}  // namespace qel_standin::card
