// The figures that qel-mlp-e2e reports about a run's cycle profile: the graph's span in cycles,
// that span in milliseconds at QEL_CLOCK_HZ, and the GEMM rate it implies.
#pragma once

#include <cstdint>
#include <optional>

#include "qel_package/profile.hpp"
#include "qel_runtime/error.hpp"
#include "qel_runtime/profile_layout.hpp"

namespace qel_mlp_e2e {

inline constexpr std::uint64_t kDefaultClockHz = 1'500'000'000;

// QEL_CLOCK_HZ as an unsigned 64-bit decimal (no "0x" form) when it holds text, else the
// default. Read only when a cycle profile is written.
[[nodiscard]] qel_runtime::Result<std::uint64_t> clock_hz_setting();

// The largest, over the tiles that have a sample, of the last sample's end less the first
// sample's start, modulo 2^32 (the counter wraps); 0 when no tile has a sample.
[[nodiscard]] std::uint32_t graph_cycles(const qel_package::ProfileSamples& samples);

struct CycleFigures {
  std::uint32_t graph_cycles = 0;
  double graph_ms = 0.0;
  // Absent when the graph took no time at the clock: there is no rate to report.
  std::optional<double> gemm_tflops;
};

// A clock of 0 Hz makes the span infinite (or not a number for a span of 0 cycles), and the
// rate is then reported as it comes out.
[[nodiscard]] CycleFigures cycle_figures(const qel_package::ProfileSamples& samples,
                                         std::uint16_t batch, std::uint16_t width,
                                         std::uint16_t layers, std::uint64_t clock_hz);

// The cycle profile's message built from the profile layout's steps. Each tile's steps go as
// soon as the message holds them, and the heap's free pages go back to the system as the build
// goes on: the default network's steps take about 0.5 GB and its message about 0.74 GB, which
// together would come to more than the run may take. The layout keeps its tiles and sample
// places; their steps are left empty.
[[nodiscard]] qel_package::Result<qel_package::ProfileMessage> build_profile_message(
    qel_runtime::ProfileLayout& layout);

}  // namespace qel_mlp_e2e
