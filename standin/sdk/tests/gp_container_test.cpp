/*
 * Writes a container with write_gp and reads it back with read_gp, which must give equal contents.
 * It then hands read_gp empty, wrong-magic, truncated and extended copies, and checks the exact
 * refusal reason for each.
 */
#include "qel_standin/gp_container.hpp"

#include <gtest/gtest.h>

namespace qel_standin {
namespace {

TEST(GpContainer, RoundTripsAndRefusesAnythingElse) {
  const GpContents contents{.metadata = R"({"target":"qel21"})", .object = {0x7f, 'E', 'L', 'F'}};
  const auto bytes = write_gp(contents);
  EXPECT_EQ(read_gp(bytes), contents);

  auto cut = [&](std::size_t size) {
    return std::vector<std::uint8_t>(bytes.begin(),
                                     bytes.begin() + static_cast<std::ptrdiff_t>(size));
  };
  auto extended = bytes;
  extended.push_back(0);
  auto bad_magic = bytes;
  bad_magic[0] = 'X';
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string reason;
  };
  // The cut sizes follow the layout: 8 magic bytes, a 4-byte metadata length, the 18-byte
  // metadata, a 4-byte object length, then the object. So cut(10) ends inside the first length
  // field and cut(14) two bytes into the metadata.
  const std::vector<Case> cases = {
      {"empty", {}, "not a .gp container"},
      {"bad magic", bad_magic, "not a .gp container"},
      {"no metadata length", cut(10), "truncated metadata length"},
      {"short metadata", cut(14), "truncated metadata"},
      {"no object length", cut(8 + 4 + contents.metadata.size()), "truncated object length"},
      {"short object", cut(bytes.size() - 1), "truncated object"},
      {"trailing byte", extended, "trailing bytes after the object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_gp(c.bytes);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.reason);
  }
}

}  // namespace
}  // namespace qel_standin
