// The bytes of one tile's host plans at their final addresses: each phase program, each active
// phase's packet words and the run tables that the runtime's host-run routine reads, and the
// bounded writers that tile image assembly also uses for the exchange plan area.
//
// A run table holds one descriptor of three little-endian words per phase of the run, with no
// header or terminator (the run length travels with the call):
//   word 0: the staged copy destination, on the transfer's own tile only; otherwise 0
//   word 1: bits 0-22 the copy word count (0 without a destination), bit 23 set for packets
//           copied to the second slot, bits 24-31 the packet word count
//   word 2: the tile address of the phase's packet words
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "qel_runtime/error.hpp"
#include "qel_runtime/static_host_layout.hpp"
#include "qel_runtime/tile_host_plans.hpp"

namespace qel_runtime {

// One tile's final host plans beside the combined transfer list, both borrowed.
struct StaticHostPacketLayout {
  std::span<const StaticHostTransfer> transfers;
  std::uint32_t idle_address = 0;
  std::span<const ActiveHostPhase> active;  // ascending phase

  [[nodiscard]] static StaticHostPacketLayout of(std::span<const StaticHostTransfer> transfers,
                                                 const TileHostPlans& plans) {
    return {transfers, plans.idle_address, plans.active};
  }
};

// A writable image of tile memory from `base`.
struct ByteRegion {
  std::uint32_t base = 0;
  std::span<std::uint8_t> bytes;
};

inline constexpr std::uint32_t kDescriptorWords = 3;
inline constexpr std::uint32_t kDescriptorCopyWordsLimit = 0x800000;
inline constexpr std::uint32_t kDescriptorSecondSlotFlag = 0x800000;
inline constexpr std::uint32_t kDescriptorPacketWordsLimit = 256;

// The descriptor of one phase of a run on `physical_tile`. Fails when a count does not fit its
// field or the packet goes to neither slot.
[[nodiscard]] Result<std::array<std::uint32_t, kDescriptorWords>> host_run_descriptor(
    std::uint16_t physical_tile, const StaticHostTransfer& transfer, const HostPacketCopy& copy);

// Writes the programs, packets and run tables of `physical_tile` into whichever of `regions`
// holds each object.
[[nodiscard]] Result<void> write_static_host_plans(std::uint16_t physical_tile,
                                                   const StaticHostPacketLayout& layout,
                                                   std::span<const ByteRegion> regions);

// `bytes` at `address` of the exchange plan area, which starts at kPlanAreaBase.
[[nodiscard]] Result<void> write_plan_bytes(std::span<std::uint8_t> plan_region,
                                            std::uint32_t address,
                                            std::span<const std::uint8_t> bytes);

// `bytes` at `address` of the region that starts at `base`, which must hold all of them.
[[nodiscard]] Result<void> write_region_bytes(std::span<std::uint8_t> region, std::uint32_t base,
                                              std::uint32_t address,
                                              std::span<const std::uint8_t> bytes);

// `bytes` at `address` of the first region in list order that holds all of them.
[[nodiscard]] Result<void> write_sparse_region_bytes(std::span<const ByteRegion> regions,
                                                     std::uint32_t address,
                                                     std::span<const std::uint8_t> bytes);

}  // namespace qel_runtime
