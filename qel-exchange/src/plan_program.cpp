// Advances of timed words, their rewriting, and the merging of plan programs into one tile's
// exchange program.
#include "qel_exchange/plan_program.hpp"

#include "qel_support/checked.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

namespace qel_exchange {

ExchangeResult<void> set_instruction_advance(std::uint32_t& instruction, std::uint32_t advance) {
  if (advance == 0) return std::unexpected(ExchangeError::schedule("zero event advance"));
  const std::uint32_t count = advance - 1;
  // Each count field is rewritten in place; the kind, flag and operand bits stay.
  if (is_delay(instruction)) {
    if (!format::kDelay.count.fits(count)) {
      return std::unexpected(ExchangeError::schedule("delay advance overflow"));
    }
    instruction = format::kDelay.count.with(instruction, count);
  } else if (is_pic_delay(instruction)) {
    if (!format::kPicDelay.count.fits(count)) {
      return std::unexpected(ExchangeError::schedule("PIC delay advance overflow"));
    }
    instruction = format::kPicDelay.count.with(instruction, count);
  } else if (is_xpic_delay(instruction)) {
    if (!format::kXpicDelay.count.fits(count)) {
      return std::unexpected(ExchangeError::schedule("XPIC delay advance overflow"));
    }
    instruction = format::kXpicDelay.count.with(instruction, count);
  } else {
    return std::unexpected(ExchangeError::schedule("first scheduled event is not a delay"));
  }
  return {};
}

ExchangeResult<std::uint32_t> plan_event_cycles(std::span<const std::uint32_t> row) {
  std::uint32_t total = 0;
  for (const std::uint32_t word : row) {
    const auto sum = qel_support::checked_add(total, instruction_advance(word));
    if (!sum) return std::unexpected(ExchangeError::schedule("plan event horizon overflow"));
    total = *sum;
  }
  return total;
}

ExchangeResult<void> PlanProgramBuilder::append_scheduled_row(std::span<const std::uint32_t> row) {
  if (row.empty() || row.front() != kPlanEntryWord) {
    return std::unexpected(ExchangeError::schedule("exchange row entry"));
  }
  const auto end = std::ranges::find(row, kReturnWord);
  if (end == row.end()) return std::unexpected(ExchangeError::schedule("exchange row return"));
  const std::span<const std::uint32_t> body(row.begin() + 1, end);

  // Lowering appends over a million rows, so the body is read once and not copied to be
  // rewritten: its first timed word and its length in cycles come from one walk, and the one
  // word that changes is kept aside until the row is known to fit. The sum is taken in 64
  // bits; no row of 32-bit words comes near overflowing it.
  std::size_t first_timed = 0;
  std::uint32_t first_advance = 0;
  for (; first_timed < body.size() && first_advance == 0; ++first_timed) {
    first_advance = instruction_advance(body[first_timed]);
  }
  std::uint64_t body_cycles = first_advance;
  for (std::size_t i = first_timed; i < body.size(); ++i)
    body_cycles += instruction_advance(body[i]);
  // The word found, or the body's end when nothing is timed.
  if (first_advance != 0) --first_timed;
  std::size_t rewritten = body.size();  // the position of the shortened word, if any
  std::uint32_t shortened = 0;
  if (event_cycles != 0) {
    if (first_timed == body.size()) {
      return std::unexpected(ExchangeError::schedule("exchange row has no timed event"));
    }
    if (first_advance <= event_cycles) {
      return std::unexpected(ExchangeError::schedule("overlapping tile exchange roles"));
    }
    shortened = body[first_timed];
    if (auto set = set_instruction_advance(shortened, first_advance - event_cycles); !set) {
      return set;
    }
    rewritten = first_timed;
    // The shortened word takes the program so far out of the row's own cycles.
    body_cycles -= event_cycles;
  }
  // The new end is known before anything is appended, so a row that would overflow the cycle
  // count leaves the builder as it was.
  const std::uint64_t cycles = std::uint64_t{event_cycles} + body_cycles;
  if (body_cycles > std::numeric_limits<std::uint32_t>::max() ||
      cycles > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(ExchangeError::schedule("plan event horizon overflow"));
  }
  const std::size_t start = words.size();
  words.insert(words.end(), body.begin(), body.end());
  if (rewritten != body.size()) words[start + rewritten] = shortened;
  event_cycles = static_cast<std::uint32_t>(cycles);
  return {};
}

ExchangeResult<std::vector<std::uint32_t>> PlanProgramBuilder::finish(std::uint32_t horizon) && {
  if (horizon < event_cycles) {
    return std::unexpected(ExchangeError::schedule("plan horizon precedes tile events"));
  }
  const std::uint32_t padding = horizon - event_cycles;
  if (padding != 0) {
    // A delay holds 19 bits of count; a longer pad would silently wrap and leave this tile
    // out of step with every other tile of the epoch.
    if (!format::kDelay.count.fits(padding - 1)) {
      return std::unexpected(ExchangeError::schedule("plan horizon padding overflow"));
    }
    words.push_back(delay(padding - 1));
  }
  words.push_back(kReturnWord);
  return std::move(words);
}

}  // namespace qel_exchange
