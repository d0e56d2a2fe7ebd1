// The shared block behind owned texts: a reference count, then the characters.
#include "qel_compiler/text.hpp"

#include <atomic>
#include <cstring>
#include <limits>
#include <new>

#include "qel_support/check.hpp"

namespace qel_compiler {
namespace {

using Count = std::atomic<std::uint32_t>;

// The characters start right after the count, which the block's allocation aligns.
[[nodiscard]] Count& count_of(const char* data) {
  return *std::launder(reinterpret_cast<Count*>(const_cast<char*>(data) - sizeof(Count)));
}

}  // namespace

Text::Text(std::string owned)
    : size_(static_cast<std::uint32_t>(owned.size()) & kSizeMask), owned_(true) {
  // Kernel names and roles of gigabytes are a bug in the caller, not an input to report.
  QEL_CHECK(owned.size() <= kMaxSize, "text exceeds 2 GiB", owned.size());
  auto* block = static_cast<char*>(::operator new(sizeof(Count) + owned.size()));
  new (block) Count(1);
  char* chars = block + sizeof(Count);
  std::memcpy(chars, owned.data(), owned.size());
  data_ = chars;
}

Text Text::constant(std::string_view text) {
  QEL_CHECK(text.size() <= kMaxSize, "text exceeds 2 GiB", text.size());
  Text out;
  out.data_ = text.data();
  out.size_ = static_cast<std::uint32_t>(text.size()) & kSizeMask;
  return out;
}

void Text::retain() const { count_of(data_).fetch_add(1, std::memory_order_relaxed); }

void Text::release() const {
  // Packaging's workers release copies concurrently; the last one frees the block.
  if (owned_ && count_of(data_).fetch_sub(1, std::memory_order_acq_rel) == 1) {
    Count& count = count_of(data_);
    count.~Count();
    ::operator delete(static_cast<void*>(&count));
  }
}

}  // namespace qel_compiler
