// Checks the MLP's output bytes against the host reference, element by element, in the order
// in which the activation matrix's AmpA8 blocks lie in the host result.
#pragma once

#include <cstdint>
#include <span>

#include "qel_compiler/gemm.hpp"
#include "qel_runtime/blocked_data.hpp"
#include "qel_runtime/error.hpp"

namespace qel_mlp_e2e {

// The larger of 2e-5 and |expected| × 2e-5: absolute near zero, relative beyond 1.
[[nodiscard]] float verification_tolerance(float expected);

// Succeeds when the output placements cover the `batch` × `width` activation matrix exactly,
// each element once, and every element of `actual` (block after block, each block in AmpA8
// order, 4-byte little-endian singles) is finite and within the tolerance of
// expected_value(layers, row, column). Bytes after the matrix (a profile area) are ignored.
// Fails with the first mismatch in that order.
[[nodiscard]] qel_runtime::Result<void> verify_output(
    std::uint16_t batch, std::uint16_t width, std::uint16_t layers,
    std::span<const std::uint8_t> actual, std::span<const qel_compiler::BlockPlacement> placements);

// As verify_output, against `expected` at each (row, column) of the activation matrix instead
// of the program's own reference: for test data whose reference needs the whole product.
[[nodiscard]] qel_runtime::Result<void> verify_output_against(
    std::uint16_t batch, std::uint16_t width, std::span<const std::uint8_t> actual,
    std::span<const qel_compiler::BlockPlacement> placements,
    const qel_runtime::MatrixValue& expected);

}  // namespace qel_mlp_e2e
