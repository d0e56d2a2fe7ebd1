// The stand-in ".gp" container that `vdnc` writes and `vdn-objdump` reads: a magic, then the
// JSON metadata record and the tile object, each behind its little-endian 32-bit length.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace qel_standin {

inline constexpr char kGpMagic[8] = {'Q', 'E', 'L', 'G', 'P', '1', '\0', '\0'};

struct GpContents {
  std::string metadata;              // one JSON object
  std::vector<std::uint8_t> object;  // the ELF32 tile object
  friend bool operator==(const GpContents&, const GpContents&) = default;
};

[[nodiscard]] std::vector<std::uint8_t> write_gp(const GpContents& contents);

// Fails with a short reason when the bytes are not exactly one container.
[[nodiscard]] std::expected<GpContents, std::string> read_gp(std::span<const std::uint8_t> bytes);

}  // namespace qel_standin
