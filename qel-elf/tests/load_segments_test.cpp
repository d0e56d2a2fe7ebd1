// Load segments of executable files: where they load, what they carry, and the file bytes that
// must lie inside the file.
#include "qel_elf/load_segments.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "qel_standin/sdk_files.hpp"

namespace qel_elf {
namespace {

TEST(LoadSegments, ReadsTheProgramHeadersAndTheirBytes) {
  const auto file = qel_standin::bootloader_elf("svc 1\nsvc 2").value();
  const auto segments = load_segments(file);
  ASSERT_TRUE(segments.has_value()) << segments.error().message();
  ASSERT_EQ(segments->size(), 1u);
  const LoadSegment& segment = segments->front();
  EXPECT_EQ(segment.address, 0x4c000u);
  EXPECT_EQ(segment.memory_size, 8u);
  EXPECT_EQ(segment.file_size, 8u);
  EXPECT_EQ(segment_contents(file, segment).value(),
            (std::vector<std::uint8_t>{1, 0, 0, 0xf0, 2, 0, 0, 0xf0}));

  // A truncated file, or a header that points past its end.
  LoadSegment past_end = segment;
  past_end.file_offset = file.size() - 4;
  auto refused = segment_contents(file, past_end);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "object error: segment at 0x4c000 lies outside the file");
  past_end.file_offset = ~std::uint64_t{0};
  EXPECT_FALSE(segment_contents(file, past_end).has_value());

  const std::vector<std::uint8_t> text = {'#', '!', '/', 'b'};
  auto not_elf = load_segments(text);
  ASSERT_FALSE(not_elf.has_value());
  EXPECT_EQ(not_elf.error().kind(), ElfError::Kind::Object);
}

}  // namespace
}  // namespace qel_elf
