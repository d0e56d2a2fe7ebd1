// Tile memory search and the allocation index.
//
// find_free_region finds room on one tile for a block that must not touch any allocation
// live at the same time; AllocationIndex answers where a tensor lives on a tile, taking its
// allocations there in the schedule's allocation-list order.
#pragma once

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

// "No further allocation" in index chains.
inline constexpr std::uint64_t kNoAllocation = std::numeric_limits<std::uint64_t>::max();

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
    Iterator(std::span<const Allocation> allocations, std::span<const std::uint64_t> next,
             std::uint64_t current)
        : allocations_(allocations), next_(next), current_(current) {}
    [[nodiscard]] const Allocation& operator*() const { return allocations_[current_]; }
    [[nodiscard]] const Allocation* operator->() const { return &allocations_[current_]; }
    Iterator& operator++() {
      current_ = next_[current_];
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    // The position within the allocation list.
    [[nodiscard]] std::uint64_t index() const { return current_; }
    friend bool operator==(const Iterator& a, const Iterator& b) {
      return a.current_ == b.current_;
    }

   private:
    std::span<const Allocation> allocations_;
    std::span<const std::uint64_t> next_;
    std::uint64_t current_ = kNoAllocation;
  };

  std::span<const Allocation> allocations;
  std::span<const std::uint64_t> next;
  std::uint64_t current = kNoAllocation;  // index of the next allocation to yield

  // Yields the allocation at `current` and advances, or nothing once the chain is done.
  [[nodiscard]] const Allocation* next_allocation() {
    if (current == kNoAllocation) return nullptr;
    const Allocation* out = &allocations[current];
    current = next[current];
    return out;
  }

  [[nodiscard]] Iterator begin() const { return Iterator(allocations, next, current); }
  [[nodiscard]] Iterator end() const { return Iterator(allocations, next, kNoAllocation); }
};

// Built once per lowering; a lookup is one hash probe and a walk of one short chain. The
// allocation list must outlive the index and stay unchanged while it is used.
class AllocationIndex {
 public:
  explicit AllocationIndex(std::span<const Allocation> allocations);

  [[nodiscard]] AllocationCandidates at(TensorId tensor, std::uint16_t tile) const;

  // Starts loading the table entry of the pair into the cache; lowering calls it a few
  // look-ups ahead, so that the misses of independent look-ups overlap.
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
  // Entry i: the next allocation after i with the same tensor and tile, or kNoAllocation.
  [[nodiscard]] std::span<const std::uint64_t> next() const { return next_; }

 private:
  // One (tensor, tile) pair and its first allocation; `first` is kNoAllocation in an empty slot.
  struct Slot {
    std::uint64_t tensor = 0;
    std::uint64_t first = kNoAllocation;
    std::uint16_t tile = 0;
  };

  // The slot of the pair, or the empty slot where it would go.
  [[nodiscard]] std::size_t slot_of(TensorId tensor, std::uint16_t tile) const;

  std::span<const Allocation> allocations_;
  // by_location: an open-addressing hash table (linear probing, at most half full). Lowering
  // probes it once per kernel input, and a flat table keeps those probes to one cache line
  // where node-based maps chase pointers.
  std::vector<Slot> slots_;
  std::vector<std::uint64_t> next_;
};

}  // namespace qel_compiler
