// The allocation index: the first allocation of every (tensor, tile) pair and a chain from
// each allocation to the next one of the same pair, both in allocation-list order.
#include "qel_compiler/memory.hpp"

#include <fmt/format.h>

namespace qel_compiler {

AllocationIndex::AllocationIndex(std::span<const Allocation> allocations)
    : allocations_(allocations), next_(allocations.size(), kNoAllocation) {
  by_location_.reserve(allocations.size());
  // Walking backwards leaves every key at its first allocation and links each allocation to
  // the later one that held the key before it.
  for (std::size_t i = allocations.size(); i-- > 0;) {
    const Allocation& a = allocations[i];
    auto [slot, inserted] = by_location_.try_emplace(Location{a.tensor, a.tile}, i);
    if (!inserted) {
      next_[i] = slot->second;
      slot->second = i;
    }
  }
}

AllocationCandidates AllocationIndex::at(TensorId tensor, std::uint16_t tile) const {
  const auto found = by_location_.find(Location{tensor, tile});
  return AllocationCandidates{allocations_, next_,
                              found == by_location_.end() ? kNoAllocation : found->second};
}

std::expected<std::uint32_t, CompileError> AllocationIndex::home_address(TensorId tensor,
                                                                         std::uint16_t tile) const {
  for (const Allocation& a : at(tensor, tile)) {
    if (a.kind.has_home_address()) return a.address;
  }
  return std::unexpected(CompileError::memory(
      fmt::format("missing home allocation for tensor {} on tile {}", tensor, tile)));
}

std::expected<std::uint32_t, CompileError> AllocationIndex::compute_input_address(
    TensorId tensor, std::uint16_t tile, std::uint64_t compute_phase) const {
  for (const Allocation& a : at(tensor, tile)) {
    if (a.kind.exchange_staging() != nullptr && a.live_from < compute_phase &&
        compute_phase <= a.live_until) {
      return a.address;
    }
  }
  return home_address(tensor, tile);
}

}  // namespace qel_compiler
