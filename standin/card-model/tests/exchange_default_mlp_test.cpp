// The lowered default network's exchange epochs, placed into all 1472 tile memories and resolved
// by the card one after another: the first ones deliver what the timing checker predicts, and
// none faults.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "exchange_step_fixture.hpp"
#include "qel_compiler_testing/default_mlp.hpp"
#include "qel_exchange/topology.hpp"
#include "qel_exchange/words.hpp"

namespace {

using namespace qel_standin::card::testing;

// Compared with the checker: the first layer's first operand exchanges and its GELU transition.
// Each costs two copies of every receive window, so the other epochs are only resolved.
bool compared(std::size_t epoch) { return epoch < 6 || epoch == 32; }

TEST(ExchangeDefaultMlp, EpochsDeliverWhatTheTimingCheckerPredicts) {
  const auto& programs = qel_compiler_testing::default_mlp_programs();
  ASSERT_TRUE(programs.has_value()) << programs.error().message();
  const auto topology = qel_exchange::Topology::k730();
  ASSERT_EQ(programs->size(), topology.tile_count());

  // Every tile has one exchange step per exchange phase, in the same order.
  std::vector<std::vector<const qel_compiler::LoweredTileStep::Exchange*>> epochs(programs->size());
  for (const auto& program : *programs) {
    for (const auto& tile_step : program.steps) {
      if (const auto* exchange = tile_step.exchange()) epochs[program.tile].push_back(exchange);
    }
  }
  ASSERT_EQ(epochs.front().size(), 265u);

  ExchangeStep step;
  for (std::size_t epoch = 0; epoch < epochs.front().size(); ++epoch) {
    SCOPED_TRACE(epoch);
    std::vector<qel_exchange_testing::TileProgram> active;
    for (std::uint16_t tile = 0; tile < programs->size(); ++tile) {
      ASSERT_EQ(epochs[tile].size(), epochs.front().size());
      const auto* exchange = epochs[tile][epoch];
      ASSERT_EQ(exchange->phase, epochs.front()[epoch]->phase);
      const std::uint16_t physical = topology.logical_to_physical[tile];
      const std::vector<std::uint32_t>& row = *exchange->row;
      if (row.front() == qel_exchange::kInactiveRowWord) {
        step.place_inactive_row(physical);
      } else {
        step.place_row(physical, row);
        active.push_back({physical, row});
      }
    }
    if (compared(epoch)) {
      expect_step_delivers_what_the_checker_predicts(step, active, topology);
    } else {
      const auto participants = step.participants();
      ASSERT_EQ(qel_standin::card::resolve_exchange_step(participants, topology),
                std::vector<qel_standin::card::ExchangeFault>{});
    }
  }
}

}  // namespace
