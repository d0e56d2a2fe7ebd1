/*
 * Parses unsigned numbers from text and reads an optional numeric environment variable.
 * parse_digits serves both the decimal parser, with a caller-given limit, and the 64-bit parser
 * that also accepts a 0x prefix. optional_environment_number fetches the raw variable, rejects
 * text that is not UTF-8, parses it, and turns a parse error into a message naming the variable
 * and quoting its value. An unset variable yields an empty optional, not an error.
 */
#include "qel_runtime/environment.hpp"

#include <fmt/format.h>

#include <limits>

#include "qel_support/debug_quoted.hpp"
#include "qel_support/environment.hpp"

namespace qel_runtime {
namespace {

std::expected<std::uint64_t, NumberError> parse_digits(std::string_view text, unsigned base,
                                                       std::uint64_t limit) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // A lone sign has a digit missing rather than being empty.
    if (text.empty()) return std::unexpected(NumberError::InvalidDigit);
  }
  if (text.empty()) return std::unexpected(NumberError::Empty);
  std::uint64_t value = 0;
  // Left to right, like a hand parse: an overflow is reported before a later bad digit.
  for (char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::unexpected(NumberError::InvalidDigit);
    }
    // A digit above the limit would wrap `limit - digit` round to a huge bound.
    if (digit > limit || value > (limit - digit) / base) {
      return std::unexpected(NumberError::TooLarge);
    }
    value = value * base + digit;
  }
  return value;
}

}  // namespace

std::string_view describe(NumberError error) {
  switch (error) {
    case NumberError::Empty:
      return "cannot parse integer from empty string";
    case NumberError::InvalidDigit:
      return "invalid digit found in string";
    case NumberError::TooLarge:
      return "number too large to fit in target type";
  }
  // Reached only for a value outside the three enumerators.
  return "";
}

std::expected<std::uint64_t, NumberError> parse_decimal(std::string_view text,
                                                        std::uint64_t limit) {
  return parse_digits(text, 10, limit);
}

std::expected<std::uint64_t, NumberError> parse_u64_with_hex(std::string_view text) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Only a lowercase prefix selects hex, so "0X10" fails on 'X', and "0x" alone reports Empty.
  if (text.starts_with("0x")) return parse_digits(text.substr(2), 16, kMax);
  return parse_digits(text, 10, kMax);
}

Result<std::optional<std::uint64_t>> optional_environment_number(const char* name) {
  const auto raw = qel_support::raw_env(name);
  // An unset variable is not an error.
  if (!raw) return std::optional<std::uint64_t>();
  if (!qel_support::is_utf8(*raw)) return fail(fmt::format("{} is not valid UTF-8", name));
  const auto number = parse_u64_with_hex(*raw);
  if (!number) {
    return fail(fmt::format("invalid {} value {}: {}", name, qel_support::debug_quoted(*raw),
                            describe(number.error())));
  }
  return std::optional<std::uint64_t>(*number);
}

}  // namespace qel_runtime
