// Timing of exchange programs and the builder that merges one tile's plan programs, in time
// order, into the single timed exchange program it runs for an exchange epoch.
//
// A word's advance is the number of cycles it occupies, read back from its count field; every
// word that is not a delay, PIC or XPIC delay, send or send continuation advances 0.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "qel_exchange/error.hpp"
#include "qel_exchange/words.hpp"

namespace qel_exchange {

// Defined here so that the builder's walk over every word of every row inlines it.
[[nodiscard]] constexpr std::uint32_t instruction_advance(std::uint32_t instruction) {
  if (is_delay(instruction)) return format::kDelay.count.get(instruction) + 1;
  if (is_pic_delay(instruction)) return format::kPicDelay.count.get(instruction) + 1;
  if (is_xpic_delay(instruction)) return format::kXpicDelay.count.get(instruction) + 1;
  if (is_send_continuation(instruction)) {
    return format::continuation_count_minus_one(instruction) + 1;
  }
  if (is_send(instruction)) return format::kSend.count_minus_one.get(instruction) + 1;
  return 0;
}

// Rewrites the count of a delay, PIC delay or XPIC delay so that it advances `advance` cycles,
// keeping its flag and operand. Sends cannot be stretched: any other word fails.
[[nodiscard]] ExchangeResult<void> set_instruction_advance(std::uint32_t& instruction,
                                                           std::uint32_t advance);

// The cycles that the words take in total.
[[nodiscard]] ExchangeResult<std::uint32_t> plan_event_cycles(std::span<const std::uint32_t> row);

// One tile's exchange program for an epoch. Each appended row keeps its events at the cycles it
// was planned for, counted from the start of the epoch: its first timed word, which must be a
// delay of some kind, is shortened by the time the program so far already takes.
struct PlanProgramBuilder {
  std::vector<std::uint32_t> words = {kPlanEntryWord};
  std::uint32_t event_cycles = 0;  // where the program so far ends

  // Appends the timed body of a plan program (entry word to return word). Rows must come in
  // increasing start time, each starting after the program so far ends.
  [[nodiscard]] ExchangeResult<void> append_scheduled_row(std::span<const std::uint32_t> row);

  // Pads the program to exactly `horizon` cycles and closes it with the return word.
  [[nodiscard]] ExchangeResult<std::vector<std::uint32_t>> finish(std::uint32_t horizon) &&;
};

}  // namespace qel_exchange
