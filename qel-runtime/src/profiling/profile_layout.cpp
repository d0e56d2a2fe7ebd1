// Decoding a profiled run's host result: each tile's sample words cut out of the profile area
// and paired with its profile steps.
#include "qel_runtime/profile_layout.hpp"

#include <optional>

#include "qel_support/bytes.hpp"
#include "qel_support/checked.hpp"

namespace qel_runtime {
namespace {

// Bytes of a tile's sample storage: boundary words around the steps, or a word pair per step.
std::optional<std::size_t> sample_bytes(const ProfileTileLayout& tile) {
  using qel_support::checked_add;
  using qel_support::checked_mul;
  const std::size_t steps = tile.steps.size();
  if (!tile.boundary_samples) return checked_mul<std::size_t>(steps, 8);
  const auto words = checked_add<std::size_t>(steps, 1);
  if (!words) return std::nullopt;
  return checked_mul<std::size_t>(*words, 4);
}

}  // namespace

Result<DecodedProfile> ProfileLayout::samples(std::span<const std::uint8_t> output,
                                              std::uint64_t clock_hz) const {
  if (output_offset > output.size()) {
    return fail("profile output offset exceeds host result");
  }
  const auto profile = output.subspan(output_offset);
  for (const ProfileTileLayout& tile : tiles) {
    const auto size = sample_bytes(tile);
    if (!size) return fail("profile sample size overflow");
    if (tile.file_offset > profile.size() || profile.size() - tile.file_offset < *size) {
      return fail("profile tile range exceeds host result");
    }
  }
  return DecodedProfile(*this, profile, clock_hz);
}

Result<qel_package::ProfileReport> ProfileLayout::decode(std::span<const std::uint8_t> output,
                                                         std::uint64_t clock_hz) const {
  const auto decoded = samples(output, clock_hz);
  if (!decoded) return std::unexpected(decoded.error());
  qel_package::ProfileReport report{.clock_hz = clock_hz, .tiles = {}};
  report.tiles.reserve(tiles.size());
  for (std::size_t t = 0; t < tiles.size(); ++t) {
    qel_package::TileProfile out{.physical_tile = tiles[t].physical_tile, .samples = {}};
    out.samples.reserve(tiles[t].steps.size());
    for (std::size_t k = 0; k < tiles[t].steps.size(); ++k) {
      out.samples.push_back({.step = tiles[t].steps[k],
                             .start_cycle = decoded->start_cycle(t, k),
                             .end_cycle = decoded->end_cycle(t, k)});
    }
    report.tiles.push_back(std::move(out));
  }
  return report;
}

std::size_t DecodedProfile::tile_count() const { return layout_->tiles.size(); }

std::uint32_t DecodedProfile::physical_tile(std::size_t tile) const {
  return layout_->tiles[tile].physical_tile;
}

std::size_t DecodedProfile::sample_count(std::size_t tile) const {
  return layout_->tiles[tile].steps.size();
}

const qel_package::ProfileStep& DecodedProfile::step(std::size_t tile, std::size_t sample) const {
  return layout_->tiles[tile].steps[sample];
}

// Boundary samples: step k spans words k and k + 1; otherwise a word pair per step.
std::size_t DecodedProfile::start_offset(std::size_t tile, std::size_t sample) const {
  const ProfileTileLayout& layout = layout_->tiles[tile];
  return layout.file_offset + (layout.boundary_samples ? 4 * sample : 8 * sample);
}

std::uint32_t DecodedProfile::start_cycle(std::size_t tile, std::size_t sample) const {
  return qel_support::load_le<std::uint32_t>(profile_, start_offset(tile, sample));
}

std::uint32_t DecodedProfile::end_cycle(std::size_t tile, std::size_t sample) const {
  return qel_support::load_le<std::uint32_t>(profile_, start_offset(tile, sample) + 4);
}

}  // namespace qel_runtime
