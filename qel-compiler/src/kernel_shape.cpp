// The shared block behind a kernel shape: a reference count, then the extents.
#include "qel_compiler/kernel_shape.hpp"

#include <atomic>
#include <cstring>
#include <limits>
#include <new>

#include "qel_support/check.hpp"

namespace qel_compiler {
namespace {

using Count = std::atomic<std::uint32_t>;
// The extents start one 8-byte slot after the count, so they stay aligned.
constexpr std::size_t kHeader = sizeof(std::uint64_t);
static_assert(sizeof(Count) <= kHeader);

[[nodiscard]] Count& count_of(const std::uint64_t* data) {
  auto* header = reinterpret_cast<char*>(const_cast<std::uint64_t*>(data)) - kHeader;
  return *std::launder(reinterpret_cast<Count*>(header));
}

}  // namespace

KernelShape::KernelShape(std::span<const std::uint64_t> extents)
    : size_(static_cast<std::uint32_t>(extents.size())) {
  // Billions of extents are a bug in the caller, not an input to report.
  QEL_CHECK(extents.size() <= std::numeric_limits<std::uint32_t>::max(),
            "kernel shape exceeds 2^32 extents", extents.size());
  if (extents.empty()) return;
  auto* block = static_cast<char*>(::operator new(kHeader + extents.size_bytes()));
  new (block) Count(1);
  auto* values = reinterpret_cast<std::uint64_t*>(block + kHeader);
  std::memcpy(values, extents.data(), extents.size_bytes());
  data_ = values;
}

void KernelShape::retain() const {
  if (data_ != nullptr) count_of(data_).fetch_add(1, std::memory_order_relaxed);
}

void KernelShape::release() const {
  // Packaging's workers release copies concurrently; the last one frees the block.
  if (data_ != nullptr && count_of(data_).fetch_sub(1, std::memory_order_acq_rel) == 1) {
    Count& count = count_of(data_);
    count.~Count();
    ::operator delete(static_cast<void*>(&count));
  }
}

}  // namespace qel_compiler
