// Building a Cap'n Proto message and writing it to a file that the writer has taken over, with
// every library failure reported as PackageError::Capnp.
#pragma once

#include <capnp/message.h>

#include <algorithm>
#include <cstdint>
#include <functional>

#include "qel_package/error.hpp"
#include "qel_package/output_file.hpp"

namespace qel_package::detail {

// A list count for the message format. Counts that do not fit are clamped, never wrapped, so
// that the library refuses the list (PackageError::Capnp) instead of writing a short one.
[[nodiscard]] inline unsigned list_count(std::size_t size) {
  return static_cast<unsigned>(std::min<std::size_t>(size, UINT32_MAX));
}

// Runs `build` on a fresh message, then writes the message to `output` in the standard stream
// framing (unpacked) and closes it. `build` may fail with its own error; nothing is written then.
[[nodiscard]] Result<void> write_message(
    OutputFile output, const std::function<Result<void>(capnp::MessageBuilder&)>& build);

}  // namespace qel_package::detail
