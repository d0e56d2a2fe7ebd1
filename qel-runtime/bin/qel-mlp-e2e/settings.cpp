/*
 * Reads environment settings: a 16-bit number that takes a default when the variable is absent,
 * and a text whose absence is an error.
 */
#include "settings.hpp"

#include <fmt/format.h>

#include "qel_runtime/environment.hpp"
#include "qel_support/environment.hpp"

namespace qel_mlp_e2e {

qel_runtime::Result<std::uint16_t> env_u16(const char* name, std::uint16_t fallback) {
  const auto text = qel_support::env_text(name);
  if (!text) return fallback;
  // The limit of 0xffff keeps the parsed value within 16 bits, so the cast below loses nothing;
  // empty text, a non-digit or a larger number all give the same failure.
  const auto value = qel_runtime::parse_decimal(*text, 0xffff);
  if (!value) return qel_runtime::fail(fmt::format("{} must be a u16", name));
  return static_cast<std::uint16_t>(*value);
}

qel_runtime::Result<std::string> required_env(const char* name) {
  auto text = qel_support::env_text(name);
  if (!text) return qel_runtime::fail(fmt::format("{} is required", name));
  return std::move(*text);
}

}  // namespace qel_mlp_e2e
