// GELU with its relayout: reads a C16 accumulator block, writes the activation as an A8 block.
// The arithmetic is the host reference's, operation for operation; the build forbids fused
// multiply-adds, so the card's bits equal the reference's.
#include "qel_standin/card/kernels.hpp"

#include <bit>
#include <cmath>
#include <vector>

#include "block_io.hpp"
#include "qel_standin/card/block_layout.hpp"

namespace qel_standin::card {

float gelu(float x) {
  constexpr float kCubic = std::bit_cast<float>(0x3D372713u);  // 0.044715
  constexpr float kOuter = std::bit_cast<float>(0x3F4C422Au);  // sqrt(2 / pi)
  const float u = ((kCubic * x) * x) * x;
  const float v = x + u;
  const float w = kOuter * v;
  const float t = tanhf(w);
  return (0.5f * x) * (1.0f + t);
}

std::expected<void, FaultCode> gelu_c16_to_a8(TileMemory& memory, const GeluCall& call) {
  if (std::uint64_t{call.per_worker} * 6 + call.remainder != call.rows || call.rows > 0xffff ||
      call.columns == 0 || call.columns % 16 != 0 || call.columns > 0xffff) {
    return std::unexpected(FaultCode::InvalidOperand);
  }
  const std::size_t count = std::size_t{call.rows} * call.columns;
  thread_local std::vector<float> block, values;
  block.resize(count);
  values.resize(count);
  // Everything is read before anything is written: source and destination may overlap.
  if (!read_floats(memory, call.source, block) ||
      !range_ok(memory, call.destination, count * 4, 4)) {
    return std::unexpected(FaultCode::InvalidMemoryAddress);
  }
  block_to_row_major(BlockLayout::C16, call.rows, call.columns, block, values);
  for (float& v : values) v = gelu(v);
  row_major_to_block(BlockLayout::A8, call.rows, call.columns, values, block);
  if (!write_floats(memory, call.destination, block)) {
    return std::unexpected(FaultCode::InvalidMemoryAddress);
  }
  return {};
}

}  // namespace qel_standin::card
