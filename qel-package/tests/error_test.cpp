// PackageError texts: each variant's prefix, its debug rendering and its source.
#include "qel_package/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace qel_package {
namespace {

// Each kind's message is a fixed prefix plus the text. Its debug form is the kind name with the
// quoted text, except SchemaEnum, which shows the bare number. The source is empty only for
// Invalid.
TEST(PackageErrorTest, EachVariantShowsItsPrefixDebugAndSource) {
  struct Case {
    PackageError error;
    PackageError::Kind kind;
    std::string message;
    std::string debug;
    std::optional<std::string> source;
  };
  // The Io case takes its text from the system's description of the error code, so the expected
  // strings assume the usual wording for ENOSPC.
  const Case cases[] = {
      {PackageError::invalid("application has no tiles"), PackageError::Kind::Invalid,
       "invalid package: application has no tiles", R"(Invalid("application has no tiles"))",
       std::nullopt},
      {PackageError::io(std::error_code(ENOSPC, std::system_category())), PackageError::Kind::Io,
       "I/O error: No space left on device", R"(Io("No space left on device"))",
       "No space left on device"},
      {PackageError::capnp("write(): Broken pipe"), PackageError::Kind::Capnp,
       "Cap'n Proto error: write(): Broken pipe", R"(Capnp("write(): Broken pipe"))",
       "write(): Broken pipe"},
      {PackageError::utf8("invalid byte 0xff"), PackageError::Kind::Utf8,
       "invalid UTF-8 text: invalid byte 0xff", R"(Utf8("invalid byte 0xff"))",
       "invalid byte 0xff"},
      {PackageError::schema_enum(7), PackageError::Kind::SchemaEnum, "unknown schema enum value: 7",
       "SchemaEnum(7)", "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.source(), c.source);
  }
}

// Quotes inside the text come out backslash-escaped, so the debug form stays a single quoted
// string.
TEST(PackageErrorTest, DebugQuotesEscapeTheText) {
  EXPECT_EQ(PackageError::invalid("binding \"x\"").debug(), R"(Invalid("binding \"x\""))");
}

}  // namespace
}  // namespace qel_package
