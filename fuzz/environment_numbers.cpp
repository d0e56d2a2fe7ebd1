// Fuzzes the readers that turn environment variables into numbers: the decimal and hexadecimal
// parsers, the optional number setting and the 16-bit setting, each held against a reference
// built on std::from_chars.
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "check.hpp"
#include "qel_runtime/environment.hpp"
#include "qel_support/environment.hpp"
#include "settings.hpp"

namespace {

using qel_runtime::NumberError;

constexpr const char* kNumberVariable = "QEL_FUZZ_NUMBER";
constexpr const char* kU16Variable = "QEL_FUZZ_U16";

// The documented syntax, computed independently: an optional '+', then digits only. Digits are
// taken left to right, so a value that outgrows the limit is TooLarge even if a bad digit
// follows; from_chars stops at the first non-digit, and the prefix before it only grows.
std::expected<std::uint64_t, NumberError> reference(std::string_view text, int base,
                                                    std::uint64_t limit) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected(NumberError::InvalidDigit);
  }
  if (text.empty()) return std::unexpected(NumberError::Empty);
  // from_chars would take a '-' for unsigned types as invalid anyway; a second '+' too.
  std::uint64_t prefix = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), prefix, base);
  const bool no_digit = end == text.data();
  if (no_digit) return std::unexpected(NumberError::InvalidDigit);
  if (error == std::errc::result_out_of_range || prefix > limit) {
    return std::unexpected(NumberError::TooLarge);
  }
  if (end != text.data() + text.size()) return std::unexpected(NumberError::InvalidDigit);
  return prefix;
}

std::expected<std::uint64_t, NumberError> reference_with_hex(std::string_view text) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (text.starts_with("0x")) return reference(text.substr(2), 16, kMax);
  return reference(text, 10, kMax);
}

void check_setting(std::string_view text) {
  // A variable cannot hold a NUL byte; the rest of the input is what a user could set.
  if (text.find('\0') != std::string_view::npos) return;
  const std::string value(text);
  QEL_FUZZ_CHECK(::setenv(kNumberVariable, value.c_str(), 1) == 0);
  QEL_FUZZ_CHECK(::setenv(kU16Variable, value.c_str(), 1) == 0);

  const bool utf8 = qel_support::is_utf8(text);
  const auto number = qel_runtime::optional_environment_number(kNumberVariable);
  if (!utf8) {
    QEL_FUZZ_CHECK(!number.has_value());
    QEL_FUZZ_CHECK(number.error().message() == "QEL_FUZZ_NUMBER is not valid UTF-8");
  } else {
    const auto expected = reference_with_hex(text);
    QEL_FUZZ_CHECK(number.has_value() == expected.has_value());
    if (expected) {
      QEL_FUZZ_CHECK(number->has_value() && **number == *expected);
    } else {
      const std::string& message = number.error().message();
      QEL_FUZZ_CHECK(message.starts_with("invalid QEL_FUZZ_NUMBER value \""));
      QEL_FUZZ_CHECK(message.ends_with(qel_runtime::describe(expected.error())));
    }
  }

  // Not UTF-8 falls back to the default; anything else must be a whole 16-bit decimal.
  const auto u16 = qel_mlp_e2e::env_u16(kU16Variable, 77);
  const auto expected_u16 = reference(text, 10, 0xffff);
  if (!utf8) {
    QEL_FUZZ_CHECK(u16.has_value() && *u16 == 77);
  } else if (expected_u16) {
    QEL_FUZZ_CHECK(u16.has_value() && *u16 == *expected_u16);
  } else {
    QEL_FUZZ_CHECK(!u16.has_value() && u16.error().message() == "QEL_FUZZ_U16 must be a u16");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte picks the decimal limit, so small limits are reached as often as the full
  // range; the rest is the text.
  if (size == 0) return 0;
  static constexpr std::uint64_t kLimits[] = {
      0, 1, 9, 10, 255, 0xffff, 0xffffffff, std::numeric_limits<std::uint64_t>::max()};
  const std::uint64_t limit = kLimits[data[0] % std::size(kLimits)];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto decimal = qel_runtime::parse_decimal(text, limit);
  QEL_FUZZ_CHECK(decimal == reference(text, 10, limit));
  const auto with_hex = qel_runtime::parse_u64_with_hex(text);
  QEL_FUZZ_CHECK(with_hex == reference_with_hex(text));
  // A value that parsed prints back as its digits, without the sign and leading zeros.
  if (decimal) {
    QEL_FUZZ_CHECK(*decimal <= limit);
    std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    QEL_FUZZ_CHECK(std::to_string(*decimal) == digits);
  }

  check_setting(text);
  return 0;
}
