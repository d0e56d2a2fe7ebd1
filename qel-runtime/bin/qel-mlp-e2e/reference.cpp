// Test data and the host reference of the end-to-end MLP, operation by operation in single
// precision.
#include "reference.hpp"

#include <bit>
#include <cmath>

namespace qel_mlp_e2e {

namespace {

constexpr float kInputDivisor = 16.0f;
constexpr float kScaleBase = 0.75f;
constexpr float kScaleStepDivisor = 32.0f;
constexpr float kGeluFactor = 0.5f;
constexpr float kGeluOffset = 1.0f;
constexpr float kGeluCubic = 0.044715f;
// The single nearest to sqrt(2 / pi).
constexpr float kGeluOuter = 0.7978846f;

// The reference is bit-exact only with these exact singles.
static_assert(std::bit_cast<std::uint32_t>(kGeluCubic) == 0x3D372713);
static_assert(std::bit_cast<std::uint32_t>(kGeluOuter) == 0x3F4C422A);

}  // namespace

std::uint16_t input_phase(std::uint16_t row, std::uint16_t column) {
  const auto t = static_cast<std::uint16_t>(3 * row + column);
  return t % kInputPeriod;
}

float input_value(std::uint16_t row, std::uint16_t column) {
  const int q = input_phase(row, column);
  return static_cast<float>(q - 8) / kInputDivisor;
}

float layer_scale(std::size_t layer) {
  return kScaleBase + static_cast<float>(layer) / kScaleStepDivisor;
}

float weight_value(std::size_t layer, std::uint16_t row, std::uint16_t column) {
  return row == column ? layer_scale(layer) : 0.0f;
}

float gelu(float value) {
  const float u = ((kGeluCubic * value) * value) * value;
  const float v = value + u;
  const float w = kGeluOuter * v;
  const float t = ::tanhf(w);
  return (kGeluFactor * value) * (kGeluOffset + t);
}

float expected_value(std::uint16_t layers, std::uint16_t row, std::uint16_t column) {
  float x = input_value(row, column);
  for (std::size_t layer = 0; layer < layers; ++layer) x = gelu(x * layer_scale(layer));
  return x;
}

}  // namespace qel_mlp_e2e
