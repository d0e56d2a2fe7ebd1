// The card model's cycle model: deterministic and plausible, not calibrated against a card.
// Control words take one cycle, timed exchange words their advance, syncs nothing beyond the
// barrier alignment; services and kernels cost what is listed here.
#pragma once

#include <cstdint>

namespace qel_standin::card::cycles {

inline constexpr std::uint64_t kControlWord = 1;
inline constexpr std::uint64_t kSimpleService = 4;  // barrier, completion, the two samples
inline constexpr std::uint64_t kComputeRunIteration = 4;
// Every tile leaves a host acknowledgement this long after the latest one arrived.
inline constexpr std::uint64_t kHostAcknowledgement = 64;

inline constexpr std::uint64_t template_patch(std::uint64_t changed_slots) {
  return 10 + 2 * changed_slots;
}
inline constexpr std::uint64_t gemm(std::uint64_t rows, std::uint64_t inner,
                                    std::uint64_t columns) {
  return 50 + (rows * inner * columns + 15) / 16;
}
inline constexpr std::uint64_t host_copy(std::uint64_t words) { return 4 + words; }
inline constexpr std::uint64_t copy(std::uint64_t units) { return 20 + units; }
inline constexpr std::uint64_t gelu(std::uint64_t rows, std::uint64_t columns) {
  return 40 + 3 * rows * columns;
}

}  // namespace qel_standin::card::cycles
