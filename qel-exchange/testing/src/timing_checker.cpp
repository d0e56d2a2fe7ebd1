// Replays tile exchange programs and matches each receive window with the send it listens to.
#include "qel_exchange_testing/timing_checker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <variant>

#include "qel_exchange/decode.hpp"
#include "qel_exchange/plan_patches.hpp"
#include "qel_exchange/plan_program.hpp"
#include "qel_exchange/topology.hpp"
#include "qel_exchange/words.hpp"
#include "qel_support/tile_memory_map.hpp"

namespace qel_exchange_testing {
namespace {

using qel_exchange::instruction_advance;

// Subtracted, together with the receiver's phase, from a window's length to give its word count.
// At physical 64 the phase is 2, so a 75-cycle window reads as 75 - 2 - 57 = 16 words.
constexpr std::uint32_t kWindowOverhead = 57;  // cycles of a receive window beyond phase + count

// The decoded word if it is a T, else null.
template <class T>
[[nodiscard]] std::optional<T> decoded_as(std::uint32_t word) {
  // Yields nullopt both when the word does not decode and when it decodes as another format, so
  // each caller tests one format with one check.
  const auto instruction = qel_exchange::decode_tile_word(word);
  if (!instruction || !std::holds_alternative<T>(*instruction)) return std::nullopt;
  return std::get<T>(*instruction);
}

// Returns an unexpected so that a replay can return it directly as its own result. The index
// counts from the entry word at 0, and the word is printed as eight hex digits.
std::unexpected<std::string> fail(std::uint16_t physical, std::size_t index, std::uint32_t word,
                                  std::string_view why) {
  return std::unexpected(fmt::format("tile {} word {} (0x{:08x}): {}", physical, index, word, why));
}

}  // namespace

// Walks the body between the entry and return words with a 64-bit cycle clock. Plain delays only
// advance the clock. A send, together with a continuation directly after it, becomes one SendEvent
// at the cycle it starts. An XPIC delay naming a real source opens a receive window, which is
// consumed up to and including its closing delay.
std::expected<TileTimeline, std::string> replay_tile_program(std::span<const std::uint32_t> words,
                                                             std::uint16_t physical) {
  using namespace qel_exchange;
  using namespace qel_exchange::instruction;
  if (words.size() < 2 || words.front() != kPlanEntryWord || words.back() != kReturnWord) {
    return std::unexpected(fmt::format(
        "tile {}: a program starts with the entry word and ends with the return word", physical));
  }
  TileTimeline timeline;
  // The clock is 64 bits so the summed advances cannot wrap before the length check after the
  // loop.
  std::uint64_t cycle = 0;
  const std::size_t body_end = words.size() - 1;
  for (std::size_t i = 1; i < body_end; ++i) {
    const std::uint32_t word = words[i];
    // Decoded before the chain because the receive branch needs it once the delay and send tests
    // have failed.
    const auto xpic = decoded_as<XpicDelay>(word);
    if (is_delay(word)) {
      cycle += instruction_advance(word);
    } else if (const auto sent = decoded_as<Send>(word)) {
      // The send's word count is taken from its own cycle advance, and its byte address is the
      // word operand times 4.
      SendEvent send{static_cast<std::uint32_t>(cycle), instruction_advance(word),
                     sent->base_word * 4, sent->direction, 0};
      cycle += instruction_advance(word);
      // Only directions 1 to 3 are accepted. Direction 0 fails, as do 4 to 7, which the Send
      // format can hold.
      if (send.direction == 0 || send.direction > 3) return fail(physical, i, word, "direction");
      // Only a continuation immediately after the send, and still inside the body, joins this
      // event.
      if (i + 1 < body_end && is_send_continuation(words[i + 1])) {
        const std::uint32_t next = words[++i];
        const auto continuation = decoded_as<SendContinuation>(next);
        // Bit 20 belongs to no field, and the continuation carries on from the send's data.
        if (continuation->reserved || continuation->base_word != 0) {
          return fail(physical, i, next, "continuation operand");
        }
        send.continuation_direction = continuation->direction;
        if (send.continuation_direction == 0 || send.continuation_direction > 3) {
          return fail(physical, i, next, "direction");
        }
        // The event's count and the clock both grow by the continuation's advance, so the
        // receiver's window must cover the data of both words.
        send.count += instruction_advance(next);
        cycle += instruction_advance(next);
      }
      timeline.sends.push_back(send);
    } else if (xpic && xpic->source != kIdleSource) {
      if (xpic->flag) return fail(physical, i, word, "flag set");
      ReceiveWindow window;
      // The selection happens once the XPIC word's count field has elapsed: an XPIC delay with
      // count 103 right after the entry word selects at cycle 103.
      window.select_cycle = static_cast<std::uint32_t>(cycle + xpic->count);
      window.sender_physical = xpic->source;
      // The clock moves past the XPIC word itself here, so window_cycles below covers only the
      // words inside the window.
      cycle += instruction_advance(word);
      // The window: one PIC delay holding the address, at most one idle selection, and a
      // closing delay.
      std::uint64_t window_cycles = 0;
      int pics = 0;
      int idles = 0;
      for (;;) {
        // Reaching the return word without a plain delay fails, and the failure is reported at the
        // last body word.
        if (++i >= body_end) return fail(physical, i - 1, word, "receive window is not closed");
        const std::uint32_t inner = words[i];
        // Added before the break, so the closing delay's advance is part of the window length.
        window_cycles += instruction_advance(inner);
        if (is_delay(inner)) break;
        const auto inner_xpic = decoded_as<XpicDelay>(inner);
        if (const auto pic = decoded_as<PicDelay>(inner)) {
          // The PIC delay must have a clear flag, and its patch field must hold kReceivePatched.
          if (pic->flag || format::kPicDelay.patch.get(pic->operand) != format::kReceivePatched) {
            return fail(physical, i, inner, "receive address not patched");
          }
          // The destination is the receive window base plus the window_word field, which counts
          // words, times 4 for bytes.
          window.byte_address = qel_support::tile_memory::kReceiveWindowBase +
                                format::kPicDelay.window_word.get(pic->operand) * 4;
          ++pics;
        } else if (inner_xpic && inner_xpic->source == kIdleSource && !inner_xpic->flag) {
          ++idles;
        } else {
          return fail(physical, i, inner, "unexpected word in a receive window");
        }
      }
      // The PIC and idle words may come in either order; the plan tests show both orders, for
      // counts 51 and 52.
      if (pics != 1 || idles > 1) return fail(physical, i, words[i], "malformed receive window");
      // Two cycles per block of 64 physical tiles: physical 64 gives 2, and physical 1409 gives
      // 44.
      const std::uint64_t phase = (std::uint64_t{physical} >> 6) * 2;
      // Rejects a window whose length leaves no words after the phase and the overhead, so the
      // subtraction below cannot underflow.
      if (window_cycles <= phase + kWindowOverhead) {
        return fail(physical, i, words[i], "receive window too short");
      }
      window.count = static_cast<std::uint32_t>(window_cycles - phase - kWindowOverhead);
      // Added after the window, so the next event's cycle starts where the closing delay ends.
      cycle += window_cycles;
      timeline.receives.push_back(window);
    } else {
      return fail(physical, i, word, "not a word of a receive or send");
    }
  }
  // The length must fit the 32-bit cycles field of TileTimeline.
  if (cycle > 0xffffffff) return std::unexpected(fmt::format("tile {}: too long", physical));
  timeline.cycles = static_cast<std::uint32_t>(cycle);
  return timeline;
}

// Replays every tile, then requires one program per tile and equal program lengths. It indexes all
// sends by sender and start cycle, and resolves each receive window to the send its XPIC selection
// implies. Each match is checked for count and direction, and matches are counted so that a send
// no window selects fails.
std::expected<std::vector<Delivery>, std::string> check_exchange_timing(
    std::span<const TileProgram> tiles) {
  // Ordered by physical number, so the length check compares against the lowest-numbered tile and
  // errors come in tile order.
  std::map<std::uint16_t, TileTimeline> timelines;
  for (const auto& tile : tiles) {
    auto timeline = replay_tile_program(tile.words, tile.physical);
    if (!timeline) return std::unexpected(timeline.error());
    if (!timelines.emplace(tile.physical, std::move(*timeline)).second) {
      return std::unexpected(fmt::format("tile {} has two programs", tile.physical));
    }
  }
  // No tiles means no deliveries and no failure.
  if (timelines.empty()) return std::vector<Delivery>{};
  const auto& [first_tile, first] = *timelines.begin();
  for (const auto& [physical, timeline] : timelines) {
    if (timeline.cycles != first.cycles) {
      return std::unexpected(fmt::format("tile {} ends at cycle {}, tile {} at cycle {}", physical,
                                         timeline.cycles, first_tile, first.cycles));
    }
  }

  // Each value is a pointer into a timeline's send vector plus the count of receives matched to
  // that send. The pointers stay valid because timelines is not changed after this point.
  std::map<std::pair<std::uint16_t, std::uint32_t>, std::pair<const SendEvent*, int>> sends;
  for (const auto& [physical, timeline] : timelines) {
    for (const auto& send : timeline.sends) sends[{physical, send.cycle}] = {&send, 0};
  }

  std::vector<Delivery> deliveries;
  for (const auto& [receiver, timeline] : timelines) {
    for (const auto& window : timeline.receives) {
      // Signed, since time_to_mux can be negative: a select at cycle 103 with a mux time of -28
      // looks for a send at cycle 131.
      const std::int64_t send_cycle = std::int64_t{window.select_cycle} -
                                      qel_exchange::time_to_mux(window.sender_physical, receiver);
      // A negative cycle cannot start a send, so it is treated as not found.
      const auto found =
          send_cycle < 0
              ? sends.end()
              : sends.find({window.sender_physical, static_cast<std::uint32_t>(send_cycle)});
      if (found == sends.end()) {
        return std::unexpected(
            fmt::format("tile {} selects tile {} at cycle {}, which sends nothing at cycle {}",
                        receiver, window.sender_physical, window.select_cycle, send_cycle));
      }
      const SendEvent& send = *found->second.first;
      // A multicast send is matched by several receivers and is counted once per match.
      ++found->second.second;
      if (send.count != window.count) {
        return std::unexpected(fmt::format("tile {} receives {} words from tile {}, which sends {}",
                                           receiver, window.count, window.sender_physical,
                                           send.count));
      }
      const std::uint32_t towards = qel_exchange::direction(window.sender_physical, receiver);
      // Both the first packet and the continuation are checked. Direction 0 marks a missing
      // continuation, and direction 3 is accepted for every receiver.
      for (const std::uint32_t packet : {send.direction, send.continuation_direction}) {
        if (packet != 0 && packet != 3 && packet != towards) {
          return std::unexpected(fmt::format("tile {} sends away from tile {} at cycle {}",
                                             window.sender_physical, receiver, send.cycle));
        }
      }
      deliveries.push_back({window.sender_physical, receiver, send.count, send.byte_address,
                            window.byte_address, send.cycle, window.select_cycle, send.direction,
                            send.continuation_direction});
    }
  }
  // A send that no window selected still has a count of 0 here.
  for (const auto& [key, entry] : sends) {
    if (entry.second == 0) {
      return std::unexpected(
          fmt::format("tile {} sends at cycle {} to nobody", key.first, key.second));
    }
  }
  // Ordered by the defaulted comparison, field by field, starting with the sender's physical
  // number.
  std::ranges::sort(deliveries);
  return deliveries;
}

// Gives one line per delivery for failure messages, with both addresses in hex.
std::string describe(const Delivery& d) {
  return fmt::format(
      "{} -> {}: {} words 0x{:x} -> 0x{:x}, sent at {} selected at {}, directions {}/{}",
      d.sender_physical, d.receiver_physical, d.count, d.source_address, d.destination_address,
      d.send_cycle, d.select_cycle, d.direction, d.continuation_direction);
}

// expected arrives by value so it can be sorted in place. set_difference needs both ranges sorted,
// and the timing result already is.
std::expected<void, std::string> check_exchange_deliveries(std::span<const TileProgram> tiles,
                                                           std::vector<Delivery> expected) {
  const auto found = check_exchange_timing(tiles);
  if (!found) return std::unexpected(found.error());
  std::ranges::sort(expected);
  if (*found == expected) return {};
  std::vector<Delivery> missing;
  std::vector<Delivery> unexpected;
  // missing holds expected deliveries that were not found, and unexpected holds the reverse.
  // Repeats are counted, so an extra duplicate shows up as well.
  std::ranges::set_difference(expected, *found, std::back_inserter(missing));
  std::ranges::set_difference(*found, expected, std::back_inserter(unexpected));
  std::string text = "deliveries differ";
  for (const auto& d : missing) text += "\n  missing: " + describe(d);
  for (const auto& d : unexpected) text += "\n  unexpected: " + describe(d);
  return std::unexpected(text);
}

}  // namespace qel_exchange_testing
