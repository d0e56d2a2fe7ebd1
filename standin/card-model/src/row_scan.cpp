// Scanning one tile's exchange row: the words are decoded with the shared tile word decoder and
// timed by their advance; the receive and send streams are checked as the fabric takes them.
#include "row_scan.hpp"

#include <variant>

#include "qel_exchange/decode.hpp"
#include "qel_exchange/plan_program.hpp"
#include "qel_exchange/word_format.hpp"
#include "qel_exchange/words.hpp"
#include "qel_support/tile_memory_map.hpp"

namespace qel_standin::card {
namespace {

using namespace qel_exchange::instruction;
using qel_exchange::decode_tile_word;
namespace word_format = qel_exchange::format;

class RowScanner {
 public:
  RowScanner(std::uint16_t physical, std::uint32_t tile, std::uint64_t tile_count,
             StepEvents& events)
      : physical_(physical), tile_(tile), tile_count_(tile_count), events_(events) {}

  // The fault of the word at `address`, if it breaks the row.
  std::optional<Fault> take_word(std::uint32_t address, std::uint32_t word) {
    const auto instruction = decode_tile_word(word);
    if (!instruction) return invalid(address);
    std::optional<Fault> fault =
        std::visit([&](const auto& i) { return take(address, i); }, *instruction);
    if (fault) return fault;
    previous_was_send_ = std::holds_alternative<Send>(*instruction) ||
                         std::holds_alternative<SendContinuation>(*instruction);
    cycle_ += qel_exchange::instruction_advance(word);
    return std::nullopt;
  }

  // The cycle the row has reached so far.
  [[nodiscard]] std::int64_t cycle() const { return cycle_; }

  // The select still waiting for its PIC, if any: it bound no receive address yet.
  [[nodiscard]] std::optional<std::size_t> open_select() const { return open_select_; }

  // The row ends: every select must have found its PIC.
  std::optional<Fault> finish() const {
    if (open_select_) return invalid(events_.selects[*open_select_].xpic_address);
    return std::nullopt;
  }

 private:
  static Fault invalid(std::uint32_t address) {
    return Fault{.code = FaultCode::InvalidExchangeConfiguration, .pc = address};
  }

  std::optional<Fault> take(std::uint32_t, const Delay&) { return std::nullopt; }

  std::optional<Fault> take(std::uint32_t address, const Send& send) {
    events_.sends.push_back(ScannedSend{
        .tile = tile_,
        .cycle = cycle_,
        .words = send.count_minus_one + 1,
        .source_address = send.base_word * 4,
        .word_address = address,
        .directions = static_cast<std::uint8_t>(1u << send.direction),
    });
    return std::nullopt;
  }

  // A continuation carries on from where the stream before it ended, so it names no data.
  std::optional<Fault> take(std::uint32_t address, const SendContinuation& continuation) {
    if (!previous_was_send_ || continuation.base_word != 0 || continuation.reserved) {
      return invalid(address);
    }
    ScannedSend& stream = events_.sends.back();
    stream.words += continuation.count_minus_one + 1;
    stream.directions |= static_cast<std::uint8_t>(1u << continuation.direction);
    return std::nullopt;
  }

  std::optional<Fault> take(std::uint32_t address, const XpicDelay& xpic) {
    const bool deselect = xpic.source == qel_exchange::kIdleSource;
    if (xpic.flag || (!deselect && (xpic.source >= tile_count_ || xpic.source == physical_))) {
      return invalid(address);
    }
    // A select still waiting for its PIC is the word at fault, not this one.
    if (!deselect && open_select_) return invalid(events_.selects[*open_select_].xpic_address);
    const std::int64_t change = cycle_ + xpic.count;
    if (last_select_) events_.selects[*last_select_].next_change = change;
    last_select_.reset();
    if (deselect) return std::nullopt;
    open_select_ = last_select_ = events_.selects.size();
    events_.selects.push_back(ScannedSelect{
        .tile = tile_,
        .cycle = change,
        .sender_physical = xpic.source,
        .xpic_address = address,
    });
    return std::nullopt;
  }

  std::optional<Fault> take(std::uint32_t address, const PicDelay& pic) {
    // A patched operand: the receive window word and the patch bits, nothing else.
    if (!open_select_ || pic.flag ||
        word_format::kPicDelay.patch.get(pic.operand) != word_format::kReceivePatched) {
      return invalid(address);
    }
    ScannedSelect& select = events_.selects[*open_select_];
    select.receive_address = qel_support::tile_memory::kReceiveWindowBase +
                             word_format::kPicDelay.window_word.get(pic.operand) * 4;
    select.pic_address = address;
    select.pic_effect = cycle_ + pic.count;
    open_select_.reset();
    return std::nullopt;
  }

  // Control words, syncs, sans and services have no place inside a row.
  template <class Other>
  std::optional<Fault> take(std::uint32_t address, const Other&) {
    return invalid(address);
  }

  std::uint16_t physical_;
  std::uint32_t tile_;
  std::uint64_t tile_count_;
  StepEvents& events_;
  std::int64_t cycle_ = 0;
  bool previous_was_send_ = false;
  std::optional<std::size_t> open_select_;  // waiting for its PIC
  std::optional<std::size_t> last_select_;  // waiting for the next multiplexer change
};

}  // namespace

std::optional<Fault> scan_exchange_row(const TileMemory& memory, std::uint16_t physical,
                                       std::uint32_t sync_address, std::uint32_t tile,
                                       std::uint64_t tile_count, StepEvents& events) {
  const std::size_t selects_before = events.selects.size();
  RowScanner scanner(physical, tile, tile_count, events);
  // The words before the one at fault stay scanned, so that a rule they break across tiles can
  // still be found at an earlier word; a select without its PIC has nothing to check.
  const auto fail = [&](Fault fault) {
    if (const auto open = scanner.open_select()) events.selects.resize(*open);
    return fault;
  };

  std::uint32_t address = sync_address + 4;
  for (std::uint32_t body_words = 0;; ++body_words, address += 4) {
    const auto word = memory.read32(address);
    if (!word) return fail(Fault{.code = FaultCode::InvalidProgramCounter, .pc = address});
    if (*word == qel_exchange::kReturnWord) break;
    if (body_words == kMaxRowWords) {
      return fail(Fault{.code = FaultCode::InvalidExchangeConfiguration, .pc = address});
    }
    if (auto fault = scanner.take_word(address, *word)) return fail(*fault);
  }
  if (auto fault = scanner.finish()) return fail(*fault);
  for (std::size_t i = selects_before; i < events.selects.size(); ++i) {
    events.selects[i].row_end = scanner.cycle();
    events.selects[i].return_address = address;
  }
  return std::nullopt;
}

}  // namespace qel_standin::card
