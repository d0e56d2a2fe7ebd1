// The memory profile: per tile, which tile-memory regions the schedule uses, for what and
// during which phases, and its writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qel_package/error.hpp"
#include "qel_package/output_file.hpp"

namespace qel_package::memory_profile {

inline constexpr std::uint32_t kSchemaVersion = 1;

// Phase value of a region that stays live to the end of the schedule.
inline constexpr std::uint64_t kForever = UINT64_MAX;

struct MemoryRegion {
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::string category;  // "home", "home_alias", "exchange_staging"
  std::string name;
  std::optional<std::uint64_t> tensor;
  std::uint64_t live_from = 0;
  std::uint64_t live_until = 0;  // kForever: to the end of the schedule
  friend bool operator==(const MemoryRegion&, const MemoryRegion&) = default;
};

struct TileMemory {
  std::uint16_t logical_tile = 0;
  std::uint16_t physical_tile = 0;
  std::vector<MemoryRegion> regions;
  friend bool operator==(const TileMemory&, const TileMemory&) = default;
};

struct MemoryProfile {
  std::uint32_t memory_base = 0;
  std::uint32_t memory_size = 0;
  std::vector<TileMemory> tiles;

  // Writes the profile as one Cap'n Proto message and closes `output`.
  [[nodiscard]] Result<void> write(OutputFile output) const;

  friend bool operator==(const MemoryProfile&, const MemoryProfile&) = default;
};

}  // namespace qel_package::memory_profile
