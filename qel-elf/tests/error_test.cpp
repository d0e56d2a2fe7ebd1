/*
 * Checks each ElfError kind for its message, its debug form and whether it carries a cause, and
 * checks that io_from_errno keeps the system code it finds in errno. The expected strings are
 * compared exactly, so any change to a kind prefix or to the debug quoting has to be made here
 * too.
 */
#include "qel_elf/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

namespace qel_elf {
namespace {

TEST(ElfError, MessagesPutTheKindPrefixBeforeThePayload) {
  const auto enoent = std::error_code(ENOENT, std::generic_category());
  // One row per constructor: the error under test, its full message text, its debug text, and
  // whether cause() should return a value.
  struct Case {
    ElfError error;
    const char* message;
    const char* debug;
    bool has_cause;
  };
  // In this table io, object and json errors report a cause, while tool and link errors do not.
  // The debug column escapes quotes and control characters inside the quoted payload.
  const Case cases[] = {
      {ElfError::io(enoent), "I/O error: No such file or directory",
       "Io(Os { code: 2, message: \"No such file or directory\" })", true},
      {ElfError::io("failed to fill whole buffer"), "I/O error: failed to fill whole buffer",
       "Io(\"failed to fill whole buffer\")", true},
      {ElfError::object("invalid section index"), "object error: invalid section index",
       "Object(\"invalid section index\")", true},
      {ElfError::json("trailing characters"), "JSON error: trailing characters",
       "Json(\"trailing characters\")", true},
      {ElfError::tool("vdnc exited with exit status: 1"),
       "tool failed: vdnc exited with exit status: 1", "Tool(\"vdnc exited with exit status: 1\")",
       false},
      {ElfError::link("entry \"x\"\n"), "link error: entry \"x\"\n", "Link(\"entry \\\"x\\\"\\n\")",
       false},
      // The same quoting as every other error's debug form.
      {ElfError::link("a\tb\rc"), "link error: a\tb\rc", "Link(\"a\\tb\\rc\")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    // Only the presence of a cause is tested here; its contents are not.
    EXPECT_EQ(c.error.cause().has_value(), c.has_cause);
  }
}

TEST(ElfError, IoKeepsTheSystemCode) {
  // errno is set immediately before the call because io_from_errno reads it at that point. The
  // expected text is the generic category's message for EACCES.
  errno = EACCES;
  const auto error = ElfError::io_from_errno();
  EXPECT_EQ(error.kind(), ElfError::Kind::Io);
  ASSERT_TRUE(error.io_code().has_value());
  EXPECT_EQ(error.io_code()->value(), EACCES);
  EXPECT_EQ(error.message(), "I/O error: Permission denied");
}

}  // namespace
}  // namespace qel_elf
