// Host-mode sends: the words a host phase program passes to the host multiplexer.
#include "host_mode.hpp"

namespace qel_standin::card {

std::expected<void, FaultCode> host_send(TileState& tile, std::uint32_t words,
                                         std::uint32_t base_word, std::uint8_t direction,
                                         bool continuation) {
  // The send must use the host direction, and the tile's multiplexer register must already select
  // its request group's host multiplexer.
  if (direction != kHostDirection || tile.control[kMuxControl] != host_multiplexer(tile.physical)) {
    return std::unexpected(FaultCode::InvalidExchangeConfiguration);
  }
  // base_word counts words, so base 3 starts at byte 12.
  std::uint32_t address = base_word * 4;
  if (continuation) {
    // A continuation needs an earlier send on this tile and a zero base field.
    if (!tile.host_send_next || base_word != 0) {
      return std::unexpected(FaultCode::InvalidExchangeConfiguration);
    }
    address = *tile.host_send_next;
  }
  for (std::uint32_t i = 0; i < words; ++i) {
    const auto value = tile.memory.read32(address + 4 * i);
    // On a failed read, the words before it stay appended and host_send_next is left unchanged.
    if (!value) return std::unexpected(FaultCode::InvalidMemoryAddress);
    tile.host_stream.push_back(*value);
  }
  // Set even for zero words, so the next continuation starts here.
  tile.host_send_next = address + 4 * words;
  return {};
}

}  // namespace qel_standin::card
