// A fresh card model for each fuzzed input, opened through the driver as the program opens a
// card, so that state left by one input never explains a fault of the next.
#pragma once

#include <memory>

#include "qel_driver/device.hpp"
#include "qel_standin/card/sim_card.hpp"

namespace qel_fuzz {

struct SimDevice {
  std::shared_ptr<qel_standin::card::SimCard> card = std::make_shared<qel_standin::card::SimCard>();
  qel_standin::card::SimCardRegistration registration{"fuzz", card};
  qel_driver::Device device = qel_driver::Device::open("sim:fuzz").value();
};

}  // namespace qel_fuzz
