// Per-type facts of the GEMM element types.
#include "qel_compiler/gemm_types.hpp"

#include <array>

namespace qel_compiler {
namespace {

// One row of per-type facts; kFacts holds one row for each GemmDataType alternative, and every
// accessor below reads only from it.
struct TypeFacts {
  std::uint32_t input_bytes;
  std::uint32_t weight_bytes;
  std::uint32_t output_bytes;
  // Across the four rows this times input_bytes is 32 every time: 2×16, 2×16, 1×32 and 4×8.
  std::uint32_t inner_micro_dimension;
  // Indexed [initialize][small_rows].
  std::array<std::array<std::string_view, 2>, 2> operations;
};

// In variant order: F16, F16F8Weights, F8F143, F32.
constexpr std::array<TypeFacts, 4> kFacts{{
    {2,
     2,
     2,
     16,
     {{{"gemm_f16_accumulate_large_rows", "gemm_f16_accumulate_small_rows"},
       {"gemm_f16_init_large_rows", "gemm_f16_init_small_rows"}}}},
    {2,
     1,
     2,
     16,
     {{{"gemm_f16_f8w_accumulate_large_rows", "gemm_f16_f8w_accumulate_small_rows"},
       {"gemm_f16_f8w_init_large_rows", "gemm_f16_f8w_init_small_rows"}}}},
    {1,
     1,
     2,
     32,
     {{{"gemm_f8_accumulate_large_rows", "gemm_f8_accumulate_small_rows"},
       {"gemm_f8_init_large_rows", "gemm_f8_init_small_rows"}}}},
    {4,
     4,
     4,
     8,
     {{{"gemm_f32_accumulate_large_rows", "gemm_f32_accumulate_small_rows"},
       {"gemm_f32_init_large_rows", "gemm_f32_init_small_rows"}}}},
}};

// The row is chosen by the variant's alternative index, so kFacts must list its rows in the same
// order as the alternatives; otherwise a type would get another type's sizes and kernel names.
const TypeFacts& facts(const GemmDataType& type) { return kFacts[type.value.index()]; }

}  // namespace

std::uint32_t GemmDataType::input_element_bytes() const { return facts(*this).input_bytes; }

std::uint32_t GemmDataType::weight_element_bytes() const { return facts(*this).weight_bytes; }

std::uint32_t GemmDataType::output_element_bytes() const { return facts(*this).output_bytes; }

std::uint32_t GemmDataType::inner_micro_dimension() const {
  return facts(*this).inner_micro_dimension;
}

// Only F16F8Weights and F8F143 carry a weight scale; every other type reports 0.
std::int8_t GemmDataType::weight_scale() const {
  if (const auto* t = std::get_if<F16F8Weights>(&value)) return t->scale;
  if (const auto* t = std::get_if<F8F143>(&value)) return t->weight_scale;
  return 0;
}

// Only F8F143 has a product scale, the sum of its input and weight scales, added after both are
// widened to 16 bits.
std::optional<std::int16_t> GemmDataType::product_scale() const {
  const auto* t = std::get_if<F8F143>(&value);
  if (t == nullptr) return std::nullopt;
  return static_cast<std::int16_t>(std::int16_t{t->input_scale} + std::int16_t{t->weight_scale});
}

std::string_view GemmDataType::kernel_operation(bool initialize, bool small_rows) const {
  // For example, F16 with initialize true and small_rows false gives "gemm_f16_init_large_rows".
  return facts(*this).operations[initialize ? 1 : 0][small_rows ? 1 : 0];
}

}  // namespace qel_compiler
