// The native services behind `svc N`. A service runs with the tile's pc at its svc word and
// either lets execution go on at the next word, or has moved the pc itself (a nested call into
// tile code, a block, the completion trap), or refuses with a fault code at the svc word.
#pragma once

#include <cstdint>
#include <expected>

#include "qel_standin/card/fault.hpp"
#include "qel_standin/card/tile_state.hpp"

namespace qel_standin::card {

enum class ServiceFlow : std::uint8_t {
  Next,   // continue at the word after the svc word
  Moved,  // the service set the pc (or stopped or blocked the tile)
};
using ServiceResult = std::expected<ServiceFlow, FaultCode>;

// Dispatches service `number`; an unknown number is an invalid instruction.
[[nodiscard]] ServiceResult run_service(TileState& tile, std::uint32_t number);

// One service each (services/*.cpp).
[[nodiscard]] ServiceResult service_worker_barrier(TileState& tile);
[[nodiscard]] ServiceResult service_complete(TileState& tile);
[[nodiscard]] ServiceResult service_sample_cycle(TileState& tile);
[[nodiscard]] ServiceResult service_sample_cycle_next(TileState& tile);
[[nodiscard]] ServiceResult service_template_patch(TileState& tile);
[[nodiscard]] ServiceResult service_exchange_compute_run(TileState& tile);
[[nodiscard]] ServiceResult service_host_run(TileState& tile);
[[nodiscard]] ServiceResult service_repeat_call(TileState& tile);
// svc 0x20-0x24 and 0x30: the kernels on the registers their entries set.
[[nodiscard]] ServiceResult service_kernel(TileState& tile, std::uint32_t number);

// The worker area of the tile's synchronisation area, 224 bytes after its completion word (whose
// address the start routine hands over in control register 240): kernels start their workers
// there, and the sample routines keep the next sample's slot there.
[[nodiscard]] inline std::uint32_t worker_area(const TileState& tile) {
  constexpr std::uint32_t kWorkerAreaOffset = 224;
  return tile.control[control::kCompletionAddress] + kWorkerAreaOffset;
}

// Word access for services: outside tile memory or off alignment is an invalid address.
[[nodiscard]] inline std::expected<std::uint32_t, FaultCode> load_word(const TileState& tile,
                                                                       std::uint32_t address) {
  if (const auto value = tile.memory.read32(address)) return *value;
  return std::unexpected(FaultCode::InvalidMemoryAddress);
}
[[nodiscard]] inline std::expected<void, FaultCode> store_word(TileState& tile,
                                                               std::uint32_t address,
                                                               std::uint32_t value) {
  if (tile.memory.write32(address, value)) return {};
  return std::unexpected(FaultCode::InvalidMemoryAddress);
}

// Continue the innermost frame of their kind: after its wait was released, or when the tile
// code it called reached kResumeAddress.
[[nodiscard]] ServiceResult continue_exchange_compute_run(TileState& tile);
[[nodiscard]] ServiceResult continue_host_run(TileState& tile);
// Continues the innermost frame, whichever service pushed it.
[[nodiscard]] ServiceResult continue_service_frame(TileState& tile);

}  // namespace qel_standin::card
