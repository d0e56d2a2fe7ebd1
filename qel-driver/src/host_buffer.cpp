// Pinned host buffers and their attachment to the card.
#include "qel_driver/host_buffer.hpp"

#include <sys/mman.h>

#include <cstring>
#include <limits>
#include <utility>

#include "qel_driver/card_interface.hpp"

namespace qel_driver {

namespace ci = card_interface;

// MAP_POPULATE asks the kernel to fault the pages in at once. A size of 0 makes mmap fail, so a
// caller wanting an empty buffer must ask for at least one byte, as HostSession::create does.
DriverResult<HostBuffer> HostBuffer::allocate(std::size_t size) {
  void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  // io_error reads errno at once, so nothing may run between mmap and this call.
  if (mapping == MAP_FAILED) return std::unexpected(io_error("allocate pinned host buffer"));
  // Anonymous pages already read zero; the explicit fill keeps the contract independent of how
  // the memory was obtained.
  std::memset(mapping, 0, size);
  return HostBuffer(static_cast<std::uint8_t*>(mapping), size);
}

HostBuffer::HostBuffer(HostBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

HostBuffer& HostBuffer::operator=(HostBuffer&& other) noexcept {
  if (this != &other) {
    // The buffer's own mapping is unmapped before it takes over the source's; self-assignment
    // changes nothing.
    if (data_ != nullptr) (void)::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

HostBuffer::~HostBuffer() {
  if (data_ != nullptr) (void)::munmap(data_, size_);
}

// The size checks come before any ioctl: a size of 4096 passes, while 0 and anything above
// 4294967295 are refused with an invalid-data error.
DriverResult<void> Device::attach_buffer(std::uint32_t index, void* address, std::size_t size) {
  // "too large" is tested first: a size of 2^32 would otherwise pass the narrowing as 0.
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(DriverError::invalid("host buffer too large"));
  }
  if (size == 0) return std::unexpected(DriverError::invalid("empty host buffer"));
  // The host pointer travels as a 64-bit integer inside AttachBufferData, which is handed to the
  // ioctl by pointer.
  AttachBufferData data{
      .index = index,
      .size = static_cast<std::uint32_t>(size),
      .address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(address))};
  return ioctl_pointer(ci::kAttachHostBuffer, &data, "attach host buffer");
}

void Device::detach_buffer(std::uint32_t index) {
  // A detach that fails leaves nothing the host could do about it.
  (void)ioctl_value(ci::kDetachHostBuffer, index, "detach host buffer");
}

// One request with the value 0 detaches without naming an index.
DriverResult<void> Device::detach_all_buffers() {
  return ioctl_value(ci::kDetachAllHostBuffers, 0, "detach all host buffers");
}

DriverResult<BufferAttachment> BufferAttachment::attach(Device& device, std::uint32_t index,
                                                        void* address, std::size_t size) {
  // The guard is built only after the attach succeeded, so a failed attach never leads to a
  // detach.
  if (auto attached = device.attach_buffer(index, address, size); !attached) {
    return std::unexpected(std::move(attached.error()));
  }
  return BufferAttachment(device, index);
}

BufferAttachment::BufferAttachment(BufferAttachment&& other) noexcept
    : device_(std::exchange(other.device_, nullptr)), index_(other.index_) {}

BufferAttachment& BufferAttachment::operator=(BufferAttachment&& other) noexcept {
  if (this != &other) {
    // Detaches its own index before taking over the source's, so the old attachment is not left
    // behind.
    if (device_ != nullptr) device_->detach_buffer(index_);
    device_ = std::exchange(other.device_, nullptr);
    index_ = other.index_;
  }
  return *this;
}

BufferAttachment::~BufferAttachment() {
  // A moved-from attachment has a null device and detaches nothing.
  if (device_ != nullptr) device_->detach_buffer(index_);
}

}  // namespace qel_driver
