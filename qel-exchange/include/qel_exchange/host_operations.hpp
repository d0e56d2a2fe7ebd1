// Host phase programs: an operation wrapped between the selection of the tile's host multiplexer
// with its entry synchronisation and the common closing sequence that releases the multiplexer.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "qel_exchange/error.hpp"

namespace qel_exchange {

// `operation` ends with the return word; the result ends with it too.
[[nodiscard]] ExchangeResult<std::vector<std::uint32_t>> wrap_host_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation,
    std::uint32_t entry_sync);

// The request side, entered with 0x4180000f.
[[nodiscard]] ExchangeResult<std::vector<std::uint32_t>> wrap_host_xreq_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation);

// The target side, entered with 0x41800007.
[[nodiscard]] ExchangeResult<std::vector<std::uint32_t>> wrap_host_target_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation);

// For a target that is its own request tile: the request packet at `xreq_packet_address` is sent
// after the first two words of the target operation (its special register setup).
[[nodiscard]] ExchangeResult<std::vector<std::uint32_t>> wrap_combined_host_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation,
    std::uint32_t xreq_packet_address);

}  // namespace qel_exchange
