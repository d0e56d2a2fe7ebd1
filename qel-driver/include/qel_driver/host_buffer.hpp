// Pinned host memory that the card can be given access to, and an attachment that detaches
// itself. Release order: the attachment first, then its buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "qel_driver/device.hpp"

namespace qel_driver {

// Anonymous private memory with every page populated at creation (no page fault while the card
// uses it), zero-filled once. Unmapped when released.
class HostBuffer {
 public:
  [[nodiscard]] static DriverResult<HostBuffer> allocate(std::size_t size);

  HostBuffer(HostBuffer&& other) noexcept;
  HostBuffer& operator=(HostBuffer&& other) noexcept;
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;
  ~HostBuffer();

  [[nodiscard]] std::uint8_t* data() const { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  [[nodiscard]] std::span<std::uint8_t> bytes_mut() { return {data_, size_}; }

 private:
  HostBuffer(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t* data_;
  std::size_t size_;
};

// A host buffer attached to the card under `index`; detaches it (ignoring failure) when
// released. The buffer must stay mapped while the attachment exists.
class BufferAttachment {
 public:
  [[nodiscard]] static DriverResult<BufferAttachment> attach(Device& device, std::uint32_t index,
                                                             void* address, std::size_t size);

  BufferAttachment(BufferAttachment&& other) noexcept;
  BufferAttachment& operator=(BufferAttachment&& other) noexcept;
  BufferAttachment(const BufferAttachment&) = delete;
  BufferAttachment& operator=(const BufferAttachment&) = delete;
  ~BufferAttachment();

  [[nodiscard]] std::uint32_t index() const { return index_; }

 private:
  BufferAttachment(Device& device, std::uint32_t index) : device_(&device), index_(index) {}

  Device* device_;  // borrowed; null once moved from
  std::uint32_t index_;
};

}  // namespace qel_driver
