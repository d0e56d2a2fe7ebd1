// The card model's answers to the control requests of its device node: attach and IDs,
// monitoring, the ICU mailbox, reset notification, and host buffer attachment. Each request is
// answered syscall-style (0, or -1 with errno) and checked against the bring-up protocol;
// attached host buffers are remembered by address so that the card can reach them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "qel_standin/card/card_registers.hpp"
#include "qel_standin/card/host_trace.hpp"
#include "qel_standin/card/injected_faults.hpp"

namespace qel_standin::card {

class ControlRequests {
 public:
  ControlRequests(HostTrace& trace, const InjectedFaults& faults, CardRegisters& registers);

  // One ioctl on the node: `argument` is the value, or the address of the argument record.
  [[nodiscard]] int answer(std::uint64_t request, std::uint64_t argument);

  // The host memory attached under `index`, while it is attached.
  [[nodiscard]] std::optional<std::span<std::uint8_t>> attached_buffer(std::uint32_t index) const;
  [[nodiscard]] std::size_t attached_buffer_count() const { return buffers_.size(); }
  // Every attached buffer, by ascending index.
  [[nodiscard]] std::vector<std::span<std::uint8_t>> attached_buffers() const;

  [[nodiscard]] bool attached() const { return attached_; }
  [[nodiscard]] bool monitoring() const { return monitoring_; }
  // Every step of the bring-up has run: reset, monitoring restarted, reset notified, secondary ID.
  [[nodiscard]] bool initialized() const;

 private:
  struct Buffer {
    std::uint64_t address;
    std::uint32_t size;
  };

  // Effect and checks of one request; returns the result and the traced value.
  [[nodiscard]] int apply(std::uint64_t request, std::uint64_t argument, std::uint64_t& traced);
  [[nodiscard]] int icu_mailbox(std::uint64_t argument, std::uint64_t& traced);
  [[nodiscard]] int attach_host_buffer(std::uint64_t argument, std::uint64_t& traced);
  [[nodiscard]] int detach_host_buffer(std::uint64_t index);

  HostTrace& trace_;
  const InjectedFaults& faults_;
  CardRegisters& registers_;
  bool attached_ = false;
  bool id_set_ = false;
  bool monitoring_ = true;
  bool icu_reset_ = false;
  bool errors_accumulated_ = false;
  bool reset_notified_ = false;
  bool secondary_id_set_ = false;
  std::map<std::uint32_t, Buffer> buffers_;
};

}  // namespace qel_standin::card
