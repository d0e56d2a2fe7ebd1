// Float ranges of tile memory for the kernels: a range must lie inside tile memory and be
// aligned to its element, or the kernel faults with an invalid memory address.
#pragma once

#include <cstdint>
#include <span>

#include "qel_standin/tile_memory.hpp"

namespace qel_standin::card {

// True when `bytes` bytes at `address` lie in tile memory and `address` is a multiple of `align`.
[[nodiscard]] bool range_ok(const TileMemory& memory, std::uint32_t address, std::uint64_t bytes,
                            std::uint32_t align);

// Little-endian floats in and out of tile memory; false when the range is not sound.
[[nodiscard]] bool read_floats(const TileMemory& memory, std::uint32_t address,
                               std::span<float> out);
[[nodiscard]] bool write_floats(TileMemory& memory, std::uint32_t address,
                                std::span<const float> in);

}  // namespace qel_standin::card
