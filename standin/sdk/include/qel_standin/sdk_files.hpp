// The two data files of the stand-in SDK: the secondary bootloader (an ELF32 executable for
// machine 248 with one load segment at 0x4c000) and a device configuration image
// ("QELCFG1\0", a record count, then offset/value pairs, all little-endian).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel_support/tile_memory_map.hpp"

namespace qel_standin {

inline constexpr std::size_t kBootloaderMaxBytes = 4096;

// Assembles the bootloader source (one code section, no relocations: it is loaded as is) into
// the executable.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> bootloader_elf(
    std::string_view source);

struct ConfigWrite {
  std::uint32_t offset;
  std::uint32_t value;
};

[[nodiscard]] std::vector<std::uint8_t> configuration_image(std::span<const ConfigWrite> writes);

// A few harmless writes: the transfer setting the host writes itself before attaching buffers,
// and the two host synchronisation registers as a capture of a real card would hold them
// (replay skips those).
[[nodiscard]] std::vector<ConfigWrite> standin_configuration();

}  // namespace qel_standin
