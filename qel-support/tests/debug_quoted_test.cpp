#include "qel_support/debug_quoted.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qel_support {
namespace {

TEST(DebugQuoted, EscapesQuotesBackslashesAndControlCharacters) {
  struct Case {
    std::string text;
    const char* expected;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text, UTF-8 é", R"("plain text, UTF-8 é")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(debug_quoted(c.text), c.expected);
  }
}

}  // namespace
}  // namespace qel_support
