// Harnesses run with every event enabled and formatted, so that fuzzed names and numbers also
// pass through the event fields and the JSON writer; the lines themselves are dropped.
#pragma once

#include <memory>
#include <string_view>

#include "qel_support/log.hpp"

namespace qel_fuzz {

inline void trace_every_event() {
  static const bool installed = [] {
    auto filter = qel_support::log::Filter::parse("trace");
    return qel_support::log::install_global(std::make_shared<const qel_support::log::Subscriber>(
        *filter, qel_support::log::Format::Json, false, [](std::string_view) {}));
  }();
  (void)installed;
}

}  // namespace qel_fuzz
