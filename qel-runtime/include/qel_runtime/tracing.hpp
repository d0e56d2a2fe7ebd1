// Process-wide log set-up from QEL_LOG, QEL_LOG_FORMAT and NO_COLOR.
#pragma once

#include <memory>

#include "qel_support/log.hpp"

namespace qel_runtime {

// The subscriber that the environment asks for: QEL_LOG's filter (info when unset, not UTF-8 or
// malformed), JSON lines when QEL_LOG_FORMAT is exactly "json", colour unless NO_COLOR is
// set to a non-empty value.
[[nodiscard]] std::shared_ptr<qel_support::log::Subscriber> subscriber_from_environment();

// Installs subscriber_from_environment() once; later calls leave the first one in place.
void init_tracing();

}  // namespace qel_runtime
