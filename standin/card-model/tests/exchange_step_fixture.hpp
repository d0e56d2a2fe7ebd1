// Tile memories holding one exchange step's rows, for the exchange resolution tests: each tile's
// row is placed at the start of its plan area and entered from there, as the card sees rows that
// packaging put into tile memory. The timing checker's deliveries are the oracle.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "qel_exchange/topology.hpp"
#include "qel_exchange/words.hpp"
#include "qel_exchange_testing/timing_checker.hpp"
#include "qel_standin/card/exchange_resolution.hpp"
#include "qel_standin/tile_memory.hpp"
#include "qel_support/tile_memory_map.hpp"

namespace qel_standin::card::testing {

inline constexpr std::uint32_t kRowAddress = qel_support::tile_memory::kPlanAreaBase;

// The address of word `index` of a row placed by ExchangeStep.
[[nodiscard]] constexpr std::uint32_t row_word(std::size_t index) {
  return kRowAddress + 4 * static_cast<std::uint32_t>(index);
}

// The shared row of a tile that takes no part: entered at its selector-1 sync.
inline const std::vector<std::uint32_t> kInactiveRow = {qel_exchange::kInactiveRowWord, 0x41800001,
                                                        qel_exchange::kReturnWord};

class ExchangeStep {
 public:
  // Places a row that starts with its entry sync word.
  void place_row(std::uint16_t physical, std::span<const std::uint32_t> words) {
    place(physical, words, kRowAddress);
  }
  void place_inactive_row(std::uint16_t physical) {
    place(physical, kInactiveRow, kRowAddress + 4);
  }

  TileMemory& memory(std::uint16_t physical) { return tiles_[physical].memory; }

  // Writes `words` words of a pattern that differs on every tile and at every address.
  void fill(std::uint16_t physical, std::uint32_t address, std::uint32_t words) {
    for (std::uint32_t i = 0; i < words; ++i) {
      const std::uint32_t at = address + 4 * i;
      EXPECT_TRUE(memory(physical).write32(at, std::uint32_t{physical} << 20 ^ at ^ 0x5a5a0000u));
    }
  }

  [[nodiscard]] std::vector<std::uint8_t> bytes(std::uint16_t physical, std::uint32_t address,
                                                std::uint32_t size) {
    std::vector<std::uint8_t> out(size);
    EXPECT_TRUE(memory(physical).read(address, out));
    return out;
  }

  [[nodiscard]] std::vector<ExchangeParticipant> participants() {
    std::vector<ExchangeParticipant> out;
    for (auto& [physical, tile] : tiles_)
      out.push_back({physical, tile.sync_address, &tile.memory});
    return out;
  }

  [[nodiscard]] std::vector<std::uint16_t> tiles() const {
    std::vector<std::uint16_t> out;
    for (const auto& [physical, tile] : tiles_) out.push_back(physical);
    return out;
  }

 private:
  struct Tile {
    TileMemory memory;
    std::uint32_t sync_address = 0;
  };

  void place(std::uint16_t physical, std::span<const std::uint32_t> words, std::uint32_t sync) {
    Tile& tile = tiles_[physical];
    tile.sync_address = sync;
    for (std::size_t i = 0; i < words.size(); ++i) {
      EXPECT_TRUE(tile.memory.write32(row_word(i), words[i]));
    }
  }

  std::map<std::uint16_t, Tile> tiles_;
};

// Resolves the step whose active rows are `programs` (already placed) and requires that every
// tile's receive window then holds what the timing checker's deliveries, applied in send order,
// put there. Fills the data that the deliveries read from outside the receive windows first.
void expect_step_delivers_what_the_checker_predicts(
    ExchangeStep& step, std::span<const qel_exchange_testing::TileProgram> programs,
    const qel_exchange::Topology& topology);

}  // namespace qel_standin::card::testing
