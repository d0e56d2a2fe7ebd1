// Text that is either a constant with static storage or an owned string.
//
// Kernel operation names and roles are mostly literals shared by hundreds of thousands of
// commands; keeping them as constants avoids one heap string per command and per lowered copy.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qel_compiler {

class Text {
 public:
  Text() = default;

  // Only compile-time constants bind here, so the pointer always has static storage.
  consteval Text(const char* literal)
      : text_(std::string_view(literal)) {}             // NOLINT: implicit by design
  Text(std::string owned) : text_(std::move(owned)) {}  // NOLINT: implicit by design

  // `text` must outlive every copy of the result: a literal or a static table entry.
  [[nodiscard]] static Text constant(std::string_view text) {
    Text out;
    out.text_ = text;
    return out;
  }

  [[nodiscard]] std::string_view view() const {
    return std::visit([](const auto& t) { return std::string_view(t); }, text_);
  }
  [[nodiscard]] bool is_constant() const { return std::holds_alternative<std::string_view>(text_); }
  [[nodiscard]] bool empty() const { return view().empty(); }

  operator std::string_view() const { return view(); }  // NOLINT: reads like a string

  // One overload each: Text against Text converts the right side, and literals compare
  // without becoming Texts.
  friend bool operator==(const Text& a, std::string_view b) { return a.view() == b; }
  friend std::strong_ordering operator<=>(const Text& a, std::string_view b) {
    return a.view() <=> b;
  }

 private:
  std::variant<std::string_view, std::string> text_;
};

}  // namespace qel_compiler

template <>
struct fmt::formatter<qel_compiler::Text> : fmt::formatter<std::string_view> {
  auto format(const qel_compiler::Text& text, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(text.view(), ctx);
  }
};
