// The sizes of a run's host input: the prefix a call reads, the bytes of a set of bindings.
#include "host_run_input.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "qel_package/application.hpp"

namespace qel_runtime {
namespace {

// Only file_offset and size vary in the cases below; the page fields stay zero, so a slice ends at
// file_offset + size in the host input.
qel_package::HostSlice input_slice(std::uint64_t file_offset, std::uint64_t size) {
  return {.page = 0, .page_offset = 0, .file_offset = file_offset, .size = size};
}

// The prefix runs to the largest slice end, whatever the order: slices (4,2) and (0,4) end at 6
// and 4, so the prefix is 6 bytes; a slice (2,6) ends at 8, which fits 8 bytes of input but not 7.
TEST(CallInput, PrefixUpToTheFurthestSliceEnd) {
  const std::vector<std::uint8_t> input = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    const char* name;
    std::vector<qel_package::HostSlice> slices;
    std::size_t input_size;
    std::optional<std::size_t> prefix;  // absent: the shorter-input error
    std::string error;
  };
  const Case cases[] = {
      {"no input slices", {}, 8, 0, ""},
      {"slices out of order", {input_slice(4, 2), input_slice(0, 4)}, 8, 6, ""},
      {"exactly the input", {input_slice(2, 6)}, 8, 8, ""},
      {"one byte short",
       {input_slice(2, 6)},
       7,
       {},
       "host input is shorter than generated call range"},
      {"end past 64 bits",
       {input_slice(std::numeric_limits<std::uint64_t>::max(), 1)},
       8,
       {},
       "host call input slice end overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qel_package::HostCall call;
    call.inputs = c.slices;
    // first() trims the same eight bytes to each case's size, so a returned prefix can be compared
    // by address with the start of input.
    const auto prefix = call_input(call, std::span(input).first(c.input_size));
    if (!c.prefix) {
      ASSERT_FALSE(prefix.has_value());
      EXPECT_EQ(prefix.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(prefix.has_value()) << prefix.error().message();
    EXPECT_EQ(prefix->data(), input.data());
    EXPECT_EQ(prefix->size(), *c.prefix);
  }
}

// A binding of one slice whose end in the host input is file_offset + size; its tile and tile
// address never change between cases.
qel_package::Binding binding_ending_at(std::uint64_t file_offset, std::uint64_t size) {
  qel_package::Binding binding;
  binding.name = "b";
  binding.slices.push_back(
      {.tile = 0, .tile_address = 0x60000, .file_offset = file_offset, .size = size});
  return binding;
}

// Each binding adds its end, not its length: (16,8) and (0,4) give 24 + 4 = 28, with the 16-byte
// gap counted. kMax - 1 plus 1 still fits exactly; kMax plus 1 overflows the sum, while an offset
// of kMax plus a size of 1 overflows one binding's own end, with its own message.
TEST(BindingsSize, SumsEachBindingsBuffer) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::vector<qel_package::Binding> bindings;
    std::optional<std::uint64_t> size;
    std::string error;
  };
  const Case cases[] = {
      {"none", {}, 0, ""},
      {"gaps count", {binding_ending_at(16, 8), binding_ending_at(0, 4)}, 28, ""},
      {"sum at the limit", {binding_ending_at(0, kMax - 1), binding_ending_at(0, 1)}, kMax, ""},
      {"sum past the limit",
       {binding_ending_at(0, kMax), binding_ending_at(0, 1)},
       {},
       "binding set size overflow"},
      {"one binding past the limit",
       {binding_ending_at(kMax, 1)},
       {},
       "host binding size overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto size = bindings_size(c.bindings);
    if (!c.size) {
      ASSERT_FALSE(size.has_value());
      EXPECT_EQ(size.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(size.has_value()) << size.error().message();
    EXPECT_EQ(*size, *c.size);
  }
}

}  // namespace
}  // namespace qel_runtime
