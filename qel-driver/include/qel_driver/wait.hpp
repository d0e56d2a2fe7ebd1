// The one way the host waits for the card: read, compare, and a deadline of the device's
// monotonic clock taken once before the first read. Every wait of the driver and of host
// execution goes through poll_until; none writes the loop again.
#pragma once

#include <chrono>
#include <expected>
#include <type_traits>
#include <utility>

#include "qel_driver/device.hpp"

namespace qel_driver {

// The periods the card's waits poll at: the synchronisation marks, the autoloader and the
// completion checks sleep between reads; the tile debug interface reads again at once.
inline constexpr std::chrono::nanoseconds kRegisterPollPeriod = std::chrono::microseconds(100);
inline constexpr std::chrono::nanoseconds kSpin{0};

// now + timeout, saturating instead of overflowing for timeouts near the clock's range: wrapped
// around, the deadline would lie in the past and end the wait at its first read.
[[nodiscard]] constexpr std::chrono::nanoseconds deadline_after(std::chrono::nanoseconds now,
                                                                std::chrono::nanoseconds timeout) {
  return timeout > std::chrono::nanoseconds::max() - now ? std::chrono::nanoseconds::max()
                                                         : now + timeout;
}

// What a wait that no read failed ended with: the last value read, and whether it satisfied the
// wait (false: the deadline had passed when that value was read).
template <class T>
struct Polled {
  T value;
  bool satisfied;
};

// Calls `read` (returning std::expected<T, E>) until `satisfied(value)` holds, or until a value
// that does not satisfy it was read at or past the deadline `timeout` after the start; sleeps
// `period` between reads, or none for kSpin. The read comes before the deadline test, so a state
// already there ends the wait even with a zero timeout, and a wait that runs out has read at
// least once after its deadline was set. A failed read ends the wait with its error.
template <class Read, class Satisfied>
[[nodiscard]] auto poll_until(Device& device, std::chrono::nanoseconds timeout,
                              std::chrono::nanoseconds period, Read&& read, Satisfied&& satisfied)
    -> std::expected<Polled<typename std::invoke_result_t<Read&>::value_type>,
                     typename std::invoke_result_t<Read&>::error_type> {
  using Value = typename std::invoke_result_t<Read&>::value_type;
  const auto deadline = deadline_after(device.now(), timeout);
  while (true) {
    auto value = read();
    if (!value) return std::unexpected(std::move(value.error()));
    if (satisfied(std::as_const(*value))) return Polled<Value>{std::move(*value), true};
    if (device.now() >= deadline) return Polled<Value>{std::move(*value), false};
    if (period > std::chrono::nanoseconds::zero()) device.sleep_for(period);
  }
}

}  // namespace qel_driver
