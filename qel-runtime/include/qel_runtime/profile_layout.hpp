// Where every tile's cycle samples lie in the host result of a profiled run, and how they are
// cut out of it and paired with the profile steps into a profile report.
//
// The profile area follows the graph's own host outputs and holds the tiles' sample storage
// back to back, in logical tile order, without gaps. Samples are little-endian 32-bit words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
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

// The samples of a run read in place from its host result: what ProfileLayout::decode returns,
// without a copy of the tile's step in every sample. Borrows the layout and the host result.
class DecodedProfile final : public qel_package::ProfileSamples {
 public:
  [[nodiscard]] std::uint64_t clock_hz() const override { return clock_hz_; }
  [[nodiscard]] std::size_t tile_count() const override;
  [[nodiscard]] std::uint32_t physical_tile(std::size_t tile) const override;
  [[nodiscard]] std::size_t sample_count(std::size_t tile) const override;
  [[nodiscard]] const qel_package::ProfileStep& step(std::size_t tile,
                                                     std::size_t sample) const override;
  [[nodiscard]] std::uint32_t start_cycle(std::size_t tile, std::size_t sample) const override;
  [[nodiscard]] std::uint32_t end_cycle(std::size_t tile, std::size_t sample) const override;

 private:
  friend struct ProfileLayout;
  DecodedProfile(const ProfileLayout& layout, std::span<const std::uint8_t> profile,
                 std::uint64_t clock_hz)
      : layout_(&layout), profile_(profile), clock_hz_(clock_hz) {}
  [[nodiscard]] std::size_t start_offset(std::size_t tile, std::size_t sample) const;

  const ProfileLayout* layout_;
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

  friend bool operator==(const ProfileLayout&, const ProfileLayout&) = default;
};

}  // namespace qel_runtime
