// The program's test data and its host reference: a small periodic input pattern and weights
// that are a scaled identity per layer, so that each output element depends only on the input
// element at its own position and the reference needs no matrix product.
//
// Every value is single precision, evaluated in exactly the order written in reference.cpp
// (the build keeps float contraction off), so that the card's results can be held to a
// tolerance of a few units in the last place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel_mlp_e2e {

// The input repeats every 17 steps of 3 × row + column.
inline constexpr std::uint16_t kInputPeriod = 17;

// Where (row, column) lies in the input's period: (3 × row + column, in 16 bits) mod 17.
[[nodiscard]] std::uint16_t input_phase(std::uint16_t row, std::uint16_t column);

// The phase less 8, over 16: -0.5 to 0.5 in steps of 1/16, rising along a row and wrapping
// after 17 columns.
[[nodiscard]] float input_value(std::uint16_t row, std::uint16_t column);

// The diagonal of layer `layer`'s weights: 0.75 + layer / 32.
[[nodiscard]] float layer_scale(std::size_t layer);

// layer_scale(layer) on the diagonal, 0 elsewhere.
[[nodiscard]] float weight_value(std::size_t layer, std::uint16_t row, std::uint16_t column);

// The tanh form of GELU.
[[nodiscard]] float gelu(float value);

// The input at (row, column) through `layers` layers of scale-then-GELU.
[[nodiscard]] float expected_value(std::uint16_t layers, std::uint16_t row, std::uint16_t column);

}  // namespace qel_mlp_e2e
