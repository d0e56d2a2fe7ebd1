// Shortest round-trip text of a single, laid out positionally or in exponent form.
#include "float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <string_view>
#include <system_error>

namespace qel_mlp_e2e {

namespace {

// The shortest round-trip digits of a finite, non-zero magnitude, and the decimal exponent of
// the first digit: 1.5e-7 gives ("15", -7).
struct Decimal {
  std::string digits;
  int exponent = 0;
};

Decimal shortest_decimal(float magnitude) {
  // "d.ddddddddde-xx" at most: 9 significant digits, a sign and a two-digit exponent.
  char buffer[32];
  const auto written =
      std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  const std::string_view text(buffer, written.ptr);
  const std::size_t e = text.find('e');
  Decimal decimal;
  decimal.digits.push_back(text[0]);
  if (e > 1) decimal.digits.append(text.substr(2, e - 2));  // skip the point
  const bool negative_exponent = text[e + 1] == '-';
  int exponent = 0;
  std::from_chars(text.data() + e + 2, text.data() + text.size(), exponent);
  decimal.exponent = negative_exponent ? -exponent : exponent;
  return decimal;
}

}  // namespace

std::string float_text(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0.0f ? "-inf" : "inf";
  std::string out = std::signbit(value) ? "-" : "";
  const float magnitude = std::fabs(value);
  if (magnitude == 0.0f) return out + "0.0";

  const Decimal decimal = shortest_decimal(magnitude);
  const std::string_view digits = decimal.digits;
  if (magnitude < 0.0001f || magnitude >= 1e16f) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(decimal.exponent);
    return out;
  }
  if (decimal.exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-decimal.exponent - 1), '0');
    out += digits;
    return out;
  }
  const auto integer_digits = static_cast<std::size_t>(decimal.exponent) + 1;
  if (digits.size() <= integer_digits) {
    out += digits;
    out.append(integer_digits - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, integer_digits);
    out += '.';
    out += digits.substr(integer_digits);
  }
  return out;
}

}  // namespace qel_mlp_e2e
