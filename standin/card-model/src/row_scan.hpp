// The row scan: one tile's timed exchange row read from its memory, from the word after the
// row's entry sync to the first return word, into the sends and receive selections that the
// exchange resolution matches across tiles. Every cycle counts from the entry word.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "qel_standin/card/fault.hpp"
#include "qel_standin/tile_memory.hpp"

namespace qel_standin::card {

// A send and the continuations that follow it: one stream of consecutive words.
struct ScannedSend {
  std::uint32_t tile = 0;  // index of the participant
  std::int64_t cycle = 0;  // when the send word starts
  std::uint32_t words = 0;
  std::uint32_t source_address = 0;
  std::uint32_t word_address = 0;  // of the send word
  std::uint8_t directions = 0;     // bit d set when a packet of the stream goes in direction d
};

// The receive multiplexer set to one sender, with the PIC delay that bound its address.
struct ScannedSelect {
  std::uint32_t tile = 0;  // index of the participant
  std::int64_t cycle = 0;  // when the multiplexer switches to the sender
  std::uint16_t sender_physical = 0;
  std::uint32_t receive_address = 0;
  // When the multiplexer next changes (to another sender or to none); absent if never in the row.
  std::optional<std::int64_t> next_change = std::nullopt;
  std::uint32_t xpic_address = 0;
  std::uint32_t pic_address = 0;
  // The cycle from which words land at `receive_address`: the PIC delay's last one, as a
  // select takes effect in the XPIC delay's last cycle.
  std::int64_t pic_effect = 0;
  // The cycle at which the receiver's row ends (every word before its return word, delays
  // included) and the address of that return word: data landing later have no row to land in.
  std::int64_t row_end = 0;
  std::uint32_t return_address = 0;
};

// Every event of one exchange step, all tiles together.
struct StepEvents {
  std::vector<ScannedSend> sends;
  std::vector<ScannedSelect> selects;
};

// The longest row body the scan reads before it gives up.
inline constexpr std::uint32_t kMaxRowWords = 65536;

// Appends the events of the row entered by the sync word at `sync_address` to `events`. On a
// malformed row the fault names the word at fault: an instruction that is not timed, a
// malformed receive or send stream (InvalidExchangeConfiguration), or a row running off tile
// memory (InvalidProgramCounter). The events of the words before it are still appended (a
// select only once its PIC bound it, a stream as far as it got), their `row_end` left unset:
// the caller may check them for an earlier fault but must move no data for that row.
// `tile_count` bounds the senders a receive may select.
[[nodiscard]] std::optional<Fault> scan_exchange_row(const TileMemory& memory,
                                                     std::uint16_t physical,
                                                     std::uint32_t sync_address, std::uint32_t tile,
                                                     std::uint64_t tile_count, StepEvents& events);

}  // namespace qel_standin::card
