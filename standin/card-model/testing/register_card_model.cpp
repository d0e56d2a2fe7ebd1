// Linked into the test programs that open "sim:" paths: the card model serves them from before
// the first test, wherever a test opens its device (a fixture, the host run, a helper).
#include "qel_standin/card/sim_port.hpp"

namespace {

[[maybe_unused]] const bool kCardModelRegistered = [] {
  qel_standin::card::register_card_model();
  return true;
}();

}  // namespace
