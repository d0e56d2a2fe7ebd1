/*
 * Checks that LoweredList compares by contents and rejects temporary vectors. It also checks that
 * make_lowered_command and make_exchange_row copy what they are given into storage of their own,
 * so the result outlives and ignores later changes to the caller's vectors.
 */
#include "qel_compiler/lowered.hpp"

#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

namespace qel_compiler {
namespace {

// A view of a temporary vector would dangle as soon as the statement ends.
using Words = std::vector<std::uint32_t>;
// Only an lvalue vector can be viewed; an rvalue is refused at compile time.
static_assert(!std::is_constructible_v<LoweredList<std::uint32_t>, Words&&>);
static_assert(std::is_constructible_v<LoweredList<std::uint32_t>, const Words&>);

TEST(LoweredList, ComparesByContents) {
  const std::vector<std::uint32_t> a = {1, 2, 3};
  const std::vector<std::uint32_t> b = {1, 2, 3};
  const std::vector<std::uint32_t> c = {1, 2};
  EXPECT_EQ(LoweredList<std::uint32_t>(a), LoweredList<std::uint32_t>(b));
  EXPECT_NE(LoweredList<std::uint32_t>(a), LoweredList<std::uint32_t>(c));
  // A default list equals a zero-length span.
  EXPECT_EQ(LoweredList<std::uint32_t>(), LoweredList<std::uint32_t>(std::span(c).first(0)));
}

TEST(MakeLoweredCommand, TheCopyOutlivesWhatTheCommandViewed) {
  std::shared_ptr<const LoweredComputeCommand> stored;
  LoweredComputeCommand expected;
  {
    std::vector<TensorId> inputs = {TensorId{4}, TensorId{5}};
    std::vector<std::uint32_t> addresses = {0x50000, 0x50400};
    std::vector<std::uint32_t> arguments = {7};
    LoweredComputeCommand command;
    command.op = OpId{3};
    command.phase = 3;
    command.output = TensorId{9};
    command.inputs = inputs;
    command.output_address = 0x60000;
    command.input_addresses = addresses;
    command.arguments = arguments;
    command.specialization.operation = "copy_u64";
    command.metadata = Metadata{{"label", "copy"}};
    // The command's lists view vectors local to this block, so the stored copy must hold its own
    // data, as the differing data pointer shows.
    stored = make_lowered_command(command);
    EXPECT_EQ(*stored, command);
    EXPECT_NE(stored->input_addresses.data(), addresses.data());
    // What the caller's lists held when the command was stored is what the copy keeps.
    addresses[0] = 0xdead;
    EXPECT_EQ(stored->input_addresses[0], 0x50000u);
  }
  // The vectors are rebuilt after the block ends, so these comparisons read only what the stored
  // copy kept.
  const std::vector<TensorId> inputs = {TensorId{4}, TensorId{5}};
  const std::vector<std::uint32_t> addresses = {0x50000, 0x50400};
  const std::vector<std::uint32_t> arguments = {7};
  EXPECT_EQ(stored->inputs, LoweredList<TensorId>(inputs));
  EXPECT_EQ(stored->input_addresses, LoweredList<std::uint32_t>(addresses));
  EXPECT_EQ(stored->arguments, LoweredList<std::uint32_t>(arguments));
  EXPECT_EQ(stored->metadata.find("label"), "copy");
}

TEST(MakeExchangeRow, CopiesTheWordsIntoABlockOfItsOwn) {
  ExchangeRow row;
  {
    std::vector<std::uint32_t> words = {0x41800003, 0x40a00004, 0x43a00000};
    // The row owns its words: changing and then destroying the source vector leaves the copied
    // values.
    row = make_exchange_row(words);
    words[0] = 0;
  }
  const std::vector<std::uint32_t> copy = *row;
  EXPECT_EQ(copy, (std::vector<std::uint32_t>{0x41800003, 0x40a00004, 0x43a00000}));
  // Even an empty input gives a row that can be dereferenced, and it is empty.
  EXPECT_TRUE(make_exchange_row({})->empty());
}

}  // namespace
}  // namespace qel_compiler
