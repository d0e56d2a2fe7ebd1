// A timing checker for the exchange programs of one epoch, for tests.
//
// It replays each tile's program word by word, finds every send and every receive window, and
// checks that each receive selects its sender exactly at send cycle + time_to_mux, takes as
// many words as were sent, lands at an address written into its PIC delay, and that every
// program lasts equally long. It knows the instruction formats, not how the plans were made,
// so it checks the plan builders rather than restating them.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace qel_exchange_testing {

struct SendEvent {
  std::uint32_t cycle = 0;                   // when the send word starts
  std::uint32_t count = 0;                   // words, continuation included
  std::uint32_t byte_address = 0;            // of the data on the sending tile
  std::uint32_t direction = 0;               // of the first packet
  std::uint32_t continuation_direction = 0;  // 0 without a continuation
};

struct ReceiveWindow {
  std::uint32_t select_cycle = 0;  // when the XPIC delay selects the sender
  std::uint16_t sender_physical = 0;
  std::uint32_t count = 0;         // read from the window's length
  std::uint32_t byte_address = 0;  // from the PIC delay's operand
};

struct TileTimeline {
  std::uint32_t cycles = 0;  // the program's length
  std::vector<SendEvent> sends;
  std::vector<ReceiveWindow> receives;
};

// Replays the program of the tile numbered `physical`. Fails on a word that a generated
// exchange program never holds, a flag bit set, an unpatched receive, or a malformed window.
[[nodiscard]] std::expected<TileTimeline, std::string> replay_tile_program(
    std::span<const std::uint32_t> words, std::uint16_t physical);

struct TileProgram {
  std::uint16_t physical = 0;
  std::vector<std::uint32_t> words;
};

// One receive matched with its send.
struct Delivery {
  std::uint16_t sender_physical = 0;
  std::uint16_t receiver_physical = 0;
  std::uint32_t count = 0;
  std::uint32_t source_address = 0;
  std::uint32_t destination_address = 0;
  std::uint32_t send_cycle = 0;
  std::uint32_t select_cycle = 0;
  std::uint32_t direction = 0;
  std::uint32_t continuation_direction = 0;
  friend auto operator<=>(const Delivery&, const Delivery&) = default;
};

// Checks the programs of all tiles of one epoch against each other and returns every delivery,
// sorted. Fails when a receive selects no send of its sender at the right cycle, when counts
// differ, when a packet is routed away from a receiver, when a send reaches nobody, or when
// the programs differ in length.
[[nodiscard]] std::expected<std::vector<Delivery>, std::string> check_exchange_timing(
    std::span<const TileProgram> tiles);

// check_exchange_timing, then requires exactly the `expected` deliveries (in any order).
[[nodiscard]] std::expected<void, std::string> check_exchange_deliveries(
    std::span<const TileProgram> tiles, std::vector<Delivery> expected);

[[nodiscard]] std::string describe(const Delivery& delivery);

}  // namespace qel_exchange_testing
