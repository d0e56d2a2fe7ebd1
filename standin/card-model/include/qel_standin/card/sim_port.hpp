// The driver's port to an in-process card: the device node, the register window and the clock
// of a card model, syscall-shaped like the POSIX port it replaces.
#pragma once

#include <memory>

#include "qel_driver/port.hpp"

namespace qel_standin::card {

// A port that opens "sim:" paths; each port serves one open card.
[[nodiscard]] std::shared_ptr<qel_driver::Port> make_sim_port();

// Makes the driver open "sim:" paths on the card model: programs, tests and benches that want
// the card model call it at their start (again is harmless). The driver does not link it.
void register_card_model();

}  // namespace qel_standin::card
