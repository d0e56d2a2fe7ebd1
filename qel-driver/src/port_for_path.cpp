// Which port serves a device path: the one a program registered for the path's prefix, or the
// operating system's.
#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "qel_driver/card_interface.hpp"
#include "qel_driver/port.hpp"

namespace qel_driver {

namespace {

struct Factories {
  std::mutex mutex;
  std::map<std::string, PortFactory, std::less<>> by_prefix;
};

Factories& factories() {
  static Factories instance;
  return instance;
}

// A "sim:" path with no card model behind it names no node: every call fails as the system
// call would on a node that does not exist, so the message is the one of a missing node.
class MissingNodePort final : public Port {
 public:
  int open(const char* /*path*/, int /*flags*/) override { return fail(ENOENT); }
  int close(int /*fd*/) override { return fail(EBADF); }
  int ioctl(int /*fd*/, std::uint64_t /*request*/, std::uint64_t /*argument*/) override {
    return fail(EBADF);
  }
  void* map_registers(int /*fd*/, std::size_t /*length*/) override {
    errno = EBADF;
    return nullptr;
  }
  int unmap_registers(void* /*window*/, std::size_t /*length*/) override { return fail(EINVAL); }
  std::uint32_t load32(void* /*window*/, std::uint32_t /*offset*/) override { return 0; }
  void store32(void* /*window*/, std::uint32_t /*offset*/, std::uint32_t /*value*/) override {}
  void fence() override {}
  std::chrono::nanoseconds now() override { return posix_port()->now(); }
  void sleep_for(std::chrono::nanoseconds duration) override { posix_port()->sleep_for(duration); }

 private:
  static int fail(int error) {
    errno = error;
    return -1;
  }
};

}  // namespace

void register_port_factory(std::string prefix, PortFactory factory) {
  Factories& registry = factories();
  std::scoped_lock lock(registry.mutex);
  if (factory) {
    registry.by_prefix.insert_or_assign(std::move(prefix), std::move(factory));
  } else {
    registry.by_prefix.erase(prefix);
  }
}

std::shared_ptr<Port> port_for_path(std::string_view path) {
  PortFactory chosen;
  {
    Factories& registry = factories();
    std::scoped_lock lock(registry.mutex);
    std::size_t longest = 0;
    for (const auto& [prefix, factory] : registry.by_prefix) {
      if (path.starts_with(prefix) && (chosen == nullptr || prefix.size() > longest)) {
        chosen = factory;
        longest = prefix.size();
      }
    }
  }
  // The factory runs outside the lock: it may be slow, or register in turn. A factory that
  // makes no port leaves the path without a node.
  if (chosen) {
    if (auto port = chosen()) return port;
  }
  if (chosen || path.starts_with(card_interface::kSimPathPrefix)) {
    return std::make_shared<MissingNodePort>();
  }
  return posix_port();
}

}  // namespace qel_driver
