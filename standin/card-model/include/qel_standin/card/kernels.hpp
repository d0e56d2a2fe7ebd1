// The card's native kernels: blocked f32 GEMM, the 64-bit copy and GELU with its relayout.
// Each reads its operands from tile memory, computes on row-major copies and writes its
// result back in the block layout the card's kernels use; a refusal is the tile fault code.
#pragma once

#include <cstdint>
#include <expected>

#include "qel_standin/card/fault.hpp"
#include "qel_standin/tile_memory.hpp"

namespace qel_standin::card {

inline constexpr std::uint32_t kGemmColumns = 64;

// C = (initialise ? 0 : C) + L·W over blocks: L rows × inner in A8, W inner × 64 in B8x16,
// C rows × 64 in C16. Every sum runs over k in ascending order, one rounding for the product
// and one for the sum.
struct GemmCall {
  std::uint32_t accumulator = 0;
  std::uint32_t left = 0;
  std::uint32_t right = 0;
  std::uint32_t rows = 0;   // 1..0xffff
  std::uint32_t inner = 0;  // a positive multiple of 8, at most 0xffff
  bool initialise = false;
};
[[nodiscard]] std::expected<void, FaultCode> gemm_f32(TileMemory& memory, const GemmCall& call);

// Copies units × 8 bytes from source to destination (the ranges may overlap). The call also
// passes the units split over six workers, which must add up.
struct CopyCall {
  std::uint32_t destination = 0;
  std::uint32_t source = 0;
  std::uint32_t units = 0;
  std::uint32_t per_worker = 0;  // units / 6
  std::uint32_t remainder = 0;   // units % 6
};
[[nodiscard]] std::expected<void, FaultCode> copy_u64(TileMemory& memory, const CopyCall& call);

// GELU of every element of a rows × columns C16 block, written as an A8 block.
struct GeluCall {
  std::uint32_t destination = 0;
  std::uint32_t source = 0;
  std::uint32_t rows = 0;
  std::uint32_t per_worker = 0;  // rows / 6
  std::uint32_t remainder = 0;   // rows % 6
  std::uint32_t columns = 0;     // a positive multiple of 16
};
[[nodiscard]] std::expected<void, FaultCode> gelu_c16_to_a8(TileMemory& memory,
                                                            const GeluCall& call);

// The activation on one value, in the operation order the host's reference uses.
[[nodiscard]] float gelu(float x);

}  // namespace qel_standin::card
