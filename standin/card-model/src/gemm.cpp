// The blocked f32 GEMM kernel. Each block is converted once per call into row-major scratch
// (weights and accumulator with their columns in stored order, see block_layout.hpp); the
// products then run row by row with the 64 columns of a row as the vector, so every column
// keeps the exact k order of the reference loop while the compiler vectorises over c.
#include "qel_standin/card/kernels.hpp"

#include <vector>

#include "block_io.hpp"
#include "qel_standin/card/block_layout.hpp"

namespace qel_standin::card {
namespace {

struct Scratch {
  std::vector<float> left_block, left;    // rows × inner
  std::vector<float> right_block, right;  // inner × 64, columns in stored order
  std::vector<float> acc_block, acc;      // rows × 64, columns in stored order
};

// One row of C: acc[c] = acc[c] + l[k] · w[k][c] for k ascending. Two roundings per step; the
// build forbids contraction into a fused multiply-add, and IEEE products and sums are the same
// at every vector width, so each clone gives identical bits. It touches only the scratch rows
// sized for the call just before, never tile memory, whose reads and writes stay checked: the
// sanitizers leave it alone, which makes the default network's run three times faster under
// them.
__attribute__((target_clones("avx512f", "avx2", "default"),
               no_sanitize("address", "undefined"))) void
multiply_rows(const float* __restrict left, const float* __restrict right, float* __restrict acc,
              std::uint32_t rows, std::uint32_t inner) {
  for (std::uint32_t r = 0; r < rows; ++r) {
    float row[kGemmColumns];
    float* out = acc + std::size_t{r} * kGemmColumns;
    for (std::uint32_t c = 0; c < kGemmColumns; ++c) row[c] = out[c];
    const float* l = left + std::size_t{r} * inner;
    for (std::uint32_t k = 0; k < inner; ++k) {
      const float lk = l[k];
      const float* w = right + std::size_t{k} * kGemmColumns;
      for (std::uint32_t c = 0; c < kGemmColumns; ++c) row[c] = row[c] + lk * w[c];
    }
    for (std::uint32_t c = 0; c < kGemmColumns; ++c) out[c] = row[c];
  }
}

}  // namespace

std::expected<void, FaultCode> gemm_f32(TileMemory& memory, const GemmCall& call) {
  if (call.rows == 0 || call.rows > 0xffff || call.inner == 0 || call.inner % 8 != 0 ||
      call.inner > 0xffff) {
    return std::unexpected(FaultCode::InvalidOperand);
  }
  const std::size_t left_count = std::size_t{call.rows} * call.inner;
  const std::size_t right_count = std::size_t{call.inner} * kGemmColumns;
  const std::size_t acc_count = std::size_t{call.rows} * kGemmColumns;

  thread_local Scratch s;
  s.left_block.resize(left_count);
  s.left.resize(left_count);
  s.right_block.resize(right_count);
  s.right.resize(right_count);
  s.acc_block.resize(acc_count);
  s.acc.resize(acc_count);

  if (!read_floats(memory, call.left, s.left_block) ||
      !read_floats(memory, call.right, s.right_block) ||
      !range_ok(memory, call.accumulator, acc_count * 4, 4)) {
    return std::unexpected(FaultCode::InvalidMemoryAddress);
  }
  if (call.initialise) {
    std::fill(s.acc.begin(), s.acc.end(), 0.0f);
  } else {
    if (!read_floats(memory, call.accumulator, s.acc_block)) {
      return std::unexpected(FaultCode::InvalidMemoryAddress);
    }
    accumulator_to_stored_rows(call.rows, s.acc_block, s.acc);
  }
  block_to_row_major(BlockLayout::A8, call.rows, call.inner, s.left_block, s.left);
  weights_to_stored_rows(call.inner, s.right_block, s.right);

  multiply_rows(s.left.data(), s.right.data(), s.acc.data(), call.rows, call.inner);

  stored_rows_to_accumulator(call.rows, s.acc, s.acc_block);
  if (!write_floats(memory, call.accumulator, s.acc_block)) {
    return std::unexpected(FaultCode::InvalidMemoryAddress);
  }
  return {};
}

}  // namespace qel_standin::card
