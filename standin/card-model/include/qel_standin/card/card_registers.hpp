// The card model's configuration register window: 512 KiB of 32-bit registers that read back
// what was written, except where the card answers itself. The card answers the host
// synchronisation registers GS1 and GS2 (a mark the host writes is handed to the card, which
// takes it by returning the register to 0), the exchange buffer controls and CCSR, and the
// host buffer setup register; other parts of the card (autoloader, tile debug blocks) answer
// ranges of their own through handlers. Every host access is traced and checked.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "qel_standin/card/host_trace.hpp"
#include "qel_standin/card/injected_faults.hpp"

namespace qel_standin::card {

class CardRegisters {
 public:
  // What another part of the card answers for a range of registers; an empty function leaves
  // that direction to the plain storage.
  struct Handler {
    std::function<std::uint32_t(std::uint32_t offset)> load;
    std::function<void(std::uint32_t offset, std::uint32_t value)> store;
  };
  // Called with a mark (non-zero) that the host wrote to GS1 or GS2. A register without one
  // has its marks taken at once.
  using MarkHandler = std::function<void(std::uint32_t mark)>;
  // Runs the card's tiles until nothing changes; called inside every host access of GS1 and
  // GS2 (after a store has been handed over, before a load is answered).
  using ExecutionHook = std::function<void()>;

  // CCSR as the card comes up: bits 1 and 10 (set while the exchange buffers operate) and bit 0.
  static constexpr std::uint32_t kInitialCcsr = 0x403;

  CardRegisters(HostTrace& trace, const InjectedFaults& faults);

  // ---- the host's side: what the driver's loads and stores reach ----
  [[nodiscard]] std::uint32_t host_load(std::uint32_t offset);
  void host_store(std::uint32_t offset, std::uint32_t value);
  // The host's full memory fence: what it wrote to the attached buffers before it is the
  // card's to read once a mark hands it over.
  void host_fence();

  // ---- the card's side: no trace, no checks, no hooks ----
  [[nodiscard]] std::uint32_t peek(std::uint32_t offset) const;
  void poke(std::uint32_t offset, std::uint32_t value);
  // The card has taken the mark in a synchronisation register: it reads 0 again, and the host
  // may write what it hands over with its next mark there.
  void take_mark(std::uint32_t sync_register);

  // A range handled twice is answered by the later handler.
  void handle_range(std::uint32_t first, std::uint32_t end, Handler handler);
  // The loader's side takes GS1's marks, the host exchange side GS2's.
  void set_mark_handler(std::uint32_t sync_register, MarkHandler handler);
  // The handler in place, so that a test can look at the card around it and pass marks on.
  [[nodiscard]] MarkHandler mark_handler(std::uint32_t sync_register) const;
  void set_execution_hook(ExecutionHook hook) { execution_hook_ = std::move(hook); }
  // Runs the execution hook, if any: for register blocks whose reads must see the tiles'
  // current state (the tile debug interface's state register).
  void run_card();

  // The card is reading host memory that the latest mark in `sync_register` handed over: a
  // violation unless the host fenced after the card took the mark before it (the host writes
  // what it hands over only once it has seen that) and before it wrote this one. Each unfenced
  // hand-over is named once.
  void check_hand_over_fenced(std::uint32_t sync_register);

  // True when every exchange buffer instance holds its parked control value.
  [[nodiscard]] bool exchange_buffers_parked() const;
  // Whether the host wrote the buffer setup value to 0x3044 since the last attach; the attach
  // request consumes it.
  [[nodiscard]] bool take_host_buffer_setup();

 private:
  struct Range {
    std::uint32_t first;
    std::uint32_t end;
    Handler handler;
  };

  // A mark the host wrote into GS1 or GS2, and whether a fence came between the card's taking
  // of the mark before it in that register and this one.
  struct HandOver {
    std::uint32_t mark = 0;
    bool fenced = true;
  };

  [[nodiscard]] const Range* range_of(std::uint32_t offset) const;
  void check_store(std::uint32_t offset, std::uint32_t value);

  HostTrace& trace_;
  const InjectedFaults& faults_;
  std::vector<std::uint32_t> words_;
  std::vector<Range> ranges_;
  MarkHandler gs1_mark_handler_;
  MarkHandler gs2_mark_handler_;
  ExecutionHook execution_hook_;
  bool host_buffer_setup_ = false;
  // By register: GS1, GS2.
  std::array<HandOver, 2> hand_overs_{};
  std::array<bool, 2> fenced_since_mark_{};
};

}  // namespace qel_standin::card
