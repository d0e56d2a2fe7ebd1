// A kernel's problem shape: a list of unsigned 64-bit extents that copies share.
//
// Every kernel command of the default MLP carries a shape, and lowering copies each command
// into its tile program: one heap list per copy would be some 700,000 allocations. Like Text
// and Metadata, a shape is immutable, so its one block is shared by every copy, which cannot
// observe the sharing; the empty shape needs no block.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

namespace qel_compiler {

class KernelShape {
 public:
  using value_type = std::uint64_t;
  using const_iterator = const std::uint64_t*;
  using iterator = const_iterator;

  KernelShape() noexcept = default;
  KernelShape(std::initializer_list<std::uint64_t> extents)  // NOLINT: reads like a list
      : KernelShape(std::span<const std::uint64_t>(extents.begin(), extents.size())) {}
  explicit KernelShape(std::span<const std::uint64_t> extents);

  KernelShape(const KernelShape& other) noexcept : data_(other.data_), size_(other.size_) {
    retain();
  }
  KernelShape(KernelShape&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  KernelShape& operator=(KernelShape other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    return *this;
  }
  ~KernelShape() { release(); }

  [[nodiscard]] const std::uint64_t* data() const { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] const_iterator begin() const { return data_; }
  [[nodiscard]] const_iterator end() const { return data_ + size_; }
  [[nodiscard]] std::uint64_t operator[](std::size_t i) const { return data_[i]; }
  void clear() { *this = KernelShape(); }

  operator std::span<const std::uint64_t>() const { return {data_, size_}; }  // NOLINT

  friend bool operator==(const KernelShape& a, const KernelShape& b) {
    return std::ranges::equal(a, b);
  }
  friend bool operator==(const KernelShape& a, const std::vector<std::uint64_t>& b) {
    return std::ranges::equal(a, b);
  }

 private:
  void retain() const;
  void release() const;  // frees the block with its last copy

  // The extents follow a reference count in one block; null for the empty shape.
  const std::uint64_t* data_ = nullptr;
  // Shapes have a few extents; a 32-bit count leaves the last four bytes free for a member of
  // an enclosing record that marks the shape [[no_unique_address]] (see SpecializationKey).
  std::uint32_t size_ = 0;
};

}  // namespace qel_compiler
