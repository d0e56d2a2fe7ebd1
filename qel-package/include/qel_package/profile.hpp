// The cycle profile report: per physical tile, the raw cycle-counter values sampled at the
// start and end of each profiled step, and its writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qel_package/error.hpp"
#include "qel_package/output_file.hpp"

namespace qel_package {

// Numbers are those of the file's StepKind enumerants.
enum class ProfileStepKind : std::uint8_t {
  Exchange = 0,
  Compute = 1,
  Synchronization = 2,
  Idle = 3
};

struct ProfileMetadata {
  std::string name;
  std::string value;
  friend bool operator==(const ProfileMetadata&, const ProfileMetadata&) = default;
};

struct ProfileStep {
  std::uint32_t local_index = 0;  // within the tile's profiled steps
  std::uint32_t phase = 0;
  std::uint32_t epoch = 0;
  std::string operation;
  ProfileStepKind kind = ProfileStepKind::Exchange;
  std::string kernel;  // may be empty
  std::vector<ProfileMetadata> metadata;
  friend bool operator==(const ProfileStep&, const ProfileStep&) = default;
};

// The counter wraps: a duration is end_cycle - start_cycle modulo 2^32.
struct CycleSample {
  ProfileStep step;
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;
  friend bool operator==(const CycleSample&, const CycleSample&) = default;
};

struct TileProfile {
  std::uint32_t physical_tile = 0;
  std::vector<CycleSample> samples;  // in step order
  friend bool operator==(const TileProfile&, const TileProfile&) = default;
};

inline constexpr std::uint32_t kProfileSchemaVersion = 3;

struct ProfileReport {
  std::uint64_t clock_hz = 0;
  std::vector<TileProfile> tiles;

  // Writes the report as one Cap'n Proto message and closes `output`.
  [[nodiscard]] Result<void> write(OutputFile output) const;

  friend bool operator==(const ProfileReport&, const ProfileReport&) = default;
};

}  // namespace qel_package
