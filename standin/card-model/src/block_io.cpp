// Float ranges of tile memory for the kernels.
#include "block_io.hpp"

#include <bit>

namespace qel_standin::card {

// Tile memory is little-endian; the bytes are copied as they are.
static_assert(std::endian::native == std::endian::little);

bool range_ok(const TileMemory& memory, std::uint32_t address, std::uint64_t bytes,
              std::uint32_t align) {
  return address % align == 0 && memory.contains(address, bytes);
}

bool read_floats(const TileMemory& memory, std::uint32_t address, std::span<float> out) {
  if (!range_ok(memory, address, out.size_bytes(), 4)) return false;
  return memory.read(address, {reinterpret_cast<std::uint8_t*>(out.data()), out.size_bytes()});
}

bool write_floats(TileMemory& memory, std::uint32_t address, std::span<const float> in) {
  if (!range_ok(memory, address, in.size_bytes(), 4)) return false;
  return memory.write(address, {reinterpret_cast<const std::uint8_t*>(in.data()), in.size_bytes()});
}

}  // namespace qel_standin::card
