// The process's peak resident memory, which every benchmark reports beside its time.
#pragma once

#include <sys/resource.h>

namespace qel_bench {

// Peak resident set size in KiB (getrusage's ru_maxrss).
inline double peak_memory_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss);
}

}  // namespace qel_bench
