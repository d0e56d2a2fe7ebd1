// OutputFile: what a file holds once a writer is done with it, for each way of opening it.
#include "qel_package/output_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "qel_support_testing/files.hpp"
#include "test_support.hpp"

namespace qel_package {
namespace {

using qel_support_testing::read_text;
using qel_support_testing::write_file;

void write_all(const OutputFile& output, std::string_view text) {
  ASSERT_EQ(::write(output.fd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Whatever was there before, the file ends as the bytes written, closed by close() or by the
// destructor: the overwrite road leaves old bytes behind the written ones until then.
TEST(OutputFileTest, HoldsExactlyTheWrittenBytes) {
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file
    bool overwrite;
    bool explicit_close;
  };
  for (const Case& c : {
           Case{"create, new file", nullptr, false, true},
           Case{"create over a longer file", "0123456789abcdef", false, true},
           Case{"overwrite, new file", nullptr, true, true},
           Case{"overwrite a longer file", "0123456789abcdef", true, true},
           Case{"overwrite a longer file, destructor", "0123456789abcdef", true, false},
           Case{"overwrite a shorter file", "01", true, true},
           Case{"overwrite an empty file", "", true, true},
       }) {
    SCOPED_TRACE(c.name);
    const testing::TempPath file("output");
    if (c.before != nullptr) write_file(file.path(), std::string_view(c.before));
    {
      auto output = c.overwrite ? OutputFile::overwrite(file.path()) : OutputFile::create(file.path());
      ASSERT_TRUE(output.has_value());
      write_all(*output, "written");
      if (c.explicit_close) {
        EXPECT_TRUE(output->close().has_value());
      }
    }
    EXPECT_EQ(read_text(file.path()), "written");
  }
}

TEST(OutputFileTest, NothingWrittenLeavesAnEmptyFile) {
  const testing::TempPath file("output");
  write_file(file.path(), std::string_view("old bytes"));
  auto output = OutputFile::overwrite(file.path());
  ASSERT_TRUE(output.has_value());
  EXPECT_TRUE(output->close().has_value());
  EXPECT_EQ(read_text(file.path()), "");
}

// Moving hands the cut over with the descriptor: the moved-to file cuts, the moved-from one
// has nothing left to close.
TEST(OutputFileTest, MovedOverwriteStillCuts) {
  const testing::TempPath file("output");
  write_file(file.path(), std::string_view("0123456789"));
  auto opened = OutputFile::overwrite(file.path());
  ASSERT_TRUE(opened.has_value());
  OutputFile moved(std::move(*opened));
  write_all(moved, "new");
  OutputFile assigned(-1);
  assigned = std::move(moved);
  EXPECT_TRUE(assigned.close().has_value());
  EXPECT_EQ(read_text(file.path()), "new");
}

TEST(OutputFileTest, DevicesAreWrittenWithoutACut) {
  auto output = OutputFile::overwrite("/dev/null");
  ASSERT_TRUE(output.has_value());
  write_all(*output, "anything");
  EXPECT_TRUE(output->close().has_value());
}

TEST(OutputFileTest, RefusedOpenIsAnIoError) {
  const testing::TempPath file("output");
  for (const bool overwrite : {false, true}) {
    const auto path = file.path() / "missing-folder" / "file";
    const auto output = overwrite ? OutputFile::overwrite(path) : OutputFile::create(path);
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error().kind(), PackageError::Kind::Io);
  }
}

}  // namespace
}  // namespace qel_package
