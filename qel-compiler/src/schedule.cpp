// Debug forms of the schedule records.
#include "qel_compiler/schedule.hpp"

#include <fmt/format.h>

namespace qel_compiler {

// The doubled braces print literal braces. HomeAlias nests its source's own debug form, and
// ExchangeStaging shows its phase number.
std::string AllocationKind::debug() const {
  struct Render {
    std::string operator()(const Home&) const { return "Home"; }
    std::string operator()(const HomeAlias& a) const {
      return fmt::format("HomeAlias {{ source: {} }}", a.source.debug());
    }
    std::string operator()(const ExchangeStaging& s) const {
      return fmt::format("ExchangeStaging {{ phase: {} }}", s.phase);
    }
  };
  return std::visit(Render{}, value);
}

}  // namespace qel_compiler
