// The allocation index: every tensor's allocations, grouped by tile and in allocation-list
// order within a tile, found through a small hash table of tensors.
//
// Lowering looks up about two million (tensor, tile) pairs. A table with one slot per pair
// would be tens of megabytes probed at random; here the random probe lands in a table of
// tensors that stays cached, and the tiles of one tensor sit next to each other, so the
// destinations of one multicast are found in the same few cache lines.
#include "qel_compiler/memory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <limits>

#include "qel_support/check.hpp"
#include "qel_support/prefault.hpp"

namespace qel_compiler {
namespace {

[[nodiscard]] std::uint64_t tensor_hash(TensorId tensor) {
  std::uint64_t x = tensor.value * 0x9e3779b97f4a7c15u;
  x ^= x >> 29;
  x *= 0xbf58476d1ce4e5b9u;
  x ^= x >> 32;
  return x;
}

// Orders one tensor's run by tile, keeping list order within a tile. Runs are short and
// usually sorted already (planners append a tensor's copies in tile order), so a stable
// insertion sort does for the common case.
void sort_run_by_tile(std::span<std::uint16_t> tiles, std::span<std::uint32_t> positions) {
  if (std::ranges::is_sorted(tiles)) return;
  if (tiles.size() > 64) {
    struct Pair {
      std::uint16_t tile;
      std::uint32_t position;
    };
    std::vector<Pair> pairs(tiles.size());
    for (std::size_t i = 0; i < tiles.size(); ++i) pairs[i] = Pair{tiles[i], positions[i]};
    std::ranges::stable_sort(pairs, {}, &Pair::tile);
    for (std::size_t i = 0; i < tiles.size(); ++i) {
      tiles[i] = pairs[i].tile;
      positions[i] = pairs[i].position;
    }
    return;
  }
  for (std::size_t i = 1; i < tiles.size(); ++i) {
    const std::uint16_t tile = tiles[i];
    const std::uint32_t position = positions[i];
    std::size_t j = i;
    for (; j > 0 && tile < tiles[j - 1]; --j) {
      tiles[j] = tiles[j - 1];
      positions[j] = positions[j - 1];
    }
    tiles[j] = tile;
    positions[j] = position;
  }
}

}  // namespace

AllocationIndex::AllocationIndex(std::span<const Allocation> allocations)
    : allocations_(allocations) {
  // Four billion allocations would take hundreds of gigabytes; no planner makes them.
  QEL_CHECK(allocations.size() < std::numeric_limits<std::uint32_t>::max(),
            "allocation index holds fewer than 2^32 allocations", allocations.size());
  std::uint64_t largest = 0;
  for (const Allocation& a : allocations) largest = std::max(largest, a.tensor.value);
  // The direct table then takes at most four bytes per allocation beyond its slack.
  if (largest < kDirectSlack + allocations.size() / 4) {
    build_direct(largest);
  } else {
    build_hashed();
  }
  tiles_and_positions_sorted();
}

// Planners number their tensors from 0 up, so the table is indexed by the number itself: no
// probing, and tensors made together sit together. The last slot stays empty and answers
// every tensor beyond the largest.
void AllocationIndex::build_direct(std::uint64_t largest) {
  direct_ = true;
  // The arrays are filled whole: their pages are mapped in one go.
  tensors_.reserve(largest + 2);
  qel_support::prefault_reserved(tensors_);
  tensors_.assign(largest + 2, TensorSlot{});
  for (const Allocation& a : allocations_) ++tensors_[a.tensor.value].end;
  std::uint32_t total = 0;
  for (TensorSlot& slot : tensors_) {
    const std::uint32_t count = slot.end;
    slot.begin = total;
    slot.end = total;  // grows back to begin + count as the runs are filled
    total += count;
  }
  tiles_.reserve(allocations_.size());
  positions_.reserve(allocations_.size());
  qel_support::prefault_reserved(tiles_);
  qel_support::prefault_reserved(positions_);
  tiles_.resize(allocations_.size());
  positions_.resize(allocations_.size());
  for (std::size_t i = 0; i < allocations_.size(); ++i) {
    const std::uint32_t at = tensors_[allocations_[i].tensor.value].end++;
    tiles_[at] = allocations_[i].tile;
    positions_[at] = static_cast<std::uint32_t>(i);
  }
}

void AllocationIndex::build_hashed() {
  tensors_.assign(1024, TensorSlot{});
  const std::span<const Allocation> allocations = allocations_;
  // First pass: number the tensors in order of first appearance and count their allocations.
  // Until the runs are placed, a slot's `begin` holds the tensor's number.
  std::vector<std::uint32_t> tensor_of(allocations.size());
  std::vector<std::uint32_t> run_start;  // per tensor number, then one past the last run
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    std::size_t s = slot_of(allocations[i].tensor);
    if (tensors_[s].end == 0) {
      if (2 * (run_start.size() + 1) > tensors_.size()) {
        grow_table();
        s = slot_of(allocations[i].tensor);
      }
      tensors_[s] =
          TensorSlot{allocations[i].tensor.value, static_cast<std::uint32_t>(run_start.size()), 1};
      run_start.push_back(0);
    }
    tensor_of[i] = tensors_[s].begin;
    ++run_start[tensor_of[i]];
  }

