/*
 * These tests cover the host-binding helpers. binding_size is the furthest end, file_offset plus
 * size, over a binding's slices, and fails when that sum overflows u64. HostDirection's two values
 * and their text names are also checked.
 */
#include "qel_runtime/executable_graph.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace {

using qel_package::Binding;
using qel_package::RegionSlice;
using qel_runtime::binding_size;
using qel_runtime::HostDirection;

// Only the slices vary between cases; every other field is fixed.
Binding binding_of(std::vector<RegionSlice> slices) {
  return Binding{.name = "x", .dtype = "f32", .shape = {1}, .slices = std::move(slices)};
}

RegionSlice slice_at(std::uint64_t file_offset, std::uint64_t size) {
  return RegionSlice{.tile = 0, .tile_address = 0x50000, .file_offset = file_offset, .size = size};
}

TEST(BindingSize, EndOfFurthestSlice) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::vector<RegionSlice> slices;
    std::optional<std::uint64_t> size;  // absent: overflow
  };
  // Gaps count toward the size: slices ending at 8 and 72 give 72, whatever their order. kMax-8
  // plus 8 lands exactly on kMax. kMax-7 plus 8 overflows by one, even though an earlier slice was
  // valid.
  const Case cases[] = {
      {"no slices", {}, 0},
      {"gap counted", {slice_at(0, 8), slice_at(64, 8)}, 72},
      {"furthest slice first", {slice_at(64, 8), slice_at(0, 8)}, 72},
      {"end exactly at the top", {slice_at(kMax - 8, 8)}, kMax},
      {"overflow after a valid slice", {slice_at(0, 8), slice_at(kMax - 7, 8)}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto size = binding_size(binding_of(c.slices));
    if (c.size) {
      ASSERT_TRUE(size.has_value()) << size.error().message();
      EXPECT_EQ(*size, *c.size);
    } else {
      ASSERT_FALSE(size.has_value());
      EXPECT_EQ(size.error().message(), "host binding size overflow");
    }
  }
}

TEST(HostDirection, ValuesAndText) {
  // The numeric values 0 and 1 are fixed, not just the names.
  EXPECT_EQ(static_cast<int>(HostDirection::ToTile), 0);
  EXPECT_EQ(static_cast<int>(HostDirection::ToHost), 1);
  EXPECT_EQ(to_string(HostDirection::ToTile), "ToTile");
  EXPECT_EQ(to_string(HostDirection::ToHost), "ToHost");
}

}  // namespace
