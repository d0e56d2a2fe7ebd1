// Stopping on a broken invariant of an earlier stage: a bug, never bad input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qel_runtime {

// Writes "internal error: " and the message to stderr and aborts.
[[noreturn]] inline void internal_error(const std::string& message) {
  std::fprintf(stderr, "internal error: %s\n", message.c_str());
  std::abort();
}

}  // namespace qel_runtime
