// Heap blocks of the tensor lists that outgrow their own room.
#include "qel_compiler/tensor_list.hpp"

#include <limits>
#include <memory>

#include "qel_support/check.hpp"

namespace qel_compiler {
namespace {

[[nodiscard]] std::uint32_t list_size(std::size_t size) {
  // A command reading four billion tensors is a bug in its maker, not an input to report.
  QEL_CHECK(size <= std::numeric_limits<std::uint32_t>::max(),
            "a tensor list holds at most 2^32 - 1 tensors", size);
  return static_cast<std::uint32_t>(size);
}

}  // namespace

TensorList::TensorList(std::span<const TensorId> tensors) : local_{} {
  size_ = list_size(tensors.size());
  if (size_ > kLocal) {
    heap_ = std::allocator<TensorId>().allocate(size_);
    capacity_ = size_;
  }
  std::ranges::copy(tensors, data());
}

TensorList& TensorList::operator=(const TensorList& other) {
  if (this != &other) *this = TensorList(other);
  return *this;
}

TensorList& TensorList::operator=(TensorList&& other) noexcept {
  if (this != &other) {
    release();
    take(other);
  }
  return *this;
}

void TensorList::push_back(TensorId tensor) {
  if (size_ == capacity_) {
    const std::uint32_t capacity = list_size(std::size_t{capacity_} * 2);
    TensorId* block = std::allocator<TensorId>().allocate(capacity);
    std::ranges::copy(std::span<const TensorId>(*this), block);
    release();
    heap_ = block;
    capacity_ = capacity;
  }
  data()[size_++] = tensor;
}

void TensorList::release() {
  if (on_heap()) {
    std::allocator<TensorId>().deallocate(heap_, capacity_);
    capacity_ = kLocal;
  }
}

}  // namespace qel_compiler
