#include "qel_compiler/row_block.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qel_compiler {
namespace {

using ::testing::ElementsAre;

TEST(RowBlock, DefaultMlpShapeChoosesThirteen) {
  const auto candidates = gemm_row_block_candidates_for(512, 64, 2048, 64, 1472, GemmDataType());
  ASSERT_GE(candidates.size(), 3u);
  // 12 rows leave 11 rows in the smallest of 43 shards.
  EXPECT_THAT(std::vector(candidates.begin(), candidates.begin() + 3), ElementsAre(13, 14, 15));
  EXPECT_EQ(gemm_row_block_cost_components(512, 13, 0, 2048, 64, 1472), (RowBlockCost{13, 1, 192}));
  EXPECT_EQ(choose_gemm_row_block(512, 64, 2048, 64, 1472), 13);
}

TEST(RowBlock, ChoicesForSmallShapes) {
  struct Case {
    std::uint16_t rows, columns, block_dimension, tile_count;
    std::optional<std::uint16_t> choice;
  };
  const Case cases[] = {
      {24, 2048, 64, 1472, 12},  // (12, 1, 1408) before (24, 1, 1440)
      {23, 2048, 64, 1472, 23},  // 12..22 all leave an 11-row shard
      {11, 2048, 64, 1472, std::nullopt},
      {0, 2048, 64, 1472, std::nullopt},
      {100, 640, 64, 10, 50},
      {512, 2050, 64, 1472, std::nullopt},  // columns not a multiple of the block
      {512, 2048, 0, 1472, std::nullopt},
      {512, 2048, 64, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rows << " rows, " << c.columns << " columns");
    EXPECT_EQ(choose_gemm_row_block(c.rows, 64, c.columns, c.block_dimension, c.tile_count),
              c.choice);
  }
  EXPECT_THAT(gemm_row_block_candidates_for(24, 64, 2048, 64, 1472, GemmDataType()),
              ElementsAre(12, 24));
  EXPECT_THAT(gemm_row_block_candidates_for(23, 64, 2048, 64, 1472, GemmDataType()),
              ElementsAre(23));
}

TEST(RowBlock, CostsOfEveryCandidate) {
  EXPECT_THAT(gemm_row_block_candidates_for(100, 64, 640, 64, 10, GemmDataType()),
              ElementsAre(13, 15, 17, 20, 25, 34, 50));
  struct Case {
    std::uint16_t target_rows;
    RowBlockCost cost;
  };
  for (const Case c : {Case{13, {104, 8, 0}}, Case{34, {102, 3, 0}}, Case{50, {100, 2, 0}}}) {
    SCOPED_TRACE(c.target_rows);
    EXPECT_EQ(gemm_row_block_cost_components(100, c.target_rows, 0, 640, 64, 10), c.cost);
  }
  // Inner work: 20 output blocks x 7 units x 4, spread over 10 tiles x 5, rounded up.
  EXPECT_EQ(gemm_row_block_cost_components(100, 50, 7, 640, 64, 10),
            (RowBlockCost{12 + 100, 2, 0}));
}

TEST(RowBlock, CostIsAbsentWhereItWouldDivideByZero) {
  EXPECT_EQ(gemm_row_block_cost_components(100, 50, 0, 640, 0, 10), std::nullopt);
  EXPECT_EQ(gemm_row_block_cost_components(100, 0, 0, 640, 64, 10), std::nullopt);
  EXPECT_EQ(gemm_row_block_cost_components(0, 50, 0, 640, 64, 10), std::nullopt);
  EXPECT_EQ(gemm_row_block_cost_components(100, 50, 0, 640, 64, 0), std::nullopt);
}

TEST(RowBlock, UpperBoundsFollowTheDataTypeAndTheCallersLimit) {
  // F32 with 64-wide blocks: min(16592 / 256, 32768 / 256) = 64 rows, so 65 rows need two
  // shards while 64 fit one.
  EXPECT_EQ(gemm_row_block_candidates_for(64, 64, 64, 64, 1, GemmDataType()).back(), 64);
  EXPECT_EQ(gemm_row_block_candidates_for(65, 64, 64, 64, 1, GemmDataType()).back(), 33);
  // F16: min(16592 / 128, 32768 / 128) = 129 rows.
  EXPECT_EQ(gemm_row_block_candidates_for(129, 64, 64, 64, 1, GemmDataType::F16{}).back(), 129);
  // On one tile one shard is cheapest; capped at 100 rows, three shards of 43 (129 rows in
  // three waves) beat two of 65 (130).
  EXPECT_EQ(choose_gemm_row_block_for(129, 64, 64, 64, 1, GemmDataType::F16{}), 129);
  EXPECT_EQ(choose_gemm_row_block_for_max_rows(129, 64, 64, 64, 1, GemmDataType::F16{}, 100), 43);
  EXPECT_EQ(choose_gemm_row_block_for_max_rows(512, 64, 2048, 64, 1472, GemmDataType(), 12),
            std::nullopt);
}

}  // namespace
}  // namespace qel_compiler
