// The one error of code generation, host layout, packaging, profiling and host execution: a
// message. Typed errors of the lower libraries convert into it with their message unchanged.
#pragma once

#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace qel_runtime {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // Any typed error with a message() (ExchangeError, CompileError, PackageError, ...).
  template <typename E>
  requires(!std::same_as<E, Error>) && requires(const E& e) {
    { e.message() } -> std::convertible_to<std::string>;
  }
  Error(const E& inner) : message_(inner.message()) {}  // NOLINT: conversion is the point

  [[nodiscard]] const std::string& message() const { return message_; }

  // "context: inner message", for the few call sites whose context adds information.
  [[nodiscard]] Error with_context(std::string_view context) const {
    return Error(std::string(context) + ": " + message_);
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
};

template <typename T>
using Result = std::expected<T, Error>;

// The failure a fallible call returns, from its message or from a lower library's typed error
// (message unchanged): `return fail("host page offset overflow");`, `return fail(r.error());`.
template <typename E>
requires std::constructible_from<Error, E&&>
[[nodiscard]] std::unexpected<Error> fail(E&& error) {
  return std::unexpected(Error(std::forward<E>(error)));
}

}  // namespace qel_runtime
