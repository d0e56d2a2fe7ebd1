/*
 * Drives find_free_region through a table where each row pairs the allocations already placed with
 * one request, and gives either the address expected back or the failure text expected after the
 * fixed prefix. A request carries a size, a half-open lifetime and a MemoryConstraint made of
 * window base, limit, alignment and Low or High placement. The single test walks the rows in
 * order, picks the tile, calls the function and checks either the returned address or the error
 * kind and full message.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel_compiler/memory.hpp"

namespace qel_compiler {
namespace {

// Every helper allocation belongs to tensor 1 and is a Home unless told otherwise, so rows differ
// only in tile, address range, lifetime and kind.
Allocation at(std::uint16_t tile, std::uint32_t address, std::uint32_t size, std::uint64_t from,
              std::uint64_t until, AllocationKind kind = AllocationKind::Home{}) {
  return Allocation{TensorId{1}, tile, address, size, from, until, kind};
}

constexpr auto kLowPlace = MemoryPlacement::Low;
constexpr auto kHighPlace = MemoryPlacement::High;
// Both constraints cover 0x60000..0xE8000 with 8-byte alignment and differ only in placement: for
// a 0x100-byte request on an empty tile, Low returns 0x60000 and High returns 0xE8000 - 0x100 =
// 0xE7F00.
constexpr MemoryConstraint kLow{0x60000, 0xE8000, 8, kLowPlace};
constexpr MemoryConstraint kHigh{0x60000, 0xE8000, 8, kHighPlace};
constexpr const char* kInvalid = "invalid allocation constraint";

struct Request {
  std::uint32_t size;
  std::uint64_t live_from;
  // Exclusive end: an allocation live until 3 does not block a request live from 3, and a request
  // whose two bounds are equal is rejected.
  std::uint64_t live_until;
  // Low rounds a gap's start up: behind 0x60000..0x60010 a 32-aligned request starts at 0x60020,
  // leaving 0xE0 bytes before 0x60100, so a 0xE1 request moves on to the gap at 0x60200.
  MemoryConstraint constraint;
};

struct Case {
  const char* name;
  std::vector<Allocation> allocations;
  Request request;
  std::uint32_t address;  // expected on success
  const char* error;      // expected text after "SRAM allocation failed: ", or nullptr
};

// clang-format off
const Case kCases[] = {
    {"size 0", {}, {0, 0, 1, kLow}, 0, kInvalid},
    {"empty lifetime", {}, {16, 4, 4, kLow}, 0, kInvalid},
    {"reversed lifetime", {}, {16, 5, 4, kLow}, 0, kInvalid},
    {"alignment 0", {}, {16, 0, 1, {0x60000, 0xE8000, 0, kLowPlace}}, 0, kInvalid},
    {"alignment 12", {}, {16, 0, 1, {0x60000, 0xE8000, 12, kHighPlace}}, 0, kInvalid},
    {"base = limit", {}, {16, 0, 1, {0x60000, 0x60000, 8, kLowPlace}}, 0, kInvalid},
    {"larger than window", {}, {0x101, 0, 1, {0x60000, 0x60100, 8, kLowPlace}}, 0, kInvalid},
    {"whole window fits", {}, {0x100, 0, 1, {0x60000, 0x60100, 8, kHighPlace}}, 0x60000, nullptr},
    {"empty tile low", {}, {0x100, 0, kForever, kLow}, 0x60000, nullptr},
    {"empty tile high", {}, {0x100, 0, kForever, kHigh}, 0xE7F00, nullptr},
    {"other tile does not block", {at(1, 0x60000, 0x100, 0, kForever)},
     {0x100, 0, kForever, kLow}, 0x60000, nullptr},
    {"ends where the request starts", {at(0, 0x60000, 0x100, 0, 3)},
     {0x100, 3, kForever, kLow}, 0x60000, nullptr},
    {"starts where the request ends", {at(0, 0x60000, 0x100, 3, 9)},
     {0x100, 0, 3, kLow}, 0x60000, nullptr},
    {"empty lifetime inside blocks", {at(0, 0x60000, 0x100, 5, 5)},
     {0x100, 0, kForever, kLow}, 0x60100, nullptr},
    {"empty lifetime at 0 does not", {at(0, 0x60000, 0x100, 0, 0)},
     {0x100, 0, kForever, kLow}, 0x60000, nullptr},
    {"staging blocks too", {at(0, 0x60000, 0x100, 2, 3, AllocationKind::ExchangeStaging{2})},
     {0x100, 0, kForever, kLow}, 0x60100, nullptr},
    {"touching ranges merge",
     {at(0, 0x60100, 0x100, 0, kForever), at(0, 0x60000, 0x100, 0, kForever)},
     {0x10, 0, kForever, kLow}, 0x60200, nullptr},
    {"clipped below base", {at(0, 0x50000, 0x10100, 0, kForever)},
     {0x10, 0, kForever, kLow}, 0x60100, nullptr},
    {"clipped above limit", {at(0, 0xE7FF0, 0x100, 0, kForever)},
     {0x10, 0, kForever, kHigh}, 0xE7FE0, nullptr},
    {"zero-size allocation is dropped", {at(0, 0x60000, 0, 0, kForever)},
     {0x10, 0, 1, kLow}, 0x60000, nullptr},
    {"low aligns the gap start",
     {at(0, 0x60000, 0x10, 0, kForever), at(0, 0x60100, 0x100, 0, kForever)},
     {0xE0, 0, kForever, {0x60000, 0x60200, 32, kLowPlace}}, 0x60020, nullptr},
    {"low skips a gap that alignment makes too short",
     {at(0, 0x60000, 0x10, 0, kForever), at(0, 0x60100, 0x100, 0, kForever)},
     {0xE1, 0, kForever, {0x60000, 0x60300, 32, kLowPlace}}, 0x60200, nullptr},
    {"high lowers to the alignment", {},
     {0x100, 0, kForever, {0x60000, 0x60108, 16, kHighPlace}}, 0x60000, nullptr},
    {"high takes the topmost gap that fits",
     {at(0, 0x60100, 0x100, 0, kForever), at(0, 0x60280, 0x80, 0, kForever)},
     {0x100, 0, kForever, {0x60000, 0x60300, 16, kHighPlace}}, 0x60000, nullptr},
    {"high checks the aligned candidate against the gap start",
     {at(0, 0x60000, 0x108, 0, kForever)},
     {0x100, 0, kForever, {0x60000, 0x60210, 0x100, kHighPlace}}, 0,
     "no 256-byte region for tile 0 in 0x60000..0x60210: 264 live bytes, 264-byte largest gap"},
    {"high skips a gap that ends below the size", {at(0, 0x80, 0x280, 0, kForever)},
     {0x100, 0, kForever, {0, 0x300, 8, kHighPlace}}, 0,
     "no 256-byte region for tile 0 in 0x0..0x300: 640 live bytes, 128-byte largest gap"},
    {"full window", {at(0, 0x50000, 0xA0000, 0, kForever)}, {16, 0, 1, kLow}, 0,
     "no 16-byte region for tile 0 in 0x60000..0xe8000: 557056 live bytes, 0-byte largest gap"},
    {"statistics count merged live bytes",
     {at(3, 0x60000, 0x80, 0, 9), at(3, 0x60040, 0x80, 1, 2), at(3, 0x60100, 0x80, 0, 9)},
     {0x100, 1, 2, {0x60000, 0x60200, 8, kLowPlace}}, 0,
     "no 256-byte region for tile 3 in 0x60000..0x60200: 320 live bytes, 128-byte largest gap"},
};
// clang-format on

TEST(FindFreeRegion, Cases) {
  // An ASSERT failure ends the whole test, not just the row; SCOPED_TRACE names the row that
  // failed.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Every case asks for tile 0 except the one whose allocations all sit on tile 3.
    const std::uint16_t tile = !c.allocations.empty() && c.allocations[0].tile == 3 ? 3 : 0;
    const Request& r = c.request;
    const auto result =
        find_free_region(c.allocations, tile, r.size, r.live_from, r.live_until, r.constraint);
    if (c.error == nullptr) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      // High rounds its top candidate down: limit 0x60108 minus 0x100 is 0x60008, which aligns to
      // 0x60000. With 0x100 alignment, 0x60210 - 0x100 rounds to 0x60100, which lies below the gap
      // start 0x60108, so that row fails.
      EXPECT_EQ(*result, c.address);
    } else {
      ASSERT_FALSE(result.has_value()) << *result;
      EXPECT_EQ(result.error().kind(), CompileError::Kind::Memory);
      // Live bytes are counted after merging and clipping. On tile 3 the blocks live during [1, 2)
      // merge into 0x60000..0x600C0 and 0x60100..0x60180, giving 192 + 128 = 320 bytes with gaps
      // of 64 and 128. In the full-window row, 0x50000..0xF0000 clips to 557056 bytes.
      EXPECT_EQ(result.error().message(), std::string("SRAM allocation failed: ") + c.error);
    }
  }
}

}  // namespace
}  // namespace qel_compiler
