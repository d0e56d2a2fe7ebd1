// Cycle profile figures of qel-mlp-e2e and the clock setting that times them.
#include "cycle_profile.hpp"

#include <fmt/format.h>

#include <malloc.h>

#include <algorithm>
#include <limits>

#include "qel_runtime/environment.hpp"
#include "qel_support/environment.hpp"

namespace qel_mlp_e2e {

qel_runtime::Result<std::uint64_t> clock_hz_setting() {
  const auto text = qel_support::env_text("QEL_CLOCK_HZ");
  if (!text) return kDefaultClockHz;
  const auto value = qel_runtime::parse_decimal(*text, std::numeric_limits<std::uint64_t>::max());
  if (!value) {
    return qel_runtime::fail(
        fmt::format("QEL_CLOCK_HZ must be an integer: {}", qel_runtime::describe(value.error())));
  }
  return *value;
}

std::uint32_t graph_cycles(const qel_package::ProfileSamples& samples) {
  std::uint32_t longest = 0;
  for (std::size_t tile = 0; tile < samples.tile_count(); ++tile) {
    const std::size_t count = samples.sample_count(tile);
    if (count == 0) continue;
    // Unsigned subtraction is the wrap of the 32-bit counter.
    const std::uint32_t span = samples.end_cycle(tile, count - 1) - samples.start_cycle(tile, 0);
    longest = std::max(longest, span);
  }
  return longest;
}

CycleFigures cycle_figures(const qel_package::ProfileSamples& samples, std::uint16_t batch,
                           std::uint16_t width, std::uint16_t layers, std::uint64_t clock_hz) {
  CycleFigures figures;
  figures.graph_cycles = graph_cycles(samples);
  const double graph_seconds =
      static_cast<double>(figures.graph_cycles) / static_cast<double>(clock_hz);
  figures.graph_ms = graph_seconds * 1000.0;
  const double width_squared = static_cast<double>(width) * static_cast<double>(width);
  const double gemm_flops =
      (2.0 * static_cast<double>(batch)) * width_squared * static_cast<double>(layers);
  // NaN compares unequal to 0 as well, so a 0-cycle span at 0 Hz reports its NaN rate.
  if (graph_seconds != 0.0) figures.gemm_tflops = gemm_flops / graph_seconds / 1e12;
  return figures;
}

namespace {

// Tiles built between two returns of the heap's free pages: often enough that the freed steps
// make room for the message as it grows, seldom enough that the walks over the heap (tens of
// milliseconds each) stay a small part of the build.
constexpr std::size_t kTilesPerTrim = 128;

}  // namespace

qel_package::Result<qel_package::ProfileMessage> build_profile_message(
    qel_runtime::ProfileLayout& layout) {
  // Packaging and the run leave freed pages in the heap; the message's large segments never
  // reuse them.
  malloc_trim(0);
  const auto release = [&layout](std::size_t tile) {
    std::vector<qel_package::ProfileStep>().swap(layout.tiles[tile].steps);
    if ((tile + 1) % kTilesPerTrim == 0) malloc_trim(0);
  };
  return qel_package::ProfileMessage::build(qel_runtime::ProfileLayoutSteps(layout), release);
}

}  // namespace qel_mlp_e2e
