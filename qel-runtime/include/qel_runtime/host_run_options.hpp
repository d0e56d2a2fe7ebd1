// What a host run takes besides the package: the optional host write jitter, read from the
// environment, and an optional inspector of the device at the run's end.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "qel_runtime/error.hpp"

namespace qel_driver {
class Device;
}

namespace qel_runtime {

// The host run's request for jitter. The session turns it into its own generator state
// (qel_driver::HostWriteJitter); this record only says which seed and which bound.
struct HostWriteJitter {
  std::uint64_t seed = 0;
  std::chrono::nanoseconds max_delay{0};  // bound of one delay; 0 keeps the session unjittered
  friend bool operator==(const HostWriteJitter&, const HostWriteJitter&) = default;
};

// Sees the open device and the host result after the session has ended, before the device
// closes; its error becomes the run's.
using HostRunInspector =
    std::function<Result<void>(qel_driver::Device&, std::span<const std::uint8_t>)>;

struct HostRunOptions {
  std::optional<HostWriteJitter> write_jitter;  // absent: no delay before synchronisation writes
  HostRunInspector inspector;                   // empty: nothing looks at the device at the end

  // "QEL_HOST_WRITE_JITTER_MAX_US" (microseconds) turns the jitter on; "QEL_HOST_WRITE_JITTER_SEED"
  // seeds it, a random seed when unset. Without the bound the seed is not read at all. Never
  // sets an inspector.
  [[nodiscard]] static Result<HostRunOptions> from_environment();
};

}  // namespace qel_runtime
