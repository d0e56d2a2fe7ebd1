// Host run options from the environment.
#include "qel_runtime/host_run_options.hpp"

#include <mutex>
#include <random>

#include "qel_runtime/environment.hpp"
#include "qel_support/checked.hpp"

namespace qel_runtime {
namespace {

// The process-wide generator that unseeded jitter draws from.
std::uint64_t random_seed() {
  // The mutex serialises draws, because every thread that calls this shares these function-local
  // statics; the generator is seeded once from std::random_device on its first use.
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  const std::scoped_lock lock(mutex);
  return generator();
}

}  // namespace

Result<HostRunOptions> HostRunOptions::from_environment() {
  const auto max_us = optional_environment_number("QEL_HOST_WRITE_JITTER_MAX_US");
  if (!max_us) return std::unexpected(max_us.error());
  // An unset bound means no write jitter at all, and then the seed variable is never read.
  if (!*max_us) return HostRunOptions{};
  const auto seed = optional_environment_number("QEL_HOST_WRITE_JITTER_SEED");
  if (!seed) return std::unexpected(seed.error());
  // The bound is given in microseconds and stored in nanoseconds, so 250 gives 250000; it must
  // also fit the signed nanosecond count to be cast safely.
  const auto bound = qel_support::checked_mul<std::uint64_t>(**max_us, 1000);
  if (!bound || *bound > static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count())) {
    return fail("host write jitter bound overflow");
  }
  HostRunOptions options;
  // A set seed makes the delays repeatable from run to run; otherwise each call draws a fresh seed
  // from the shared generator.
  options.write_jitter = HostWriteJitter{
      .seed = *seed ? **seed : random_seed(),
      .max_delay = std::chrono::nanoseconds(static_cast<std::int64_t>(*bound)),
  };
  return options;
}

}  // namespace qel_runtime
