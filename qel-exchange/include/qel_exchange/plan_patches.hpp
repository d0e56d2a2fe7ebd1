// Rewrites of single plan programs before they are merged: delaying a whole program, writing
// the send and receive addresses, completing a point-to-point receiver, and clearing a send's
// address so that sender programs can be compared regardless of where their data lies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "qel_exchange/error.hpp"
#include "qel_exchange/exchange_plan.hpp"

namespace qel_exchange {

// Makes everything in the row happen `cycles` later by putting a delay after the entry word.
// 0 cycles leaves any row untouched.
[[nodiscard]] ExchangeResult<void> offset_plan(PlanProgram& row, std::uint32_t cycles);

// Writes the word address of the data into the row's send; a continuation carries on from it.
[[nodiscard]] ExchangeResult<void> patch_sender_address(std::span<std::uint32_t> row,
                                                        std::uint32_t byte_address);

// Writes the receive address, a word of the receive window
// (tile_memory::kReceiveWindowBase up to kReceiveWindowEnd), into the row's first PIC delay.
[[nodiscard]] ExchangeResult<void> patch_receiver_address(std::span<std::uint32_t> row,
                                                          std::uint32_t byte_address);

// Clears the address field of the row's first send; returns its index and previous value, or
// nothing when the row has no send.
[[nodiscard]] std::optional<std::pair<std::size_t, std::uint32_t>> normalize_sender_instruction(
    std::span<std::uint32_t> row);

// Turns the receiver array of a point-to-point Plan into a plan program listening to
// `source_physical`.
[[nodiscard]] ExchangeResult<PlanProgram> finalize_point_receiver(const PlanProgram& row,
                                                                  std::uint16_t source_physical);

}  // namespace qel_exchange
