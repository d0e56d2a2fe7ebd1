// The allocation index: the first allocation of every (tensor, tile) pair and a chain from
// each allocation to the next one of the same pair, both in allocation-list order.
#include "qel_compiler/memory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

namespace qel_compiler {
namespace {

[[nodiscard]] std::uint64_t location_hash(TensorId tensor, std::uint16_t tile) {
  std::uint64_t x = tensor.value * 0x9e3779b97f4a7c15u + tile;
  x ^= x >> 29;
  x *= 0xbf58476d1ce4e5b9u;
  x ^= x >> 32;
  return x;
}

}  // namespace

AllocationIndex::AllocationIndex(std::span<const Allocation> allocations)
    : allocations_(allocations),
      slots_(std::bit_ceil(std::max<std::size_t>(2 * allocations.size(), 2))),
      next_(allocations.size(), kNoAllocation) {
  // Walking backwards leaves every pair at its first allocation and links each allocation to
  // the later one that held the pair before it.
  for (std::size_t i = allocations.size(); i-- > 0;) {
    const Allocation& a = allocations[i];
    Slot& slot = slots_[slot_of(a.tensor, a.tile)];
    if (slot.first != kNoAllocation) next_[i] = slot.first;
    slot = Slot{a.tensor.value, i, a.tile};
  }
}

std::size_t AllocationIndex::slot_of(TensorId tensor, std::uint16_t tile) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t s = location_hash(tensor, tile) & mask;; s = (s + 1) & mask) {
    const Slot& slot = slots_[s];
    if (slot.first == kNoAllocation || (slot.tensor == tensor.value && slot.tile == tile)) {
      return s;
    }
  }
}

void AllocationIndex::prefetch(TensorId tensor, std::uint16_t tile) const {
  __builtin_prefetch(&slots_[location_hash(tensor, tile) & (slots_.size() - 1)]);
}

AllocationCandidates AllocationIndex::at(TensorId tensor, std::uint16_t tile) const {
  return AllocationCandidates{allocations_, next_, slots_[slot_of(tensor, tile)].first};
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
