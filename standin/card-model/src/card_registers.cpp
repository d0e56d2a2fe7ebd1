// The card model's register window: plain storage plus the registers the card answers, the
// host's trace and the protocol checks of each store.
#include "qel_standin/card/card_registers.hpp"

#include <fmt/format.h>

#include <utility>

#include "qel_driver/card_interface.hpp"

namespace qel_standin::card {

namespace ci = qel_driver::card_interface;
namespace xb = qel_driver::xb;

namespace {

// Only GS1 and GS2 count here. A load of either lets the card run first, and a nonzero store to
// either hands over a mark.
bool is_host_sync_register(std::uint32_t offset) {
  return offset == ci::kGs1 || offset == ci::kGs2;
}

// GS1's and GS2's slot in the hand-over records.
std::size_t sync_slot(std::uint32_t sync_register) { return sync_register == ci::kGs1 ? 0 : 1; }

// The exchange buffer instance whose control lives at offset, or kExchangeBufferInstances.
std::uint32_t exchange_buffer_at(std::uint32_t offset) {
  // This is a linear search over every instance's control address. A miss returns
  // kExchangeBufferInstances, so callers compare against that count to mean no exchange buffer
  // lives at this offset.
  for (std::uint32_t instance = 0; instance < ci::kExchangeBufferInstances; ++instance) {
    if (xb::address(instance) == offset) return instance;
  }
  return ci::kExchangeBufferInstances;
}

}  // namespace

// The window starts as kConfigWindowSize / 4 zero words. CCSR and every exchange buffer control
// are then given their starting values through poke, which bypasses the trace and the store
// checks.
CardRegisters::CardRegisters(HostTrace& trace, const InjectedFaults& faults)
    : trace_(trace), faults_(faults), words_(ci::kConfigWindowSize / 4, 0) {
  poke(ci::kCcsr, kInitialCcsr);
  for (std::uint32_t instance = 0; instance < ci::kExchangeBufferInstances; ++instance) {
    poke(xb::address(instance), xb::operational(instance));
  }
}

// A word is indexed by offset / 4. at() throws std::out_of_range for an offset past the window
// instead of reading beyond it.
std::uint32_t CardRegisters::peek(std::uint32_t offset) const { return words_.at(offset / 4); }

void CardRegisters::poke(std::uint32_t offset, std::uint32_t value) {
  words_.at(offset / 4) = value;
}

// A range covers [first, end). Registrations are only appended, so overlapping ranges all stay
// stored.
void CardRegisters::handle_range(std::uint32_t first, std::uint32_t end, Handler handler) {
  ranges_.push_back(Range{first, end, std::move(handler)});
}

const CardRegisters::Range* CardRegisters::range_of(std::uint32_t offset) const {
  // The latest handler wins, so that a test can answer a range in place of the card's part.
  for (auto range = ranges_.rbegin(); range != ranges_.rend(); ++range) {
    if (offset >= range->first && offset < range->end) return &*range;
  }
  return nullptr;
}

// Any register other than GS1 selects GS2's handler, so callers must pass one of the two sync
// registers.
void CardRegisters::set_mark_handler(std::uint32_t sync_register, MarkHandler handler) {
  (sync_register == ci::kGs1 ? gs1_mark_handler_ : gs2_mark_handler_) = std::move(handler);
}

// This returns a copy, so a later set_mark_handler does not change a handler the caller already
// holds.
CardRegisters::MarkHandler CardRegisters::mark_handler(std::uint32_t sync_register) const {
  return sync_register == ci::kGs1 ? gs1_mark_handler_ : gs2_mark_handler_;
}

void CardRegisters::run_card() {
  if (execution_hook_) execution_hook_();
}

std::uint32_t CardRegisters::host_load(std::uint32_t offset) {
  std::uint32_t value = 0;
  // A misaligned or out-of-window load is reported, yields 0, and is still traced.
  if (offset % 4 != 0 || offset > ci::kLastConfigOffset) {
    trace_.violation(
        fmt::format("register load at 0x{:x} outside the configuration window", offset));
  } else {
    // Running the card first lets a host polling GS1 or GS2 see a mark the card has taken since
    // the last look.
    if (is_host_sync_register(offset)) run_card();
    const Range* range = range_of(offset);
    // The value is built in order: the range handler's load, or else the stored word. A
    // stuck-register fault then replaces it, and host_sync_read_bits are ORed in last. The trace
    // records this final value.
    value = range != nullptr && range->handler.load ? range->handler.load(offset) : peek(offset);
    if (auto stuck = faults_.stuck_registers.find(offset); stuck != faults_.stuck_registers.end()) {
      value = stuck->second;
    }
    if (is_host_sync_register(offset)) value |= faults_.host_sync_read_bits;
  }
  trace_.record({.kind = HostAction::Kind::Load, .code = offset, .value = value});
  return value;
}

void CardRegisters::host_store(std::uint32_t offset, std::uint32_t value) {
  // The store is traced before any check, so even a rejected store shows in the trace.
  trace_.record({.kind = HostAction::Kind::Store, .code = offset, .value = value});
  if (offset % 4 != 0 || offset > ci::kLastConfigOffset) {
    trace_.violation(
        fmt::format("register store at 0x{:x} outside the configuration window", offset));
    return;
  }
  // check_store only reports. The store itself goes ahead, unless the offset is outside the
  // window.
  check_store(offset, value);
  // A range handler's store takes over completely. The word is not stored, the setup flag is not
  // set, and no mark hand-over or card run happens.
  if (const Range* range = range_of(offset); range != nullptr && range->handler.store) {
    range->handler.store(offset, value);
    return;
  }
  poke(offset, value);
  // Only the exact setup value arms the flag. take_host_buffer_setup clears it again, so one write
  // permits one attach.
  if (offset == ci::kHostBufferSetup && value == ci::kHostBufferSetupValue) {
    host_buffer_setup_ = true;
  }
  if (is_host_sync_register(offset)) {
    const MarkHandler& handler = offset == ci::kGs1 ? gs1_mark_handler_ : gs2_mark_handler_;
    // A zero store only clears the register, though the card still runs. A nonzero mark records
    // whether a fence came since the previous mark, then starts a new fence window for this slot.
    if (value != 0) {
      const std::size_t slot = sync_slot(offset);
      hand_overs_[slot] = HandOver{.mark = value, .fenced = fenced_since_mark_[slot]};
      fenced_since_mark_[slot] = false;
      if (handler) {
        handler(value);
      } else {
        // With no handler, the mark is taken at once. This clears the register, so check_store
        // sees no pending mark when the next one arrives.
        take_mark(offset);
      }
    }
    run_card();
  }
}

// A zero register is what check_store reads as the mark having been taken. Resetting the fence
// flag means the next hand-over needs a fresh fence.
void CardRegisters::take_mark(std::uint32_t sync_register) {
  poke(sync_register, 0);
  fenced_since_mark_[sync_slot(sync_register)] = false;
}

void CardRegisters::host_fence() {
  trace_.record({.kind = HostAction::Kind::Fence});
  // One fence covers both sync slots.
  fenced_since_mark_.fill(true);
}

void CardRegisters::check_hand_over_fenced(std::uint32_t sync_register) {
  HandOver& hand_over = hand_overs_[sync_slot(sync_register)];
  if (hand_over.fenced) return;
  trace_.violation(
      fmt::format("mark {} written to 0x{:x} handed over host memory that no fence "
                  "preceded",
                  hand_over.mark, sync_register));
  // Marking the hand-over fenced makes a repeated check of the same mark report only once.
  hand_over.fenced = true;
}

// The rules a sound host keeps; a store that breaks one still takes effect, as on the card.
void CardRegisters::check_store(std::uint32_t offset, std::uint32_t value) {
  if (is_host_sync_register(offset)) {
    // The mark is also read back through host_sync_mark. A nonzero store while the stored word
    // still holds a nonzero mark is reported; a zero store never is.
    if (value > ci::kMaxHostSyncMark) {
      trace_.violation(
          fmt::format("HSP mark 0x{:x} written to 0x{:x} is wider than 16 bits", value, offset));
    }
    const std::uint32_t pending = ci::host_sync_mark(peek(offset));
    if (value != 0 && pending != 0) {
      trace_.violation(fmt::format("mark {} written to 0x{:x} before the card took mark {}", value,
                                   offset, pending));
    }
    return;
  }
  if (offset == ci::kHostBufferSetup && value != ci::kHostBufferSetupValue) {
    trace_.violation(
        fmt::format("0x{:x} written with {}, not {}", offset, value, ci::kHostBufferSetupValue));
    return;
  }
  if (offset == ci::kCcsr) {
    // This check applies only when the new value sets operational bits. Only the first parked
    // buffer is reported for each store.
    if (ci::ccsr_operational_bits(value)) {
      for (std::uint32_t instance = 0; instance < ci::kExchangeBufferInstances; ++instance) {
        if (peek(xb::address(instance)) == xb::kParked) {
          trace_.violation(fmt::format("CCSR 0x{:x} written while exchange buffer {} is parked",
                                       value, instance));
          break;
        }
      }
    }
    return;
  }
  // A store to any exchange buffer control must be either kParked or exactly that instance's
  // operational value.
  if (const std::uint32_t instance = exchange_buffer_at(offset);
      instance < ci::kExchangeBufferInstances && value != xb::kParked &&
      value != xb::operational(instance)) {
    trace_.violation(fmt::format("exchange buffer {} control 0x{:x} is neither parked nor 0x{:x}",
                                 instance, value, xb::operational(instance)));
  }
}

bool CardRegisters::exchange_buffers_parked() const {
  for (std::uint32_t instance = 0; instance < ci::kExchangeBufferInstances; ++instance) {
    if (peek(xb::address(instance)) != xb::kParked) return false;
  }
  return true;
}

// This returns whether the setup write was seen and clears the flag in the same step.
bool CardRegisters::take_host_buffer_setup() { return std::exchange(host_buffer_setup_, false); }

}  // namespace qel_standin::card
