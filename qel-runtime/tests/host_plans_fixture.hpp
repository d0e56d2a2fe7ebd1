// What the host plan tests share: four physical tiles in known host request roles, the card's
// topology, and a tile's (empty) program by its physical number.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "qel_compiler/lowered.hpp"
#include "qel_exchange/topology.hpp"

namespace qel_runtime::host_plans_fixture {

// Physical tile 0 issues the host requests of itself and of tiles 2, 64 and 66; tile 5 issues
// its own and takes part in none of theirs.
inline constexpr std::uint16_t kRequester = 0;
inline constexpr std::uint16_t kTarget = 2;
inline constexpr std::uint16_t kOtherTarget = 64;
inline constexpr std::uint16_t kBystander = 5;
// Where the exchange plans end, and the host plan area starts 64-byte aligned after it.
inline constexpr std::uint32_t kExchangeEnd = 0x58010;
inline constexpr std::uint32_t kStart = 0x58040;

inline const qel_exchange::Topology& topology() {
  static const qel_exchange::Topology k730 = qel_exchange::Topology::k730();
  return k730;
}

inline qel_compiler::LoweredTileProgram program_on(std::uint16_t physical) {
  const auto& table = topology().logical_to_physical;
  const auto found = std::ranges::find(table, physical);
  EXPECT_NE(found, table.end()) << physical;
  return {.tile = static_cast<std::uint16_t>(found - table.begin()), .steps = {}};
}

}  // namespace qel_runtime::host_plans_fixture
