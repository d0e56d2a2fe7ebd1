// Tile relocations of the Marivane processor (ELF machine 248): how one relocated field of a
// linked image is patched, and the byte and alignment helpers the linker shares with it.
//
// Every failure is ElfError::Link. A failing call leaves the image exactly as it was.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "qel_elf/error.hpp"

namespace qel_elf {

// Patches the field of relocation type `relocation` at `offset` in `image` with `value`
// (target plus addend). `image_base` is the origin of the base-relative types 6 and 9.
//
//   type 3 (20-bit immediate), value 0xfffff, word 0xabc00000  ->  word 0xabcfffff
//
// Range and alignment tests come before any access to the image, and the bounds test is
// against the whole of `image`: callers pass exactly the bytes a field may touch.
[[nodiscard]] std::expected<void, ElfError> apply_relocation(std::span<std::uint8_t> image,
                                                             std::uint64_t offset,
                                                             std::uint32_t relocation,
                                                             std::uint64_t value,
                                                             std::uint32_t image_base);

// The little-endian word at image[offset .. offset + 4), or "relocation outside section".
[[nodiscard]] std::expected<std::uint32_t, ElfError> read_u32(std::span<const std::uint8_t> image,
                                                              std::uint64_t offset);

// Copies `bytes` to image[offset ..]; when they do not all fit, fails with "relocation outside
// section" and writes nothing.
[[nodiscard]] std::expected<void, ElfError> write(std::span<std::uint8_t> image,
                                                  std::uint64_t offset,
                                                  std::span<const std::uint8_t> bytes);

// The smallest multiple of `alignment` (a power of two) that is at least `value`.
[[nodiscard]] std::expected<std::uint64_t, ElfError> align(std::uint64_t value,
                                                           std::uint64_t alignment);

// `align` for a tile address: the result must still be a 32-bit address.
[[nodiscard]] std::expected<std::uint32_t, ElfError> align_address(std::uint32_t address,
                                                                   std::uint64_t alignment);

}  // namespace qel_elf