  // Runs in order of tensor number; each allocation lands in its tensor's run in list order.
  std::uint32_t total = 0;
  for (std::uint32_t& start : run_start) {
    const std::uint32_t count = start;
    start = total;
    total += count;
  }
  run_start.push_back(total);
  tiles_.resize(allocations.size());
  positions_.resize(allocations.size());
  {
    std::vector<std::uint32_t> fill(run_start.begin(), run_start.end() - 1);
    for (std::size_t i = 0; i < allocations.size(); ++i) {
      const std::uint32_t at = fill[tensor_of[i]]++;
      tiles_[at] = allocations[i].tile;
      positions_[at] = static_cast<std::uint32_t>(i);
    }
  }
  for (TensorSlot& slot : tensors_) {
    if (slot.end == 0) continue;
    const std::uint32_t number = slot.begin;
    slot.begin = run_start[number];
    slot.end = run_start[number + 1];
  }
}

void AllocationIndex::tiles_and_positions_sorted() {
  for (const TensorSlot& slot : tensors_) {
    if (slot.end == slot.begin) continue;
    sort_run_by_tile(std::span(tiles_).subspan(slot.begin, slot.end - slot.begin),
                     std::span(positions_).subspan(slot.begin, slot.end - slot.begin));
  }
}

void AllocationIndex::grow_table() {
  std::vector<TensorSlot> old(2 * tensors_.size());
  old.swap(tensors_);
  for (const TensorSlot& slot : old) {
    if (slot.end != 0) tensors_[slot_of(TensorId{slot.tensor})] = slot;
  }
}

std::size_t AllocationIndex::hashed_slot_of(TensorId tensor) const {
  const std::size_t mask = tensors_.size() - 1;
  for (std::size_t s = tensor_hash(tensor) & mask;; s = (s + 1) & mask) {
    const TensorSlot& slot = tensors_[s];
    if (slot.end == 0 || slot.tensor == tensor.value) return s;
  }
}

void AllocationIndex::prefetch(TensorId tensor, std::uint16_t /*tile*/) const {
  __builtin_prefetch(direct_ ? &tensors_[slot_of(tensor)]
                             : &tensors_[tensor_hash(tensor) & (tensors_.size() - 1)]);
}

AllocationCandidates AllocationIndex::at(TensorId tensor, std::uint16_t tile) const {
  const TensorSlot& slot = tensors_[slot_of(tensor)];
  const auto tiles = std::span(tiles_).subspan(slot.begin, slot.end - slot.begin);
  // A tile holds one or two allocations of a tensor, so its end is found by stepping rather
  // than by a second search.
  const auto first = std::ranges::lower_bound(tiles, tile);
  auto last = first;
  while (last != tiles.end() && *last == tile) ++last;
  const auto offset = slot.begin + static_cast<std::size_t>(first - tiles.begin());
  return AllocationCandidates{
      allocations_, std::span(positions_).subspan(offset, static_cast<std::size_t>(last - first))};
}

TensorAllocations AllocationIndex::of(TensorId tensor) const {
  const TensorSlot& slot = tensors_[slot_of(tensor)];
  const std::size_t count = slot.end - slot.begin;
  return TensorAllocations(allocations_, std::span(tiles_).subspan(slot.begin, count),
                           std::span(positions_).subspan(slot.begin, count));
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
  // One walk answers both questions: the staged copy if there is one, else the first home.
  const Allocation* home = nullptr;
  for (const Allocation& a : at(tensor, tile)) {
    if (a.kind.exchange_staging() != nullptr) {
      if (a.live_from < compute_phase && compute_phase <= a.live_until) return a.address;
    } else if (home == nullptr) {
      home = &a;
    }
  }
  if (home != nullptr) return home->address;
  return home_address(tensor, tile);  // reports the missing home
}

}  // namespace qel_compiler
