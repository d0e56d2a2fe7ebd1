// Element types of the blocked GEMM, with the per-type facts the planners read: element
// widths, scales, the inner micro dimension and each GEMM step's kernel operation name.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace qel_compiler {

struct GemmDataType {
  struct F16 {
    friend bool operator==(const F16&, const F16&) = default;
  };
  // 8-bit weights expanded to 16 bits on the computing tile before the product.
  struct F16F8Weights {
    std::int8_t scale = 0;
    friend bool operator==(const F16F8Weights&, const F16F8Weights&) = default;
  };
  // 8-bit inputs times 8-bit weights into 16-bit outputs.
  struct F8F143 {
    std::int8_t input_scale = 0;
    std::int8_t weight_scale = 0;
    friend bool operator==(const F8F143&, const F8F143&) = default;
  };
  struct F32 {
    friend bool operator==(const F32&, const F32&) = default;
  };

  // F32, the type of the end-to-end program.
  GemmDataType() : value(F32{}) {}
  GemmDataType(F16 t) : value(t) {}           // NOLINT: a data type is one of these
  GemmDataType(F16F8Weights t) : value(t) {}  // NOLINT
  GemmDataType(F8F143 t) : value(t) {}        // NOLINT
  GemmDataType(F32 t) : value(t) {}           // NOLINT

  [[nodiscard]] std::uint32_t input_element_bytes() const;
  [[nodiscard]] std::uint32_t weight_element_bytes() const;  // as stored
  [[nodiscard]] std::uint32_t output_element_bytes() const;  // also the accumulator's
  // The blocks that pass from one layer to the next hold outputs.
  [[nodiscard]] std::uint32_t element_bytes() const { return output_element_bytes(); }
  // The granule an inner block must be a multiple of; times the input bytes it is always 32.
  [[nodiscard]] std::uint32_t inner_micro_dimension() const;
  [[nodiscard]] std::int8_t weight_scale() const;  // 0 for types without one
  // input_scale + weight_scale of F8F143; none for the other types.
  [[nodiscard]] std::optional<std::int16_t> product_scale() const;
  [[nodiscard]] bool expands_weights() const { return std::holds_alternative<F16F8Weights>(value); }
  // "gemm_{f16|f16_f8w|f8|f32}_{init|accumulate}_{small|large}_rows", static storage.
  // `initialize` for inner block 0 of an output block; `small_rows` when the block has the
  // smaller of the two balanced row counts.
  [[nodiscard]] std::string_view kernel_operation(bool initialize, bool small_rows) const;

  std::variant<F16, F16F8Weights, F8F143, F32> value;
  friend bool operator==(const GemmDataType&, const GemmDataType&) = default;
};

static_assert(sizeof(GemmDataType) == 3, "a tag and up to two 8-bit scales");

}  // namespace qel_compiler
