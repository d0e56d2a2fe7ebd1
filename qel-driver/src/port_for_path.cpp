// Which port serves a device path: the card model for "sim:" paths, the operating system
// otherwise.
#include "qel_driver/card_interface.hpp"
#include "qel_driver/port.hpp"
#include "qel_standin/card/sim_port.hpp"

namespace qel_driver {

std::shared_ptr<Port> port_for_path(std::string_view path) {
  if (path.starts_with(card_interface::kSimPathPrefix)) return qel_standin::card::make_sim_port();
  return posix_port();
}

}  // namespace qel_driver
