// svc 7: applies one patch group to a half of a template record. The template call frame at
// [m11] holds the primary record address in word 0 and the secondary in word 1; m7 picks the
// half and m3 points at the group:
//   word 0: first slot | group count << 16;
//   one changed mask per group of 32 slots (bit b of mask i names slot start + 32i + b);
//   flag words, one bit per changed slot in mask then bit order: 1 narrow delta, 0 wide word;
//   the narrow deltas, two signed 16-bit values per word, low half first;
//   the wide words.
// A delta adds to the slot's word modulo 2^32; a wide word replaces it.
#include <bit>
#include <utility>
#include <vector>

#include "../cycle_costs.hpp"
#include "../services.hpp"

namespace qel_standin::card {

ServiceResult service_template_patch(TileState& tile) {
  const std::uint32_t half = tile.m[7];
  if (half > 1) return std::unexpected(FaultCode::InvalidOperand);
  const auto record = load_word(tile, tile.m[reg::kStack] + 4 * half);
  if (!record) return std::unexpected(record.error());

  std::uint32_t cursor = tile.m[3];
  const auto next = [&]() { return load_word(tile, std::exchange(cursor, cursor + 4)); };

  const auto head = next();
  if (!head) return std::unexpected(head.error());
  const std::uint32_t first_slot = *head & 0xffff;
  const std::uint32_t groups = *head >> 16;

  std::vector<std::uint32_t> slots;
  for (std::uint32_t g = 0; g < groups; ++g) {
    const auto mask = next();
    if (!mask) return std::unexpected(mask.error());
    for (std::uint32_t bits = *mask; bits != 0; bits &= bits - 1) {
      slots.push_back(first_slot + 32 * g + static_cast<std::uint32_t>(std::countr_zero(bits)));
    }
  }
  std::vector<bool> narrow(slots.size());
  std::size_t narrow_count = 0;
  for (std::size_t chunk = 0; chunk < slots.size(); chunk += 32) {
    const auto flags = next();
    if (!flags) return std::unexpected(flags.error());
    for (std::size_t k = chunk; k < slots.size() && k < chunk + 32; ++k) {
      narrow[k] = ((*flags >> (k - chunk)) & 1) != 0;
      if (narrow[k]) ++narrow_count;
    }
  }
  std::vector<std::int16_t> deltas;
  for (std::size_t i = 0; i < narrow_count; i += 2) {
    const auto pair = next();
    if (!pair) return std::unexpected(pair.error());
    deltas.push_back(static_cast<std::int16_t>(*pair & 0xffff));
    deltas.push_back(static_cast<std::int16_t>(*pair >> 16));
  }

  std::size_t delta_index = 0;
  for (std::size_t k = 0; k < slots.size(); ++k) {
    const std::uint32_t address = *record + 4 * slots[k];
    std::uint32_t value = 0;
    if (narrow[k]) {
      const auto old = load_word(tile, address);
      if (!old) return std::unexpected(old.error());
      value = *old + static_cast<std::uint32_t>(std::int32_t{deltas[delta_index++]});
    } else {
      const auto wide = next();
      if (!wide) return std::unexpected(wide.error());
      value = *wide;
    }
    if (auto s = store_word(tile, address, value); !s) return std::unexpected(s.error());
  }
  tile.cycles += cycles::template_patch(slots.size());
  return ServiceFlow::Next;
}

}  // namespace qel_standin::card
