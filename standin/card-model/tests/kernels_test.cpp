/*
 * Exercises the card's GEMM, copy and GELU kernels directly on a TileMemory, with no program
 * around them. Operands are written in the layout each kernel reads with store_block, the kernel
 * is called with a plain call record, and the block read back with load_block is compared through
 * bits against a host computation, so any rounding difference fails. Every refusal table goes
 * through expect_refusals, which gives each bad call its own empty memory and checks both the
 * fault code and that nothing was written. The three fixed bases are 0x20000 bytes apart and are
 * shared by all tests.
 */
#include "qel_standin/card/kernels.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "block_fixture.hpp"
#include "reference.hpp"

namespace {

using namespace qel_standin::card;
using card_test::bits;
using card_test::load_block;
using card_test::Matrix;
using card_test::pattern;
using card_test::store_block;
using qel_runtime::BlockLayout;
using qel_standin::TileMemory;

constexpr std::uint32_t kAcc = 0x80000;
constexpr std::uint32_t kLeft = 0xa0000;
constexpr std::uint32_t kRight = 0xc0000;

// The loop the card must reproduce bit for bit: k ascending, product then sum.
void host_gemm(Matrix& acc, const Matrix& left, const Matrix& right) {
  for (std::uint32_t r = 0; r < acc.rows; ++r) {
    for (std::uint32_t c = 0; c < acc.columns; ++c) {
      // The sum starts from the accumulator's current value, so a zeroed matrix models an
      // initialising call and a second call on the same matrix models accumulation.
      float sum = acc.at(r, c);
      for (std::uint32_t k = 0; k < left.columns; ++k) {
        const float product = left.at(r, k) * right.at(k, c);
        sum = sum + product;
      }
      acc.at(r, c) = sum;
    }
  }
}

// Each case calls the kernel on an empty memory; it must refuse with the case's code and write
// nothing.
template <class Case, std::size_t N, class Kernel>
void expect_refusals(const Case (&cases)[N], Kernel kernel) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh memory per case, so resident_pages counts only what this one call touched.
    TileMemory memory;
    const auto done = kernel(memory, c.call);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), c.code);
    EXPECT_EQ(memory.resident_pages(), 0u) << "a refused call wrote something";
  }
}

TEST(GemmKernel, InitialiseThenAccumulateMatchesTheHostLoopBitForBit) {
  const struct {
    std::uint32_t rows;
    std::uint32_t inner;
  } cases[] = {{1, 8}, {3, 16}, {13, 64}, {64, 64}, {70, 24}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows, inner " << c.inner);
    TileMemory memory;
    const Matrix left0 = pattern(c.rows, c.inner, 1);
    const Matrix left1 = pattern(c.rows, c.inner, 2);
    const Matrix right = pattern(c.inner, kGemmColumns, 3);
    store_block(memory, kRight, BlockLayout::AmpB8x16, right);
    // Garbage in the accumulator: an initialising call must not read it.
    store_block(memory, kAcc, BlockLayout::AmpC16, pattern(c.rows, kGemmColumns, 4));

    // Zero-filled, so the first host_gemm reproduces the initialising call exactly.
    Matrix expected{c.rows, kGemmColumns, std::vector<float>(std::size_t{c.rows} * kGemmColumns)};
    store_block(memory, kLeft, BlockLayout::AmpA8, left0);
    // The last field true means initialise: the accumulator's stored pattern must be ignored.
    ASSERT_TRUE(gemm_f32(memory, {kAcc, kLeft, kRight, c.rows, c.inner, true}));
    host_gemm(expected, left0, right);
    EXPECT_EQ(bits(load_block(memory, kAcc, BlockLayout::AmpC16, c.rows, kGemmColumns)),
              bits(expected));

    // Only the left operand changes; with false, the kernel adds left1·right onto the block the
    // first call left, and expected carries that same first sum forward.
    store_block(memory, kLeft, BlockLayout::AmpA8, left1);
    ASSERT_TRUE(gemm_f32(memory, {kAcc, kLeft, kRight, c.rows, c.inner, false}));
    host_gemm(expected, left1, right);
    EXPECT_EQ(bits(load_block(memory, kAcc, BlockLayout::AmpC16, c.rows, kGemmColumns)),
              bits(expected));
  }
}

