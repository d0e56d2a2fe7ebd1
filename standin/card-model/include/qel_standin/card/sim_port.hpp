// The driver's port to an in-process card: the device node, the register window and the clock
// of a card model, syscall-shaped like the POSIX port it replaces.
#pragma once

#include <memory>

#include "qel_driver/port.hpp"

namespace qel_standin::card {

// A port that opens "sim:" paths; each port serves one open card.
[[nodiscard]] std::shared_ptr<qel_driver::Port> make_sim_port();

}  // namespace qel_standin::card
