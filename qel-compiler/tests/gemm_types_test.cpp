/*
 * Checks the sizes, scales and kernel names that GemmDataType reports for its F16, F16F8Weights,
 * F8F143 and F32 variants. A table of expected values is walked under a scoped trace, so a failure
 * names the variant that broke.
 */
#include "qel_compiler/gemm_types.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qel_compiler {
namespace {

TEST(GemmDataType, PerTypeFacts) {
  struct Case {
    GemmDataType type;
    const char* name_part;
    std::uint32_t input, weight, output, micro;
    bool expands;
  };
  const Case cases[] = {
      {GemmDataType::F16{}, "f16", 2, 2, 2, 16, false},
      {GemmDataType::F16F8Weights{3}, "f16_f8w", 2, 1, 2, 16, true},
      {GemmDataType::F8F143{1, 2}, "f8", 1, 1, 2, 32, false},
      {GemmDataType::F32{}, "f32", 4, 4, 4, 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name_part);
    EXPECT_EQ(c.type.input_element_bytes(), c.input);
    EXPECT_EQ(c.type.weight_element_bytes(), c.weight);
    EXPECT_EQ(c.type.output_element_bytes(), c.output);
    EXPECT_EQ(c.type.element_bytes(), c.output);
    EXPECT_EQ(c.type.inner_micro_dimension(), c.micro);
    // For every variant in the table, the micro dimension times the input element size is 32
    // bytes: 16 × 2 for f16 and f16_f8w, 32 × 1 for f8, and 8 × 4 for f32.
    EXPECT_EQ(c.type.inner_micro_dimension() * c.type.input_element_bytes(), 32u);
    EXPECT_EQ(c.type.expands_weights(), c.expands);
    const std::string part = c.name_part;
    // The kernel name is "gemm_", the variant's part, then init or accumulate from the first
    // argument, then small or large rows from the second.
    EXPECT_EQ(c.type.kernel_operation(true, true), "gemm_" + part + "_init_small_rows");
    EXPECT_EQ(c.type.kernel_operation(true, false), "gemm_" + part + "_init_large_rows");
    EXPECT_EQ(c.type.kernel_operation(false, true), "gemm_" + part + "_accumulate_small_rows");
    EXPECT_EQ(c.type.kernel_operation(false, false), "gemm_" + part + "_accumulate_large_rows");
  }
  // The weight scale never enters the kernel name, so a scale of -4 names the same kernel as the 3
  // in the table.
  EXPECT_EQ(GemmDataType(GemmDataType::F16F8Weights{-4}).kernel_operation(true, false),
            "gemm_f16_f8w_init_large_rows");
  // A default-constructed type equals F32.
  EXPECT_EQ(GemmDataType(), GemmDataType::F32{});
}

TEST(GemmDataType, Scales) {
  const GemmDataType f8 = GemmDataType::F8F143{-20, -15};
  // The product scale is the sum of the two F8F143 fields, -20 + -15 = -35, and weight_scale
  // returns the second field.
  EXPECT_EQ(f8.product_scale(), std::int16_t{-35});
  EXPECT_EQ(f8.weight_scale(), -15);
  // The sum is taken in 16 bits, so the extremes do not wrap.
  EXPECT_EQ(GemmDataType(GemmDataType::F8F143{-128, -128}).product_scale(), std::int16_t{-256});
  EXPECT_EQ(GemmDataType(GemmDataType::F8F143{127, 127}).product_scale(), std::int16_t{254});

  const GemmDataType f8w = GemmDataType::F16F8Weights{-7};
  // Only F8F143 gives a product scale; F16F8Weights has a weight scale but no product scale, and
  // F32 reports a weight scale of 0.
  EXPECT_EQ(f8w.product_scale(), std::nullopt);
  EXPECT_EQ(f8w.weight_scale(), -7);
  EXPECT_EQ(GemmDataType(GemmDataType::F32{}).weight_scale(), 0);
  EXPECT_EQ(GemmDataType(GemmDataType::F16{}).product_scale(), std::nullopt);
}

}  // namespace
}  // namespace qel_compiler
