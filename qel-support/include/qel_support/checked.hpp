// Checked integer arithmetic for tile addresses, sizes and counts.
//
// Nothing here wraps: a sum, difference or product that does not fit its type is reported as
// absent, and a narrowing conversion that loses the value is reported as a NarrowingError, whose
// text every layer passes on unchanged.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qel_support {

template <std::integral T>
[[nodiscard]] constexpr std::optional<T> checked_add(T a, T b) {
  T out{};
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

template <std::integral T>
[[nodiscard]] constexpr std::optional<T> checked_sub(T a, T b) {
  T out{};
  if (__builtin_sub_overflow(a, b, &out)) return std::nullopt;
  return out;
}

template <std::integral T>
[[nodiscard]] constexpr std::optional<T> checked_mul(T a, T b) {
  T out{};
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// `value` raised to the next multiple of `alignment` (a non-zero power of two), or absent when
// that multiple does not fit in T.
template <std::unsigned_integral T>
[[nodiscard]] constexpr std::optional<T> checked_align_up(T value, T alignment) {
  const auto raised = checked_add<T>(value, static_cast<T>(alignment - 1));
  if (!raised) return std::nullopt;
  return static_cast<T>(*raised & static_cast<T>(~static_cast<T>(alignment - 1)));
}

inline constexpr std::string_view kNarrowingMessage =
    "out of range integral type conversion attempted";

struct NarrowingError {
  [[nodiscard]] std::string message() const { return std::string(kNarrowingMessage); }
  friend bool operator==(const NarrowingError&, const NarrowingError&) = default;
};

// Converts between integer types, failing when the value does not survive the conversion.
template <std::integral To, std::integral From>
[[nodiscard]] constexpr std::expected<To, NarrowingError> narrow(From value) {
  if (!std::in_range<To>(value)) return std::unexpected(NarrowingError{});
  return static_cast<To>(value);
}

}  // namespace qel_support
