// Text that is either a constant with static storage or an owned string.
//
// Kernel operation names and roles are mostly literals shared by hundreds of thousands of
// commands; keeping them as constants avoids one heap string per command and per lowered copy.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace qel_compiler {

class Text {
 public:
  // The longest text; a longer one ends the process.
  static constexpr std::size_t kMaxSize = (std::size_t{1} << 31) - 1;
  static constexpr std::uint32_t kSizeMask = kMaxSize;

  Text() noexcept : data_(nullptr), size_(0), owned_(false) {}

  // Only compile-time constants bind here, so the pointer always has static storage.
  consteval Text(const char* literal)  // NOLINT: implicit by design
      : data_(literal),
        size_(static_cast<std::uint32_t>(std::char_traits<char>::length(literal)) & kSizeMask),
        owned_(false) {}
  Text(std::string owned);  // NOLINT: implicit by design

  // `text` must outlive every copy of the result: a literal or a static table entry.
  [[nodiscard]] static Text constant(std::string_view text);

  Text(const Text& other) noexcept : data_(other.data_), size_(other.size_), owned_(other.owned_) {
    if (owned_) retain();
  }
  Text(Text&& other) noexcept : data_(other.data_), size_(other.size_), owned_(other.owned_) {
    other.data_ = nullptr;
    other.size_ = 0;
    other.owned_ = false;
  }
  Text& operator=(Text other) noexcept {
    // Swapped field by field, since bit-fields do not bind to std::swap's references; `other`
    // takes the old text and releases it.
    const char* const data = data_;
    const std::uint32_t size = size_;
    const bool owned = owned_;
    data_ = other.data_;
    size_ = other.size_;
    owned_ = other.owned_;
    other.data_ = data;
    other.size_ = size & kSizeMask;
    other.owned_ = owned;
    return *this;
  }
  ~Text() { release(); }

  [[nodiscard]] std::string_view view() const { return {data_, size_}; }
  [[nodiscard]] bool is_constant() const { return !owned_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }

  operator std::string_view() const { return view(); }  // NOLINT: reads like a string

  // One overload each: Text against Text converts the right side, and literals compare
  // without becoming Texts.
  friend bool operator==(const Text& a, std::string_view b) { return a.view() == b; }
  friend std::strong_ordering operator<=>(const Text& a, std::string_view b) {
    return a.view() <=> b;
  }

 private:
  void retain() const;
  void release() const;  // frees an owned block with its last copy; nothing for a constant

  // Hundreds of thousands of kernel commands and their lowered copies each hold two Texts, so
  // a Text is a pointer and a length: an owned text's characters follow a reference count in
  // one immutable block that copies share, as command metadata does. The flag shares the
  // length's word, which leaves the last four bytes free for a member of an enclosing record
  // that marks the Text [[no_unique_address]] (see SpecializationKey).
  const char* data_ = nullptr;
  std::uint32_t size_ : 31 = 0;
  std::uint32_t owned_ : 1 = 0;
};

}  // namespace qel_compiler

template <>
struct fmt::formatter<qel_compiler::Text> : fmt::formatter<std::string_view> {
  auto format(const qel_compiler::Text& text, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(text.view(), ctx);
  }
};
