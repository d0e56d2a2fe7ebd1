// Tile memory search and the allocation index.
//
// find_free_region finds room on one tile for a block that must not touch any allocation
// live at the same time; AllocationIndex answers where a tensor lives on a tile, taking its
// allocations there in the schedule's allocation-list order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <limits>
#include <span>
#include <vector>

#include "qel_compiler/error.hpp"
#include "qel_compiler/schedule.hpp"

namespace qel_compiler {

enum class MemoryPlacement : std::uint8_t {
  Low = 0,   // the lowest fitting address
  High = 1,  // the highest fitting address
};

struct MemoryConstraint {
  std::uint32_t base = 0;       // lowest usable address
  std::uint32_t limit = 0;      // end of the usable window, exclusive
  std::uint32_t alignment = 1;  // a power of two
  MemoryPlacement placement = MemoryPlacement::Low;
};

// An address on `tile` where `size` bytes stay clear of every allocation, of any kind, whose
// lifetime overlaps [live_from, live_until). Fails with CompileError::Memory when the request
// is malformed or nothing fits.
[[nodiscard]] std::expected<std::uint32_t, CompileError> find_free_region(
    std::span<const Allocation> allocations, std::uint16_t tile, std::uint32_t size,
    std::uint64_t live_from, std::uint64_t live_until, const MemoryConstraint& constraint);

// The allocations of one tensor on one tile, in list order. A plain value: copying it copies
// its position.
struct AllocationCandidates {
  class Iterator {
   public:
    using value_type = Allocation;
    using reference = const Allocation&;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;

    Iterator() = default;
    Iterator(std::span<const Allocation> allocations, const std::uint32_t* position)
        : allocations_(allocations), position_(position) {}
    [[nodiscard]] const Allocation& operator*() const { return allocations_[*position_]; }
    [[nodiscard]] const Allocation* operator->() const { return &allocations_[*position_]; }
    Iterator& operator++() {
      ++position_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    // The position within the allocation list.
    [[nodiscard]] std::uint64_t index() const { return *position_; }
    friend bool operator==(const Iterator& a, const Iterator& b) {
      return a.position_ == b.position_;
    }

   private:
    std::span<const Allocation> allocations_;
    const std::uint32_t* position_ = nullptr;
  };

  std::span<const Allocation> allocations;
  std::span<const std::uint32_t> remaining;  // list positions not yet yielded, ascending

  // Yields the next allocation and advances, or nothing once all are done.
  [[nodiscard]] const Allocation* next_allocation() {
    if (remaining.empty()) return nullptr;
    const Allocation* out = &allocations[remaining.front()];
    remaining = remaining.subspan(1);
    return out;
  }

  [[nodiscard]] Iterator begin() const { return Iterator(allocations, remaining.data()); }
  [[nodiscard]] Iterator end() const {
    return Iterator(allocations, remaining.data() + remaining.size());
  }
};

// One tensor's allocations on every tile, for a caller that asks for many tiles of the tensor
// in ascending order: the tensor is found once and the tiles are met walking forward.
class TensorAllocations {
 public:
  TensorAllocations(std::span<const Allocation> allocations, std::span<const std::uint16_t> tiles,
                    std::span<const std::uint32_t> positions)
      : allocations_(allocations), tiles_(tiles), positions_(positions) {}

  // The allocations on `tile`, as AllocationIndex::at yields them. Each tile asked must not be
  // below the one asked before.
  [[nodiscard]] AllocationCandidates on(std::uint16_t tile) {
    if (next_ < tiles_.size() && tiles_[next_] < tile) {
      next_ = static_cast<std::size_t>(
          std::lower_bound(tiles_.begin() + static_cast<std::ptrdiff_t>(next_) + 1, tiles_.end(),
                           tile) -
          tiles_.begin());
    }
    std::size_t end = next_;
    while (end < tiles_.size() && tiles_[end] == tile) ++end;
    return AllocationCandidates{allocations_, positions_.subspan(next_, end - next_)};
  }

 private:
  std::span<const Allocation> allocations_;
  std::span<const std::uint16_t> tiles_;  // ascending
  std::span<const std::uint32_t> positions_;
  std::size_t next_ = 0;  // the first entry not below the tiles asked so far
};

// Built once per lowering; a lookup is one probe of a table of tensors and a binary search
// among that tensor's allocations. The allocation list must outlive the index, stay unchanged
// while it is used and hold fewer than 2^32 allocations.
class AllocationIndex {
 public:
  explicit AllocationIndex(std::span<const Allocation> allocations);

  [[nodiscard]] AllocationCandidates at(TensorId tensor, std::uint16_t tile) const;
  // The tensor's allocations on all tiles, to be asked tile by tile in ascending order.
  [[nodiscard]] TensorAllocations of(TensorId tensor) const;

  // Starts loading the tensor's table entry into the cache; lowering calls it a few look-ups
  // ahead, so that the misses of independent look-ups overlap.
  void prefetch(TensorId tensor, std::uint16_t tile) const;

  // The address of the first Home or HomeAlias allocation of the tensor on the tile,
  // whatever its lifetime.
  [[nodiscard]] std::expected<std::uint32_t, CompileError> home_address(TensorId tensor,
                                                                        std::uint16_t tile) const;

  // Where a kernel of `compute_phase` reads the tensor: the first staging copy with
  // live_from < compute_phase <= live_until (a copy staged by exchange phase E, live E to
  // E + 1, feeds compute phase E + 1), else the home address.
  [[nodiscard]] std::expected<std::uint32_t, CompileError> compute_input_address(
      TensorId tensor, std::uint16_t tile, std::uint64_t compute_phase) const;

  [[nodiscard]] std::span<const Allocation> allocations() const { return allocations_; }

 private:
  // One tensor and its run of `tiles_` and `positions_`. In the hash table `end` is 0 in an
  // empty slot, since every tensor in the table has at least one allocation; in the direct
  // table a slot is empty when its run is.
  struct TensorSlot {
    std::uint64_t tensor = 0;  // the hash table's key
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
  };

  // Tensor numbers below this plus a quarter of the allocation count take the direct table.
  static constexpr std::uint64_t kDirectSlack = 1024;

  // The slot of the tensor, or an empty slot: where it would go in the hash table. Inline for
  // the direct table, which every look-up of a planner's schedule takes.
  [[nodiscard]] std::size_t slot_of(TensorId tensor) const {
    if (direct_) return std::min<std::uint64_t>(tensor.value, tensors_.size() - 1);
    return hashed_slot_of(tensor);
  }
  [[nodiscard]] std::size_t hashed_slot_of(TensorId tensor) const;
  void build_direct(std::uint64_t largest);
  void build_hashed();
  void tiles_and_positions_sorted();
  void grow_table();

  std::span<const Allocation> allocations_;
  // The tensors' slots: indexed by tensor number when the numbers are few enough for that
  // (`direct_`), else an open-addressing hash table (linear probing, at most half full). The
  // default MLP has about 700,000 allocations but only tens of thousands of tensors, so the
  // table stays in the cache where one slot per (tensor, tile) pair would not.
  bool direct_ = false;
  std::vector<TensorSlot> tensors_;
  // Every allocation once, grouped by tensor; within a tensor ordered by tile, then by list
  // position. tiles_[i] is the tile of allocation positions_[i].
  std::vector<std::uint16_t> tiles_;
  std::vector<std::uint32_t> positions_;
};

}  // namespace qel_compiler