TEST(GemmKernel, RefusesBadShapesAndRangesWithTheirCodes) {
  // Each case breaks one rule: rows of 0 and of 0x10000 are both refused, inner must be a nonzero
  // multiple of 8 (12 fails), the accumulator must be aligned (kAcc + 2 fails), and each block
  // must lie inside tile memory: a 64-deep right block at 0xe7000 runs past its end and 0x4b000
  // lies below its start.
  const struct {
    const char* name;
    GemmCall call;
    FaultCode code;
  } cases[] = {
      {"no rows", {kAcc, kLeft, kRight, 0, 64, true}, FaultCode::InvalidOperand},
      {"rows beyond 16 bits", {kAcc, kLeft, kRight, 0x10000, 8, true}, FaultCode::InvalidOperand},
      {"inner not a multiple of 8", {kAcc, kLeft, kRight, 4, 12, true}, FaultCode::InvalidOperand},
      {"no inner", {kAcc, kLeft, kRight, 4, 0, true}, FaultCode::InvalidOperand},
      {"unaligned accumulator",
       {kAcc + 2, kLeft, kRight, 4, 8, true},
       FaultCode::InvalidMemoryAddress},
      {"right block past memory",
       {kAcc, kLeft, 0xe7000, 4, 64, true},
       FaultCode::InvalidMemoryAddress},
      {"left block below memory",
       {kAcc, 0x4b000, kRight, 4, 8, false},
       FaultCode::InvalidMemoryAddress},
  };
  // The generic lambda adapts gemm_f32 to the kernel(memory, call) form expect_refusals calls.
  expect_refusals(cases, [](TileMemory& m, const auto& call) { return gemm_f32(m, call); });
}

TEST(CopyKernel, TwoRowChunksOfAPanelMajorBlockRebuildItExactly) {
  // The compiler cuts the 13-row accumulator into chunks of 7 and 6 rows' worth of bytes.
  TileMemory memory;
  const Matrix block = pattern(13, kGemmColumns, 5);
  store_block(memory, kAcc, BlockLayout::AmpC16, block);
  // Counts are in 8-byte units: 7 rows × kGemmColumns floats × 4 bytes / 8, and 6 rows likewise
  // for the second chunk, so together they cover all 13 rows.
  const std::uint32_t first = 7 * kGemmColumns * 4 / 8;
  const std::uint32_t second = 6 * kGemmColumns * 4 / 8;
  // The last two fields split the count as 6 × quotient + remainder; the refusal test below shows
  // the kernel checks that split.
  ASSERT_TRUE(copy_u64(memory, {kLeft, kAcc, first, first / 6, first % 6}));
  ASSERT_TRUE(
      copy_u64(memory, {kLeft + 8 * first, kAcc + 8 * first, second, second / 6, second % 6}));
  // Reading the whole block back in its panel-major layout shows the copy moves bytes without
  // regard to layout, even when a chunk boundary falls inside a panel.
  EXPECT_EQ(bits(load_block(memory, kLeft, BlockLayout::AmpC16, 13, kGemmColumns)), bits(block));
}

TEST(CopyKernel, OverlappingRangesCopyAsMemmove) {
  TileMemory memory;
  for (std::uint32_t i = 0; i < 8; ++i) ASSERT_TRUE(memory.write32(kLeft + 4 * i, i + 1));
  // Three units (24 bytes, words 1..6) are copied two words higher. A memmove gives
  // {1,2,1,2,3,4,5,6}; a naive forward copy would smear the first two words into
  // {1,2,1,2,1,2,1,2}.
  ASSERT_TRUE(copy_u64(memory, {kLeft + 8, kLeft, 3, 0, 3}));
  std::vector<std::uint32_t> words;
  for (std::uint32_t i = 0; i < 8; ++i) words.push_back(memory.read32(kLeft + 4 * i).value_or(0));
  EXPECT_EQ(words, (std::vector<std::uint32_t>{1, 2, 1, 2, 3, 4, 5, 6}));
}

