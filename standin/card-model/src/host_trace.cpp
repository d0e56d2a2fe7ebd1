// Rendering and recording of the host's actions on the card model.
#include "qel_standin/card/host_trace.hpp"

#include <fmt/format.h>

#include <utility>

namespace qel_standin::card {

// Renders one action as a trace line: the bare kinds give only their name, while requests, loads
// and stores print code and value in hex.
std::string HostAction::describe() const {
  switch (kind) {
    case Kind::Open:
      return "open";
    case Kind::Close:
      return "close";
    case Kind::Map:
      return "map";
    case Kind::Unmap:
      return "unmap";
    case Kind::Fence:
      return "fence";
    case Kind::Request:
      // A zero result is left out; any other result follows an arrow, so code 0x2, value 0x10 and
      // result 5 give "request 0x2 0x10 -> 5".
      return result == 0 ? fmt::format("request 0x{:x} 0x{:x}", code, value)
                         : fmt::format("request 0x{:x} 0x{:x} -> {}", code, value, result);
    case Kind::Load:
      return fmt::format("load 0x{:x} 0x{:x}", code, value);
    case Kind::Store:
      return fmt::format("store 0x{:x} 0x{:x}", code, value);
  }
  return "?";
}

// Actions are kept in the order they are recorded.
void HostTrace::record(const HostAction& action) { actions_.push_back(action); }

void HostTrace::violation(std::string text) { violations_.push_back(std::move(text)); }

// Gives one line per recorded action, in recording order.
std::vector<std::string> HostTrace::described() const {
  std::vector<std::string> lines;
  lines.reserve(actions_.size());
  for (const HostAction& action : actions_) lines.push_back(action.describe());
  return lines;
}

}  // namespace qel_standin::card
