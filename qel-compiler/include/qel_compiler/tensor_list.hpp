// The input tensors of a kernel command: a list of TensorId that keeps up to two tensors in
// the record itself.
//
// Every command the planners make reads exactly two tensors, and the default MLP holds about
// 340,000 commands: a heap list each would be as many allocations of 16 bytes, and their
// pages. Longer lists go to the heap as a vector's would. Copies are deep and independent.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <ranges>
#include <span>
#include <type_traits>
#include <vector>

#include "qel_compiler/ids.hpp"

namespace qel_compiler {

class TensorList {
 public:
  using value_type = TensorId;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = TensorId&;
  using const_reference = const TensorId&;
  using pointer = TensorId*;
  using const_pointer = const TensorId*;
  using iterator = TensorId*;
  using const_iterator = const TensorId*;

  TensorList() noexcept : local_{} {}
  TensorList(std::initializer_list<TensorId> tensors)  // NOLINT: reads like a list
      : TensorList(std::span<const TensorId>(tensors.begin(), tensors.size())) {}
  explicit TensorList(std::span<const TensorId> tensors);
  TensorList(const std::vector<TensorId>& tensors)  // NOLINT: a vector's values, copied
      : TensorList(std::span<const TensorId>(tensors)) {}
  TensorList(const TensorList& other) : TensorList(std::span<const TensorId>(other)) {}
  TensorList(TensorList&& other) noexcept : local_{} { take(other); }
  TensorList& operator=(const TensorList& other);
  TensorList& operator=(TensorList&& other) noexcept;
  ~TensorList() {
    if (on_heap()) release();
  }

  [[nodiscard]] TensorId* data() { return on_heap() ? heap_ : local_; }
  [[nodiscard]] const TensorId* data() const { return on_heap() ? heap_ : local_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] iterator begin() { return data(); }
  [[nodiscard]] iterator end() { return data() + size_; }
  [[nodiscard]] const_iterator begin() const { return data(); }
  [[nodiscard]] const_iterator end() const { return data() + size_; }
  [[nodiscard]] TensorId& operator[](std::size_t i) { return data()[i]; }
  [[nodiscard]] const TensorId& operator[](std::size_t i) const { return data()[i]; }
  [[nodiscard]] const TensorId& front() const { return data()[0]; }
  [[nodiscard]] const TensorId& back() const { return data()[size_ - 1]; }

  void push_back(TensorId tensor);
  void clear() { size_ = 0; }

  operator std::span<const TensorId>() const { return {data(), size_}; }  // NOLINT

  friend bool operator==(const TensorList& a, const TensorList& b) {
    return std::ranges::equal(a, b);
  }
  // Against any other list of tensors (a vector, a lowered command's view), element by element.
  template <
      std::ranges::contiguous_range Tensors,
      typename = std::enable_if_t<std::is_same_v<std::ranges::range_value_t<Tensors>, TensorId> &&
                                  !std::is_same_v<Tensors, TensorList>>>
  friend bool operator==(const TensorList& a, const Tensors& b) {
    return std::ranges::equal(a, b);
  }

 private:
  static constexpr std::uint32_t kLocal = 2;

  [[nodiscard]] bool on_heap() const { return capacity_ > kLocal; }
  void release();  // frees a heap block and goes back to the own room; the size stays
  // Takes over the other list's tensors (or block), leaving it empty; nothing is held here.
  // Inline: every command the planners build moves its list into place once.
  void take(TensorList& other) noexcept {
    size_ = other.size_;
    capacity_ = other.capacity_;
    if (other.on_heap()) {
      heap_ = other.heap_;
    } else {
      local_[0] = other.local_[0];
      local_[1] = other.local_[1];
    }
    other.size_ = 0;
    other.capacity_ = kLocal;
  }

  // The tensors themselves while there are at most kLocal, else their heap block: 24 bytes,
  // as a vector.
  union {
    TensorId local_[kLocal];
    TensorId* heap_;
  };
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = kLocal;
};
static_assert(sizeof(TensorList) == 24);

}  // namespace qel_compiler
