// Decoding a profiled run's host result: each tile's sample words cut out of the profile area
// and paired with its profile steps.
#include "qel_runtime/profile_layout.hpp"

#include <optional>

#include "qel_support/bytes.hpp"
#include "qel_support/check.hpp"
#include "qel_support/checked.hpp"

namespace qel_runtime {
namespace {

// Bytes of a tile's sample storage: boundary words around the steps, or a word pair per step.
std::optional<std::size_t> sample_bytes(const ProfileSamplePlace& tile) {
  using qel_support::checked_add;
  using qel_support::checked_mul;
  // For example, 3 samples take 24 bytes, or 16 bytes with boundary samples.
  if (!tile.boundary_samples) return checked_mul<std::size_t>(tile.sample_count, 8);
  const auto words = checked_add<std::size_t>(tile.sample_count, 1);
  if (!words) return std::nullopt;
  return checked_mul<std::size_t>(*words, 4);
}

}  // namespace

// Copies only what is needed to locate each tile's samples. The sample count is taken from
// steps.size(), but the steps themselves are not copied.
ProfileSamplePlaces ProfileLayout::sample_places() const {
  ProfileSamplePlaces places{.output_offset = output_offset, .tiles = {}};
  places.tiles.reserve(tiles.size());
  for (const ProfileTileLayout& tile : tiles) {
    places.tiles.push_back({.physical_tile = tile.physical_tile,
                            .file_offset = tile.file_offset,
                            .sample_count = tile.steps.size(),
                            .boundary_samples = tile.boundary_samples});
  }
  return places;
}

Result<DecodedProfile> ProfileSamplePlaces::samples(std::span<const std::uint8_t> output,
                                                    std::uint64_t clock_hz) const {
  if (output_offset > output.size()) {
    return fail("profile output offset exceeds host result");
  }
  const auto profile = output.subspan(output_offset);
  // Every tile's byte range is checked before anything is read, so start_cycle and end_cycle later
  // stay inside the profile area. One out-of-range tile fails the whole result.
  for (const ProfileSamplePlace& tile : tiles) {
    const auto size = sample_bytes(tile);
    if (!size) return fail("profile sample size overflow");
    if (tile.file_offset > profile.size() || profile.size() - tile.file_offset < *size) {
      return fail("profile tile range exceeds host result");
    }
  }
  // The layout is left null here, so step() cannot be used on a result taken from the sample
  // places alone.
  return DecodedProfile(tiles, nullptr, profile, clock_hz);
}

Result<DecodedProfile> ProfileLayout::samples(std::span<const std::uint8_t> output,
                                              std::uint64_t clock_hz) const {
  auto decoded = sample_places().samples(output, clock_hz);
  // Setting the back-pointer is what allows step() to work. From then on the DecodedProfile refers
  // to this ProfileLayout, so the layout must outlive it.
  if (decoded) decoded->layout_ = this;
  return decoded;
}

Result<qel_package::ProfileReport> ProfileLayout::decode(std::span<const std::uint8_t> output,
                                                         std::uint64_t clock_hz) const {
  // decode relies on the range checks made in samples, and does no bounds checks of its own before
  // reading words.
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

const qel_package::ProfileStep& DecodedProfile::step(std::size_t tile, std::size_t sample) const {
  // Only a DecodedProfile produced by ProfileLayout::samples has a layout, so this check fails for
  // one produced by ProfileSamplePlaces::samples.
  QEL_CHECK(layout_ != nullptr, "profile samples read from their places alone have no steps", tile,
            sample);
  return layout_->tiles[tile].steps[sample];
}

// Boundary samples: step k spans words k and k + 1; otherwise a word pair per step.
std::size_t DecodedProfile::start_offset(std::size_t tile, std::size_t sample) const {
  const ProfileSamplePlace& place = places_[tile];
  // Offsets are relative to the profile area, after output_offset. For example, at file_offset 64,
  // sample 2 starts at 72 with boundary samples, and its end word at 76 is sample 3's start;
  // without boundary samples it starts at 80 and ends at 84.
  return place.file_offset + (place.boundary_samples ? 4 * sample : 8 * sample);
}

std::uint32_t DecodedProfile::start_cycle(std::size_t tile, std::size_t sample) const {
  // Each cycle word is read as little-endian 32 bits.
  return qel_support::load_le<std::uint32_t>(profile_, start_offset(tile, sample));
}

std::uint32_t DecodedProfile::end_cycle(std::size_t tile, std::size_t sample) const {
  return qel_support::load_le<std::uint32_t>(profile_, start_offset(tile, sample) + 4);
}

}  // namespace qel_runtime
