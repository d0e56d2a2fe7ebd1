// The plan programs of one exchange transfer: 9-word programs for the sender and each receiver,
// timed from their own cycle 0, with data addresses still 0 (see plan_patches.hpp).
//
// A plan program begins with the plan entry word, ends its timed body with the return word and
// is padded with zero words.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace qel_exchange {

inline constexpr std::size_t kPlanWords = 9;
using PlanProgram = std::array<std::uint32_t, kPlanWords>;

// A point-to-point transfer. `receiver` is not yet a program: its word 0 is the index at which
// finalize_point_receiver writes the sender's physical number, and the program starts at word 1.
struct Plan {
  PlanProgram sender{};
  PlanProgram receiver{};
  friend bool operator==(const Plan&, const Plan&) = default;
};

// One send to several tiles; `receivers` follows the order of the receiver list.
struct MulticastPlan {
  PlanProgram sender{};
  std::vector<PlanProgram> receivers;
  friend bool operator==(const MulticastPlan&, const MulticastPlan&) = default;
};

}  // namespace qel_exchange
