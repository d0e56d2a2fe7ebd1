// What a host run takes besides the package: the optional host write jitter, read from the
// environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "qel_runtime/error.hpp"

namespace qel_runtime {

// The host run's request for jitter. The session turns it into its own generator state
// (qel_driver::HostWriteJitter); this record only says which seed and which bound.
struct HostWriteJitter {
  std::uint64_t seed = 0;
  std::chrono::nanoseconds max_delay{0};  // bound of one delay; 0 keeps the session unjittered
  friend bool operator==(const HostWriteJitter&, const HostWriteJitter&) = default;
};

struct HostRunOptions {
  std::optional<HostWriteJitter> write_jitter;  // absent: no delay before synchronisation writes

  // "QEL_HOST_WRITE_JITTER_MAX_US" (microseconds) turns the jitter on; "QEL_HOST_WRITE_JITTER_SEED"
  // seeds it, a random seed when unset. Without the bound the seed is not read at all.
  [[nodiscard]] static Result<HostRunOptions> from_environment();
  friend bool operator==(const HostRunOptions&, const HostRunOptions&) = default;
};

}  // namespace qel_runtime
