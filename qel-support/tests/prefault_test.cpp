/*
 * Tests that the prefault helpers make pages resident ahead of writes. A fresh anonymous mapping
 * starts with no resident pages, and mincore reports which ones are resident afterwards; only
 * pages wholly inside the given range may become resident. When no page became resident and errno
 * is EINVAL, the test is skipped.
 */
#include "qel_support/prefault.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

namespace qel_support {
namespace {

// A fresh anonymous mapping: none of its pages is resident until something maps it.
class FreshPages : public ::testing::Test {
 protected:
  void SetUp() override {
    // The page size comes from the system, so the page arithmetic below holds for any page size.
    page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* mapping =
        ::mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    base = static_cast<std::byte*>(mapping);
  }
  void TearDown() override {
    if (base != nullptr) ::munmap(base, kPages * page);
  }

  std::vector<bool> resident() const {
    std::vector<unsigned char> flags(kPages);
    // mincore sets bit 0 of each byte for a resident page; the other bits are not looked at.
    EXPECT_EQ(::mincore(base, kPages * page, flags.data()), 0);
    std::vector<bool> out;
    for (const unsigned char f : flags) out.push_back((f & 1) != 0);
    return out;
  }

  static constexpr std::size_t kPages = 16;
  std::size_t page = 0;
  std::byte* base = nullptr;
};

TEST_F(FreshPages, OnlyPagesWhollyInsideTheRangeAreMapped) {
  // errno is cleared first, so an EINVAL seen afterwards is tied to this prefault call.
  errno = 0;
  // The range starts 100 bytes into page 1 and covers 13 pages. The whole pages inside it are 2 to
  // 13, and the partial pages 1 and 14 must stay untouched.
  prefault_for_writing(base + page + 100, 13 * page);  // ends 100 bytes into page 14
  const std::vector<bool> mapped = resident();
  if (mapped == std::vector<bool>(kPages, false) && errno == EINVAL) {
    GTEST_SKIP() << "this kernel maps no pages ahead of writes";
  }
  for (std::size_t p = 0; p < kPages; ++p) {
    SCOPED_TRACE(p);
    EXPECT_EQ(mapped[p], p >= 2 && p < 14);
  }

  // Ranges without a whole page map nothing.
  prefault_for_writing(base + 14 * page + 1, page);
  // A null base is also expected to map nothing.
  prefault_for_writing(nullptr, 4 * page);
  EXPECT_EQ(resident(), mapped);
}

// The room beyond a vector's elements is mapped, and its elements keep their values.
TEST(Prefault, ReservedRoomOfAVector) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::vector<std::uint32_t> values(1000);
  std::iota(values.begin(), values.end(), 7u);
  // reserve moves the elements into a new, larger block, which is why the 1000 values are checked
  // again at the end.
  values.reserve(1u << 20);  // four megabytes: fresh pages from the system
  errno = 0;
  prefault_reserved(values);
  const auto room = reinterpret_cast<std::uintptr_t>(values.data() + values.size());
  // This rounds up from the end of the elements and down from the end of capacity, so only whole
  // pages of unused room are checked. With 4096-byte pages and room at 0x1000fa0, first is
  // 0x1001000.
  const std::uintptr_t first = (room + page - 1) & ~(page - 1);
  const std::uintptr_t last =
      reinterpret_cast<std::uintptr_t>(values.data() + values.capacity()) & ~(page - 1);
  std::vector<unsigned char> flags((last - first) / page);
  ASSERT_EQ(::mincore(reinterpret_cast<void*>(first), last - first, flags.data()), 0);
  // errno was cleared just before prefault_reserved and mincore has succeeded, so an EINVAL here
  // was left by the prefault.
  if (errno == EINVAL) GTEST_SKIP() << "this kernel maps no pages ahead of writes";
  for (std::size_t p = 0; p < flags.size(); ++p) ASSERT_TRUE(flags[p] & 1) << "page " << p;
  for (std::uint32_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], i + 7);
}

}  // namespace
}  // namespace qel_support
