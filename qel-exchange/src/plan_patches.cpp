// Offsets, address patches and point-to-point receiver completion of single plan programs.
#include "qel_exchange/plan_patches.hpp"

#include <algorithm>

#include "qel_exchange/words.hpp"
#include "qel_support/tile_memory_map.hpp"

namespace qel_exchange {

namespace tile_memory = qel_support::tile_memory;

namespace {

// One delay word holds the whole offset.
constexpr std::uint32_t kLargestOffset = format::kDelay.count.max() + 1;

}  // namespace

ExchangeResult<void> offset_plan(PlanProgram& row, std::uint32_t cycles) {
  // Zero cycles leave the row unchanged.
  if (cycles == 0) return {};
  if (row[0] != kPlanEntryWord)
    return std::unexpected(ExchangeError::schedule("plan offset entry"));
  // end is the index of the first return word.
  const auto end = static_cast<std::size_t>(std::ranges::find(row, kReturnWord) - row.begin());
  if (end == row.size()) return std::unexpected(ExchangeError::schedule("plan offset return"));
  // One slot must follow the return because the body moves right by one. The delay stores cycles -
  // 1, so offsets run from 1 up to the count field's maximum plus 1.
  if (end + 1 >= row.size() || cycles > kLargestOffset) {
    return std::unexpected(ExchangeError::schedule("plan offset range"));
  }
  // Words from slot 1 through the return move one place right, overwriting the word after the
  // return, and the delay takes slot 1. With 10 cycles, [entry, a, ret, x] becomes [entry,
  // delay(9), a, ret].
  std::copy_backward(row.begin() + 1, row.begin() + static_cast<std::ptrdiff_t>(end) + 1,
                     row.begin() + static_cast<std::ptrdiff_t>(end) + 2);
  row[1] = delay(cycles - 1);
  return {};
}

ExchangeResult<void> patch_sender_address(std::span<std::uint32_t> row,
                                          std::uint32_t byte_address) {
  // Byte 0x100 becomes base word 0x40. Only the first send word of the row is patched, and only
  // its base field changes.
  const std::uint32_t base_word = byte_address / 4;
  if (byte_address % 4 != 0 || !format::kSend.base_word.fits(base_word)) {
    return std::unexpected(ExchangeError::address(byte_address));
  }
  const auto send = std::ranges::find_if(row, is_send);
  if (send == row.end()) return std::unexpected(ExchangeError::address(byte_address));
  *send = format::kSend.base_word.with(*send, base_word);
  return {};
}

ExchangeResult<void> patch_receiver_address(std::span<std::uint32_t> row,
                                            std::uint32_t byte_address) {
  if (byte_address < tile_memory::kReceiveWindowBase || byte_address % 4 != 0 ||
      byte_address >= tile_memory::kReceiveWindowEnd) {
    return std::unexpected(ExchangeError::address(byte_address));
  }
  // The window word counts 4-byte words from the window base, so base + 40 gives 10; it goes into
  // the first PIC delay word.
  const std::uint32_t window_word = (byte_address - tile_memory::kReceiveWindowBase) / 4;
  const auto pic = std::ranges::find_if(row, is_pic_delay);
  if (pic == row.end()) return std::unexpected(ExchangeError::address(byte_address));
  // The patch bits are set over whatever bits 13-17 held: bits 13, 15 and 17 are kept.
  *pic = format::kPicDelay.window_word.with(*pic, window_word) |
         format::kPicDelay.patch.put(format::kReceivePatched);
  return {};
}

std::optional<std::pair<std::size_t, std::uint32_t>> normalize_sender_instruction(
    std::span<std::uint32_t> row) {
  // Clears the base field of the first send and returns its index together with the word as it
  // was. A row with no send yields nullopt and is left unchanged.
  const auto send = std::ranges::find_if(row, is_send);
  if (send == row.end()) return std::nullopt;
  const std::uint32_t previous = *send;
  *send = format::kSend.base_word.with(previous, 0);
  return std::pair{static_cast<std::size_t>(send - row.begin()), previous};
}

ExchangeResult<PlanProgram> finalize_point_receiver(const PlanProgram& row,
                                                    std::uint16_t source_physical) {
  // Word 0 of the row is a patch index, not an instruction, and it must name one of the words that
  // shift into the result.
  const std::uint32_t patch_index = row[0];
  if (patch_index >= kPlanWords - 1 || !format::kXpicDelay.source.fits(source_physical)) {
    return std::unexpected(ExchangeError::schedule("point receiver patch index"));
  }
  PlanProgram executable{};
  // Every word moves down one slot, so the executable's last word stays zero. With row[0] = 3,
  // executable[3], taken from row[4], gets the source tile.
  std::copy(row.begin() + 1, row.end(), executable.begin());
  executable[patch_index] =
      format::kXpicDelay.source.with(executable[patch_index], source_physical);
  return executable;
}

}  // namespace qel_exchange
