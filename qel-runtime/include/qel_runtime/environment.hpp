// Numeric settings read from the environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qel_runtime/error.hpp"

namespace qel_runtime {

// Why a number did not parse, in the words the settings' messages use.
enum class NumberError { Empty, InvalidDigit, TooLarge };

[[nodiscard]] std::string_view describe(NumberError error);

// Decimal digits with an optional leading '+', nothing before or after.
[[nodiscard]] std::expected<std::uint64_t, NumberError> parse_decimal(std::string_view text,
                                                                      std::uint64_t limit);

// As parse_decimal, or "0x" followed by hexadecimal digits (an optional '+' after the prefix).
[[nodiscard]] std::expected<std::uint64_t, NumberError> parse_u64_with_hex(std::string_view text);

// Absent when unset; an error when set but not UTF-8 or not a number.
[[nodiscard]] Result<std::optional<std::uint64_t>> optional_environment_number(const char* name);

}  // namespace qel_runtime
