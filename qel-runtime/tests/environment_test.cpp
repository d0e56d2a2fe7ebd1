/*
 * These tests check the helpers that read settings from the environment. env_u16 reads a plain
 * decimal u16 and falls back to a default. parse_decimal enforces a caller-given limit.
 * required_env returns the variable's text or an error. optional_environment_number reads decimal
 * or 0x-hexadecimal u64 values and reports failures with an escaped copy of the text. Each test
 * sets one variable per case through a ScopedEnv and checks either the value or the exact error
 * message.
 */
#include "qel_runtime/environment.hpp"

#include <gtest/gtest.h>

#include <string>

#include "qel_support_testing/scoped_env.hpp"
#include "settings.hpp"

namespace {

// One variable name serves every test, and each expected error message embeds it.
constexpr const char* kVar = "QEL_RUNTIME_TEST_SETTING";

TEST(EnvU16, ParsesDecimalsOrStops) {
  // The variable starts unset; every case sets it through variable.set, where nullptr means unset.
  const qel_support_testing::ScopedEnv variable(kVar, nullptr);
  struct Case {
    const char* value;                    // nullptr: unset
    std::optional<std::uint16_t> result;  // absent: stops with the u16 message
  };
  // A leading '+' is accepted. Surrounding spaces, an empty string, either hex prefix, '-', and
  // anything above 65535 all fail. A value that is not UTF-8 ("\xff") gives the default 77, just
  // as an unset variable does.
  const Case cases[] = {
      {nullptr, 77}, {"512", 512}, {"+512", 512}, {"0", 0},  {"65535", 65535},
      {"\xff", 77},  {"512 ", {}}, {" 512", {}},  {"", {}},  {"65536", {}},
      {"0x1F", {}},  {"0X1F", {}}, {"-1", {}},    {"+", {}}, {"99999999999999999999", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    variable.set(c.value);
    // 77 is the default, returned when the variable is unset or not valid text.
    const auto result = qel_mlp_e2e::env_u16(kVar, 77);
    if (c.result) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(*result, *c.result);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), "QEL_RUNTIME_TEST_SETTING must be a u16");
    }
  }
}

TEST(ParseDecimal, KeepsToItsLimitEvenBelowOneDigit) {
  struct Case {
    const char* text;
    std::uint64_t limit;
    std::optional<std::uint64_t> result;  // absent: TooLarge
  };
  // The limit is enforced even when it is below one digit. "1" with limit 0 and "+7" with limit 1
  // are TooLarge, which also shows that the sign is accepted before the limit check.
  const Case cases[] = {
      {"0", 0, 0},
      {"1", 0, {}},
      {"+7", 1, {}},
      {"1", 1, 1},
      {"9", 9, 9},
      {"10", 9, {}},
      {"65535", 0xffff, 65535},
      {"65536", 0xffff, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " up to " + std::to_string(c.limit));
    const auto result = qel_runtime::parse_decimal(c.text, c.limit);
    if (c.result) {
      EXPECT_EQ(result, *c.result);
    } else {
      EXPECT_EQ(result, std::unexpected(qel_runtime::NumberError::TooLarge));
    }
  }
}

// An empty value counts as present. An unset variable and a non-UTF-8 value both fail with the
// same "is required" message.
TEST(RequiredEnv, TextOrStops) {
  const qel_support_testing::ScopedEnv variable(kVar, nullptr);
  variable.set("/opt/sdk");
  EXPECT_EQ(qel_mlp_e2e::required_env(kVar), "/opt/sdk");
  variable.set("");
  EXPECT_EQ(qel_mlp_e2e::required_env(kVar), "");
  for (const char* missing : {static_cast<const char*>(nullptr), "\xff\xfe"}) {
    variable.set(missing);
    const auto result = qel_mlp_e2e::required_env(kVar);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "QEL_RUNTIME_TEST_SETTING is required");
  }
}

TEST(OptionalEnvironmentNumber, DecimalAndHexadecimal) {
  const qel_support_testing::ScopedEnv variable(kVar, nullptr);
  struct Case {
    const char* value;
    std::optional<std::uint64_t> number;  // when it parses
    std::string message;                  // when it fails
  };
  const std::string prefix = "invalid QEL_RUNTIME_TEST_SETTING value ";
  const Case cases[] = {
      {"0", 0, ""},
      {"+25", 25, ""},
      {"010", 10, ""},
      {"0x10", 16, ""},
      {"0x1F", 31, ""},
      {"0xff", 255, ""},
      {"0x+10", 16, ""},
      {"18446744073709551615", 18446744073709551615ull, ""},
      {"0xffffffffffffffff", 18446744073709551615ull, ""},
      {"0x", {}, prefix + "\"0x\": cannot parse integer from empty string"},
      {"", {}, prefix + "\"\": cannot parse integer from empty string"},
      {"0X1F", {}, prefix + "\"0X1F\": invalid digit found in string"},
      {"-1", {}, prefix + "\"-1\": invalid digit found in string"},
      {"12 ", {}, prefix + "\"12 \": invalid digit found in string"},
      {"18446744073709551616",
       {},
       prefix + "\"18446744073709551616\": number too large to fit in target type"},
      {"0x10000000000000000",
       {},
       prefix + "\"0x10000000000000000\": number too large to fit in target type"},
      {"a\"b\\c\n\x1b", {}, prefix + "\"a\\\"b\\\\c\\n\\u{1b}\": invalid digit found in string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    variable.set(c.value);
    const auto result = qel_runtime::optional_environment_number(kVar);
    if (c.number) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      // value_or(~0) makes an absent number fail the comparison, unless ~0 itself is the expected
      // value.
      EXPECT_EQ(result->value_or(~0ull), *c.number);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.message);
    }
  }
  // An unset variable succeeds with an empty optional, which is distinct from a parse failure.
  variable.set(nullptr);
  const auto unset = qel_runtime::optional_environment_number(kVar);
  ASSERT_TRUE(unset.has_value());
  EXPECT_FALSE(unset->has_value());
  // A non-UTF-8 value is an error here, unlike env_u16, which fell back to its default.
  variable.set("\xff");
  const auto not_text = qel_runtime::optional_environment_number(kVar);
  ASSERT_FALSE(not_text.has_value());
  EXPECT_EQ(not_text.error().message(), "QEL_RUNTIME_TEST_SETTING is not valid UTF-8");
}

}  // namespace
