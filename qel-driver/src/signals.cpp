// Blocking every signal of the calling thread, for a host run that must not be interrupted
// between a register write and the wait that follows it.
#include <pthread.h>

#include <csignal>
#include <string>
#include <system_error>

#include "qel_driver/device.hpp"

namespace qel_driver {

DriverResult<void> block_device_interrupt_signals() {
  constexpr std::string_view kOperation = "block device interrupt signals";
  sigset_t all;
  if (sigfillset(&all) != 0) return std::unexpected(io_error(kOperation));
  // pthread_sigmask reports its error as the return value and leaves errno alone.
  if (const int error = pthread_sigmask(SIG_BLOCK, &all, nullptr); error != 0) {
    return std::unexpected(
        DriverError::io(std::string(kOperation), std::error_code(error, std::system_category())));
  }
  return {};
}

}  // namespace qel_driver
