// Where every tile's cycle samples lie in the host result of a profiled run, and how they are
// cut out of it and paired with the profile steps into a profile report.
//
// The profile area follows the graph's own host outputs and holds the tiles' sample storage
// back to back, in logical tile order, without gaps. Samples are little-endian 32-bit words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "qel_package/profile.hpp"
#include "qel_runtime/error.hpp"

namespace qel_runtime {

struct ProfileTileLayout {
  std::uint32_t physical_tile = 0;
  std::size_t file_offset = 0;                  // from the start of the profile area
  std::vector<qel_package::ProfileStep> steps;  // in sample order
  // True: steps.size() + 1 boundary words, step k from word k to word k + 1. False (aggregate
  // profiles only): a start word and an end word per step.
  bool boundary_samples = true;
  friend bool operator==(const ProfileTileLayout&, const ProfileTileLayout&) = default;
};

struct ProfileLayout;

// Where one tile's samples lie, without its steps.
struct ProfileSamplePlace {
  std::uint32_t physical_tile = 0;
  std::size_t file_offset = 0;  // from the start of the profile area
  std::size_t sample_count = 0;
  bool boundary_samples = true;  // as ProfileTileLayout::boundary_samples
  friend bool operator==(const ProfileSamplePlace&, const ProfileSamplePlace&) = default;
};

class DecodedProfile;

// Where every tile's samples lie in the host result, without the steps: all that reading the
// cycles of a run needs once the steps are elsewhere (in a profile message built beforehand).
struct ProfileSamplePlaces {
  std::size_t output_offset = 0;
  std::vector<ProfileSamplePlace> tiles;  // in layout order

  // The samples as ProfileLayout::samples reads and checks them, without steps: the result's
  // step() must not be called. Borrows `output`.
  [[nodiscard]] Result<DecodedProfile> samples(std::span<const std::uint8_t> output,
                                               std::uint64_t clock_hz) const;
};

// The samples of a run read in place from its host result: what ProfileLayout::decode returns,
// without a copy of the tile's step in every sample. Borrows the host result and, for the
// steps, the layout.
class DecodedProfile final : public qel_package::ProfileSamples {
 public:
  [[nodiscard]] std::uint64_t clock_hz() const override { return clock_hz_; }
  [[nodiscard]] std::size_t tile_count() const override { return places_.size(); }
  [[nodiscard]] std::uint32_t physical_tile(std::size_t tile) const override {
    return places_[tile].physical_tile;
  }
  [[nodiscard]] std::size_t sample_count(std::size_t tile) const override {
    return places_[tile].sample_count;
  }
  // Aborts when the samples were read from places alone.
  [[nodiscard]] const qel_package::ProfileStep& step(std::size_t tile,
                                                     std::size_t sample) const override;
  [[nodiscard]] std::uint32_t start_cycle(std::size_t tile, std::size_t sample) const override;
  [[nodiscard]] std::uint32_t end_cycle(std::size_t tile, std::size_t sample) const override;

 private:
  friend struct ProfileSamplePlaces;
  friend struct ProfileLayout;
  DecodedProfile(std::vector<ProfileSamplePlace> places, const ProfileLayout* layout,
                 std::span<const std::uint8_t> profile, std::uint64_t clock_hz)
      : places_(std::move(places)), layout_(layout), profile_(profile), clock_hz_(clock_hz) {}
  [[nodiscard]] std::size_t start_offset(std::size_t tile, std::size_t sample) const;

  std::vector<ProfileSamplePlace> places_;
  const ProfileLayout* layout_;            // null: no steps
  std::span<const std::uint8_t> profile_;  // the profile area of the host result
  std::uint64_t clock_hz_;
};

struct ProfileLayout {
  // Where the profile area begins in the host result: the host buffer size of all the graph's
  // host outputs together.
  std::size_t output_offset = 0;
  std::vector<ProfileTileLayout> tiles;  // one per tile program, in logical tile order

  // One TileProfile per tile, in layout order, each sample a copy of its step with the raw
  // counter values; `clock_hz` is only copied into the report. Fails when the host result is
  // too short for the profile area.
  [[nodiscard]] Result<qel_package::ProfileReport> decode(std::span<const std::uint8_t> output,
                                                          std::uint64_t clock_hz) const;

  // The same samples, checked as decode checks them, read in place: `output` and the layout
  // must outlive the result.
  [[nodiscard]] Result<DecodedProfile> samples(std::span<const std::uint8_t> output,
                                               std::uint64_t clock_hz) const;

  // Where the samples lie, without the steps.
  [[nodiscard]] ProfileSamplePlaces sample_places() const;

  friend bool operator==(const ProfileLayout&, const ProfileLayout&) = default;
};

// The layout's tiles and steps without any run: what the profile message is built from
// (qel_package::ProfileMessage), each tile's steps free to go once the message holds them.
// Borrows the layout.
class ProfileLayoutSteps final : public qel_package::ProfileSteps {
 public:
  explicit ProfileLayoutSteps(const ProfileLayout& layout) : layout_(&layout) {}
  [[nodiscard]] std::size_t tile_count() const override { return layout_->tiles.size(); }
  [[nodiscard]] std::uint32_t physical_tile(std::size_t tile) const override {
    return layout_->tiles[tile].physical_tile;
  }
  [[nodiscard]] std::size_t sample_count(std::size_t tile) const override {
    return layout_->tiles[tile].steps.size();
  }
  [[nodiscard]] const qel_package::ProfileStep& step(std::size_t tile,
                                                     std::size_t sample) const override {
    return layout_->tiles[tile].steps[sample];
  }

 private:
  const ProfileLayout* layout_;
};

}  // namespace qel_runtime
