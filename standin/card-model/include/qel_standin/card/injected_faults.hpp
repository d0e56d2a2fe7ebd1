// Faults a test can inject into the card model's device node and registers, to drive the
// driver's failure paths. A card starts without any; tests change them at any time.
#pragma once

#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>

namespace qel_standin::card {

struct InjectedFaults {
  // A control request that returns `result` (with errno `error` when negative) and has no
  // effect on the card.
  struct FailingRequest {
    std::uint64_t request;
    int result = -1;
    int error = EIO;
  };
  std::optional<FailingRequest> failing_request;

  // Mapping the register window fails with ENOMEM.
  bool fail_map = false;

  // Registers that read this value whatever the host writes (a mark that never clears).
  std::map<std::uint32_t, std::uint32_t> stuck_registers;

  // Bits ORed into every host read of GS1 and GS2 (upper bits that carry no mark).
  std::uint32_t host_sync_read_bits = 0;

  // The ICU's reply word 0 to every mailbox message, in place of the proper answer.
  std::optional<std::uint32_t> mailbox_reply_word0;
};

}  // namespace qel_standin::card
