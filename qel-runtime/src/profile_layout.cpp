// Decoding a profiled run's host result: each tile's sample words cut out of the profile area
// and paired with its profile steps.
#include "qel_runtime/profile_layout.hpp"

#include <optional>

#include "qel_support/checked.hpp"

namespace qel_runtime {
namespace {

// Assembles a little-endian 32-bit word from the four bytes at `at`. The caller must keep at + 4
// within `bytes`, and decode does this by slicing exactly sample_bytes of storage for each tile.
std::uint32_t word_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 |
         std::uint32_t{bytes[at + 2]} << 16 | std::uint32_t{bytes[at + 3]} << 24;
}

// Bytes of a tile's sample storage: boundary words around the steps, or a word pair per step.
std::optional<std::size_t> sample_bytes(const ProfileTileLayout& tile) {
  using qel_support::checked_add;
  using qel_support::checked_mul;
  const std::size_t steps = tile.steps.size();
  // For example, 3 steps take 24 bytes here, or (3 + 1) × 4 = 16 bytes with boundary samples.
  if (!tile.boundary_samples) return checked_mul<std::size_t>(steps, 8);
  const auto words = checked_add<std::size_t>(steps, 1);
  if (!words) return std::nullopt;
  return checked_mul<std::size_t>(*words, 4);
}

}  // namespace

Result<qel_package::ProfileReport> ProfileLayout::decode(std::span<const std::uint8_t> output,
                                                         std::uint64_t clock_hz) const {
  if (output_offset > output.size()) {
    return std::unexpected(Error("profile output offset exceeds host result"));
  }
  const auto profile = output.subspan(output_offset);
  qel_package::ProfileReport report{.clock_hz = clock_hz, .tiles = {}};
  report.tiles.reserve(tiles.size());
  for (const ProfileTileLayout& tile : tiles) {
    const auto size = sample_bytes(tile);
    if (!size) return std::unexpected(Error("profile sample size overflow"));
    // The offset is compared first and the remaining length is then found by subtraction, so
    // file_offset + size is never computed and cannot overflow.
    if (tile.file_offset > profile.size() || profile.size() - tile.file_offset < *size) {
      return std::unexpected(Error("profile tile range exceeds host result"));
    }
    const auto bytes = profile.subspan(tile.file_offset, *size);
    qel_package::TileProfile out{.physical_tile = tile.physical_tile, .samples = {}};
    out.samples.reserve(tile.steps.size());
    for (std::size_t k = 0; k < tile.steps.size(); ++k) {
      // With boundary samples, step k's end word is step k + 1's start word, so the stride is 4
      // and the last step ends at word `steps`. Otherwise the stride is 8.
      const std::size_t start = tile.boundary_samples ? 4 * k : 8 * k;
      out.samples.push_back({.step = tile.steps[k],
                             .start_cycle = word_at(bytes, start),
                             .end_cycle = word_at(bytes, start + 4)});
    }
    report.tiles.push_back(std::move(out));
  }
  return report;
}

}  // namespace qel_runtime
