// One tile's memory for the stand-in card: a byte array over a tile address range, accessed
// as little-endian words. Accesses outside the range or off word alignment are refused.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qel_standin {

inline constexpr std::uint32_t kTileMemoryBase = 0x4c000;
inline constexpr std::uint32_t kTileMemoryEnd = 0xe8000;

class TileMemory {
 public:
  // Zero-filled memory for tile addresses base up to, not including, end.
  explicit TileMemory(std::uint32_t base = kTileMemoryBase, std::uint32_t end = kTileMemoryEnd);

  [[nodiscard]] std::uint32_t base() const { return base_; }
  [[nodiscard]] std::uint32_t end() const;
  // True when address .. address + size lies inside the memory.
  [[nodiscard]] bool contains(std::uint32_t address, std::uint64_t size) const;

  // Absent when the word lies outside the memory or the address is not a multiple of 4.
  [[nodiscard]] std::optional<std::uint32_t> read32(std::uint32_t address) const;
  // False, with nothing written, in the same cases.
  [[nodiscard]] bool write32(std::uint32_t address, std::uint32_t value);
  // Copies bytes to address; false, with nothing written, when they do not fit.
  [[nodiscard]] bool write(std::uint32_t address, std::span<const std::uint8_t> bytes);

 private:
  std::uint32_t base_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace qel_standin
