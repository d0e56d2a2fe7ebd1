// What one application of a release rule did: shared by the exchange's rules and the host
// exchange's, which the card applies side by side.
#pragma once

#include <cstdint>

namespace qel_standin::card {

enum class Release : std::uint8_t {
  None,      // some tile still runs, waits elsewhere, or the counts differ
  Released,  // every waiting tile went on (those the exchange faulted are stopped)
};

}  // namespace qel_standin::card
