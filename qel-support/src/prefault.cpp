// Page mapping ahead of writes, through madvise(MADV_POPULATE_WRITE).
#include "qel_support/prefault.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace qel_support {

void prefault_for_writing(const void* data, std::size_t bytes) {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  if (data == nullptr || bytes < page) return;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  // Only pages wholly inside the range: the bytes around it may belong to other allocations.
  const std::uintptr_t first = (start + page - 1) & ~(page - 1);
  const std::uintptr_t last = (start + bytes) & ~(page - 1);
  if (last <= first) return;
#ifdef MADV_POPULATE_WRITE
  // Kernels before 5.14 refuse the advice (EINVAL); the pages are then mapped on first write.
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
    // System headers older than the advice: the pages are mapped on first write.
#endif
}

}  // namespace qel_support
