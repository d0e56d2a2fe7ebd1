// Small schedule pieces for the exchange and tile-program lowering tests: allocations and
// transfers built in one line.
#pragma once

#include <cstdint>

#include "qel_compiler/schedule.hpp"

namespace qel_compiler::testing {

inline constexpr std::uint32_t kStaging = 0x50000;

inline Allocation home(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address,
                       std::uint32_t size = 64) {
  return Allocation{TensorId{tensor}, tile, address, size, 0, kForever, AllocationKind::Home{}};
}

// A receive area of exchange phase `phase`, live from that phase until the next one, unless
// the lifetime is given.
inline Allocation staging(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address,
                          std::uint64_t phase, std::uint32_t size = 64) {
  return Allocation{TensorId{tensor},
                    tile,
                    address,
                    size,
                    phase,
                    phase + 1,
                    AllocationKind::ExchangeStaging{phase}};
}
inline Allocation staging(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address,
                          std::uint64_t phase, std::uint64_t live_from, std::uint64_t live_until) {
  return Allocation{TensorId{tensor},
                    tile,
                    address,
                    64,
                    live_from,
                    live_until,
                    AllocationKind::ExchangeStaging{phase}};
}

inline Transfer transfer(std::uint16_t source, std::uint16_t destination, std::uint64_t tensor,
                         std::uint32_t bytes = 64) {
  return Transfer{source, destination, TensorId{tensor}, bytes};
}

}  // namespace qel_compiler::testing
