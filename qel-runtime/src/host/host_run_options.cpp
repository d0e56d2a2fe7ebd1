// Host run options from the environment, and the sizes of a run's host input: per call and per
// binding set.
#include "qel_runtime/host_run_options.hpp"

#include <algorithm>
#include <mutex>
#include <random>

#include "qel_package/application.hpp"
#include "qel_runtime/environment.hpp"
#include "qel_runtime/executable_graph.hpp"
#include "qel_support/checked.hpp"

namespace qel_runtime {
namespace {

// The process-wide generator that unseeded jitter draws from.
std::uint64_t random_seed() {
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  const std::scoped_lock lock(mutex);
  return generator();
}

}  // namespace

Result<HostRunOptions> HostRunOptions::from_environment() {
  const auto max_us = optional_environment_number("QEL_HOST_WRITE_JITTER_MAX_US");
  if (!max_us) return std::unexpected(max_us.error());
  if (!*max_us) return HostRunOptions{};
  const auto seed = optional_environment_number("QEL_HOST_WRITE_JITTER_SEED");
  if (!seed) return std::unexpected(seed.error());
  const auto bound = qel_support::checked_mul<std::uint64_t>(**max_us, 1000);
  if (!bound || *bound > static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count())) {
    return std::unexpected(Error("host write jitter bound overflow"));
  }
  return HostRunOptions{HostWriteJitter{
      .seed = *seed ? **seed : random_seed(),
      .max_delay = std::chrono::nanoseconds(static_cast<std::int64_t>(*bound)),
  }};
}

Result<std::span<const std::uint8_t>> call_input(const qel_package::HostCall& call,
                                                 std::span<const std::uint8_t> input) {
  std::uint64_t size = 0;
  for (const qel_package::HostSlice& slice : call.inputs) {
    const auto end = qel_support::checked_add(slice.file_offset, slice.size);
    if (!end) return std::unexpected(Error("host call input slice end overflow"));
    size = std::max(size, *end);
  }
  const auto length = qel_support::narrow<std::size_t>(size);
  if (!length) return std::unexpected(Error(length.error()));
  if (input.size() < *length) return std::unexpected(Error("host input is shorter than generated call range"));
  return input.first(*length);
}

Result<std::uint64_t> bindings_size(std::span<const qel_package::Binding> bindings) {
  std::uint64_t total = 0;
  for (const qel_package::Binding& binding : bindings) {
    const auto size = binding_size(binding);
    if (!size) return std::unexpected(size.error());
    const auto sum = qel_support::checked_add(total, *size);
    if (!sum) return std::unexpected(Error("binding set size overflow"));
    total = *sum;
  }
  return total;
}

}  // namespace qel_runtime
