/*
 * Tests qel_support's environment helpers. It checks is_utf8 on edge cases of the encoding,
 * compares raw_env with env_text for unset, non-UTF-8 and empty values, and checks how
 * temporary_directory chooses between TMPDIR and /tmp. Every variable is changed through
 * ScopedEnv, so each test puts back the environment it found.
 */
#include "qel_support/environment.hpp"

#include <gtest/gtest.h>

#include "qel_support_testing/files.hpp"
#include "qel_support_testing/scoped_env.hpp"
#include "qel_support_testing/temp_dir.hpp"

namespace qel_support {
namespace {

TEST(Utf8, AcceptsTextAndRejectsMalformedBytes) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"gr\xc3\xbc\xc3\x9f", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xff", false},
      {"\xc3", false},              // truncated
      {"\xc0\xaf", false},          // overlong
      {"\xed\x9f\xbf", true},       // U+D7FF, just below the surrogates
      {"\xed\xa0\x80", false},      // surrogate
      {"\xed\xbf\xbf", false},      // last surrogate
      {"\xee\x80\x80", true},       // U+E000, just above them
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(is_utf8(c.bytes), c.valid);
  }
}

TEST(Environment, TextOnlyWhenSetAndUtf8) {
  // Starting from nullptr makes the variable unset, whatever the outer environment held.
  const qel_support_testing::ScopedEnv variable("QEL_SUPPORT_TEST_VAR", nullptr);
  EXPECT_EQ(raw_env("QEL_SUPPORT_TEST_VAR"), std::nullopt);
  EXPECT_EQ(env_text("QEL_SUPPORT_TEST_VAR"), std::nullopt);
  // The value is set but is not UTF-8, so raw_env returns the bytes and env_text returns nothing.
  // An empty value, below, still counts as set text.
  variable.set("\xff");
  EXPECT_EQ(raw_env("QEL_SUPPORT_TEST_VAR"), "\xff");
  EXPECT_EQ(env_text("QEL_SUPPORT_TEST_VAR"), std::nullopt);
  variable.set("");
  EXPECT_EQ(env_text("QEL_SUPPORT_TEST_VAR"), "");
}

TEST(TemporaryDirectory, TmpdirOrTmpAndNothingElse) {
  // The folder supplies one existing directory, one missing path inside it and one regular file,
  // so each refusal is checked by its own message.
  const qel_support_testing::TempDir dir;
  const std::string file = (dir / "file").string();
  qel_support_testing::write_file(file, "not a folder");
  struct Case {
    const char* name;
    std::optional<std::string> tmpdir;
    std::string directory;  // empty: refused with `message`
    std::string message;
  };
  // Unset and empty TMPDIR both fall back to /tmp. A TMPDIR that is missing or is a file is
  // refused rather than replaced by /tmp.
  const Case cases[] = {
      {"unset", std::nullopt, "/tmp", ""},
      {"empty", "", "/tmp", ""},
      {"a directory", dir.path().string(), dir.path().string(), ""},
      {"missing", (dir / "missing").string(), "",
       "TMPDIR " + (dir / "missing").string() + " is not a directory"},
      {"a file", file, "", "TMPDIR " + file + " is not a directory"},
  };
  // The other names some systems read never stand in for TMPDIR.
  const qel_support_testing::ScopedEnv tmp("TMP", file);
  const qel_support_testing::ScopedEnv temp("TEMP", file);
  const qel_support_testing::ScopedEnv tempdir("TEMPDIR", file);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // It is declared inside the loop, so each case sets TMPDIR afresh and the destructor restores
    // it before the next case.
    const qel_support_testing::ScopedEnv tmpdir("TMPDIR", c.tmpdir);
    const auto found = temporary_directory();
    if (c.directory.empty()) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error(), c.message);
    } else {
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(*found, std::filesystem::path(c.directory));
    }
  }
}

}  // namespace
}  // namespace qel_support
