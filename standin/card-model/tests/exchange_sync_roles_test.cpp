// The syncs of an exchange step by role: the control program's step sync and the entry of the
// step's row, active or inactive, each on its own selector, and the inactive row's sync after
// the sans that stands aside from the step.
#include <gtest/gtest.h>

#include <optional>

#include "card_fixture.hpp"
#include "qel_standin/card/card.hpp"

namespace {

using namespace card_test;
using qel_standin::card::Fault;
using qel_standin::card::FaultCode;

constexpr std::uint32_t kRow = 0x58000;
// The step sync after the completion set-up and the exchange set-up.
constexpr std::uint32_t kStep = kProgram + 4 * 4;

constexpr std::uint32_t kStepSync = 0x41800003;
constexpr std::uint32_t kStandAside = 0x41800001;

TEST(ExchangeSyncRoles, EachSyncOfAStepMustFitItsRole) {
  const Words active_row = {kStepSync, qel_exchange::delay(3), qel_exchange::kReturnWord};
  const Words inactive_row = {qel_exchange::sans(0), kStandAside, qel_exchange::kReturnWord};
  const struct {
    const char* name;
    Words step;  // the words that sync and call the row at kRow
    Words row;
    std::optional<std::uint32_t> fault_at;
  } cases[] = {
      {"an active step", {kStepSync, call(10, kRow)}, active_row, std::nullopt},
      {"an inactive step", {kStepSync, call(10, kRow)}, inactive_row, std::nullopt},
      {"a step sync on the inactive row's selector",
       {kStandAside, call(10, kRow)},
       active_row,
       kStep},
      {"a step sync after a sans", {qel_exchange::sans(0), kStepSync}, active_row, kStep + 4},
      {"an active row entered on the inactive row's selector",
       {kStepSync, call(10, kRow)},
       {kStandAside, qel_exchange::delay(3), qel_exchange::kReturnWord},
       kRow},
      {"an inactive row without its sans",
       {kStepSync, call(10, kRow)},
       {kStandAside, qel_exchange::kReturnWord},
       kRow},
      {"an inactive row that stands aside from a host phase",
       {kStepSync, call(10, kRow)},
       {qel_exchange::sans(1), kStandAside, qel_exchange::kReturnWord},
       kRow + 4},
      {"an inactive row entered on the step's selector",
       {kStepSync, call(10, kRow)},
       {qel_exchange::sans(0), kStepSync, qel_exchange::kReturnWord},
       kRow + 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CardFixture f;
    f.load_words(0, kRow, c.row);
    Words program = kExchangeSetup;
    program.insert(program.end(), c.step.begin(), c.step.end());
    program.push_back(svc(2));
    f.load_program(0, with_completion(program));
    f.card.start();
    (void)f.card.run();
    const auto& t = f.tile(0);
    if (!c.fault_at) {
      EXPECT_TRUE(t.completed);
      EXPECT_EQ(t.exchange_syncs, 2u);
      continue;
    }
    ASSERT_TRUE(t.fault.has_value());
    EXPECT_EQ(*t.fault, (Fault{FaultCode::InvalidExchangeConfiguration, *c.fault_at}));
  }
}

}  // namespace
