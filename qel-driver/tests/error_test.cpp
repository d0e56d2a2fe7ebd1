// DriverError's messages and chain sources, io_error, and read_u32.
#include "qel_driver/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "qel_driver/device.hpp"

namespace qel_driver {
namespace {

// Each case builds an error through one factory, or converts a package or ELF error, and checks
// its kind, full message and source together. Only io, package and ELF errors have a source. A
// timeout that wraps an io error keeps that error's text inside its own message, but its source
// stays empty.
TEST(DriverError, MessagesAndSourcesOfEveryKind) {
  struct Case {
    DriverError error;
    DriverError::Kind kind;
    std::string message;
    std::optional<std::string> source;
  };
  const Case cases[] = {
      {DriverError::io("open QEL device", std::error_code(ENOENT, std::system_category())),
       DriverError::Kind::Io, "open QEL device: No such file or directory (os error 2)",
       "No such file or directory (os error 2)"},
      {DriverError::invalid("NUL in path"), DriverError::Kind::Invalid,
       "invalid device data: NUL in path", std::nullopt},
      {DriverError::timeout("hardware autoloader"), DriverError::Kind::Timeout,
       "device timeout: hardware autoloader", std::nullopt},
      // A failed wait inside a step: any failure, whole, after the step's name.
      {DriverError::timeout(
           "execute sentinel",
           DriverError::io("read HSP register", std::error_code(EIO, std::system_category()))),
       DriverError::Kind::Timeout,
       "device timeout: execute sentinel: read HSP register: Input/output error (os error 5)",
       std::nullopt},
      {qel_package::PackageError::invalid("application has no tiles"), DriverError::Kind::Package,
       "package error: invalid package: application has no tiles",
       "invalid package: application has no tiles"},
      {qel_elf::ElfError::object("not an ELF file"), DriverError::Kind::Elf,
       "ELF error: object error: not an ELF file", "object error: not an ELF file"},
  };
  for (const Case& c : cases) {
    // The expected message labels the trace, so a failing case can be told apart in the output.
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.source(), c.source);
  }
}

// io_error reads errno when it is called, so errno is set just before. The message adds the
// system's text and "(os error 13)", and os_error gives back the same code in the system category.
TEST(DriverError, IoErrorTakesTheThreadsLastError) {
  errno = EACCES;
  const DriverError error = io_error("attach host buffer");
  EXPECT_EQ(error.message(), "attach host buffer: Permission denied (os error 13)");
  EXPECT_EQ(error.os_error(), std::error_code(EACCES, std::system_category()));
}

// Words are read little-endian, so offset 0 gives 0x03020100. Offset 9 leaves only three bytes and
// is refused. Offset 12 is the end of the data. SIZE_MAX must be refused too, because offset plus
// four would wrap around there.
TEST(ReadU32, ReadsLittleEndianWordsInsideTheBytesOnly) {
  const std::vector<std::uint8_t> bytes = {0, 1, 2, 3, 4, 5, 6, 7, 0x78, 0x56, 0x34, 0x12};
  struct Case {
    std::size_t offset;
    std::optional<std::uint32_t> value;
  };
  const Case cases[] = {
      {0, 0x03020100},    {8, 0x12345678},    {9, std::nullopt},
      {12, std::nullopt}, {13, std::nullopt}, {SIZE_MAX, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    auto value = read_u32(bytes, c.offset);
    if (c.value) {
      ASSERT_TRUE(value.has_value());
      EXPECT_EQ(*value, *c.value);
    } else {
      ASSERT_FALSE(value.has_value());
      // Every refusal is the same invalid error, whatever the offset.
      EXPECT_EQ(value.error().message(), "invalid device data: truncated data");
    }
  }
}

}  // namespace
}  // namespace qel_driver
