// Tensor and operation handles: plain 64-bit numbers with value semantics.
//
// Messages print the bare number (fmt formats both as their number); the debug form of a
// tensor is "TensorId(5)", which allocation-kind debug texts embed.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace qel_compiler {

struct TensorId {
  std::uint64_t value = 0;

  [[nodiscard]] std::string debug() const;  // "TensorId(5)"
  friend constexpr auto operator<=>(TensorId, TensorId) = default;
};

struct OpId {
  std::uint64_t value = 0;

  [[nodiscard]] std::string debug() const;  // "OpId(5)"
  friend constexpr auto operator<=>(OpId, OpId) = default;
};

}  // namespace qel_compiler

template <>
struct std::hash<qel_compiler::TensorId> {
  std::size_t operator()(qel_compiler::TensorId id) const noexcept {
    return std::hash<std::uint64_t>{}(id.value);
  }
};

template <>
struct std::hash<qel_compiler::OpId> {
  std::size_t operator()(qel_compiler::OpId id) const noexcept {
    return std::hash<std::uint64_t>{}(id.value);
  }
};

template <>
struct fmt::formatter<qel_compiler::TensorId> : fmt::formatter<std::uint64_t> {
  auto format(qel_compiler::TensorId id, fmt::format_context& ctx) const {
    return fmt::formatter<std::uint64_t>::format(id.value, ctx);
  }
};

template <>
struct fmt::formatter<qel_compiler::OpId> : fmt::formatter<std::uint64_t> {
  auto format(qel_compiler::OpId id, fmt::format_context& ctx) const {
    return fmt::formatter<std::uint64_t>::format(id.value, ctx);
  }
};