TEST(CopyKernel, RefusesASplitThatDoesNotAddUpAndUnsoundRanges) {
  const struct {
    const char* name;
    CopyCall call;
    FaultCode code;
  } cases[] = {
      {"split short by one", {kLeft, kAcc, 13, 2, 0}, FaultCode::InvalidOperand},
      {"remainder too large", {kLeft, kAcc, 13, 1, 6}, FaultCode::InvalidOperand},
      {"source not 8-aligned", {kLeft, kAcc + 4, 6, 1, 0}, FaultCode::InvalidMemoryAddress},
      {"destination past memory", {0xe7ff8, kAcc, 2, 0, 2}, FaultCode::InvalidMemoryAddress},
  };
  expect_refusals(cases, [](TileMemory& m, const auto& call) { return copy_u64(m, call); });
}

TEST(GeluKernel, RelaysAnAccumulatorBlockAsActivationsWithTheReferenceArithmetic) {
  for (const std::uint32_t rows : {1u, 6u, 13u}) {
    SCOPED_TRACE(testing::Message() << rows << " rows");
    TileMemory memory;
    Matrix input = pattern(rows, 64, 6);
    for (float& v : input.values) v *= 6.0f;  // reach the flat tails as well as the middle
    store_block(memory, kAcc, BlockLayout::AmpC16, input);
    // The call reads the accumulator layout (AmpC16) at kAcc and writes the activation layout
    // (AmpA8) at kLeft; rows are again split as 6 × quotient + remainder.
    ASSERT_TRUE(gelu_c16_to_a8(memory, {kLeft, kAcc, rows, rows / 6, rows % 6, 64}));
    Matrix expected = input;
    // The expectation applies the reference gelu element by element, so the kernel must match its
    // arithmetic exactly.
    for (float& v : expected.values) v = qel_mlp_e2e::gelu(v);
    EXPECT_EQ(bits(load_block(memory, kLeft, BlockLayout::AmpA8, rows, 64)), bits(expected));
  }
}

TEST(GeluKernel, InPlaceReadsTheWholeBlockBeforeWriting) {
  TileMemory memory;
  const Matrix input = pattern(5, 64, 7);
  store_block(memory, kAcc, BlockLayout::AmpC16, input);
  // Source and destination coincide while the layouts differ, so a write made before every input
  // was read would overwrite inputs still needed; matching gelu of the original input shows that
  // did not happen.
  ASSERT_TRUE(gelu_c16_to_a8(memory, {kAcc, kAcc, 5, 0, 5, 64}));
  Matrix expected = input;
  for (float& v : expected.values) v = qel_mlp_e2e::gelu(v);
  EXPECT_EQ(bits(load_block(memory, kAcc, BlockLayout::AmpA8, 5, 64)), bits(expected));
}

TEST(GeluKernel, RefusesBadOperands) {
  const struct {
    const char* name;
    GeluCall call;
    FaultCode code;
  } cases[] = {
      {"row split does not add up", {kLeft, kAcc, 13, 2, 0, 64}, FaultCode::InvalidOperand},
      {"columns not a whole panel", {kLeft, kAcc, 6, 1, 0, 40}, FaultCode::InvalidOperand},
      {"source past memory", {kLeft, 0xe7f00, 6, 1, 0, 64}, FaultCode::InvalidMemoryAddress},
      {"unaligned destination", {kLeft + 1, kAcc, 6, 1, 0, 64}, FaultCode::InvalidMemoryAddress},
  };
  expect_refusals(cases, [](TileMemory& m, const auto& call) { return gelu_c16_to_a8(m, call); });
}

}  // namespace
