// Word access to the stand-in tile memory.
#include "qel_standin/tile_memory.hpp"

#include <algorithm>
#include <cassert>

namespace qel_standin {

TileMemory::TileMemory(std::uint32_t base, std::uint32_t end) : base_(base) {
  assert(end >= base);
  bytes_.assign(end - base, 0);
}

std::uint32_t TileMemory::end() const { return base_ + static_cast<std::uint32_t>(bytes_.size()); }

bool TileMemory::contains(std::uint32_t address, std::uint64_t size) const {
  // Written so that nothing can overflow: offset >= count || count - offset < size.
  if (address < base_) return false;
  const std::uint64_t offset = address - base_;
  return offset <= bytes_.size() && bytes_.size() - offset >= size;
}

std::optional<std::uint32_t> TileMemory::read32(std::uint32_t address) const {
  if (address % 4 != 0 || !contains(address, 4)) return std::nullopt;
  const std::size_t offset = address - base_;
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = value << 8 | bytes_[offset + static_cast<std::size_t>(i)];
  }
  return value;
}

bool TileMemory::write32(std::uint32_t address, std::uint32_t value) {
  if (address % 4 != 0 || !contains(address, 4)) return false;
  const std::size_t offset = address - base_;
  for (std::size_t i = 0; i < 4; ++i) {
    bytes_[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  return true;
}

bool TileMemory::write(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  if (!contains(address, bytes.size())) return false;
  std::ranges::copy(bytes, bytes_.begin() + static_cast<std::ptrdiff_t>(address - base_));
  return true;
}

}  // namespace qel_standin
