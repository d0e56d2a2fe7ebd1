// Building a Cap'n Proto message and writing it to a file that the writer has taken over, with
// every library failure reported as PackageError::Capnp.
#pragma once

#include <capnp/blob.h>
#include <capnp/message.h>
#include <kj/exception.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>

#include "qel_package/error.hpp"
#include "qel_package/output_file.hpp"

namespace qel_package::detail {

// A list count for the message format. Counts that do not fit are clamped, never wrapped, so
// that the library refuses the list (PackageError::Capnp) instead of writing a short one.
[[nodiscard]] inline unsigned list_count(std::size_t size) {
  return static_cast<unsigned>(std::min<std::size_t>(size, UINT32_MAX));
}

// The whole text for a Text field, NUL bytes included: the library's own conversion from
// std::string goes through c_str() and would stop at the first NUL.
[[nodiscard]] inline capnp::Text::Reader text(const std::string& value) {
  return {value.data(), value.size()};
}

// The library's exception as our error.
[[nodiscard]] PackageError from_kj(const kj::Exception& exception);

// Writes `message` to `output` in the standard stream framing (unpacked) and closes it.
[[nodiscard]] Result<void> write_message(OutputFile output, capnp::MessageBuilder& message);

// Runs `build` on a fresh message, then writes the message to `output` in the standard stream
// framing (unpacked) and closes it. `build` may fail with its own error; nothing is written then.
[[nodiscard]] Result<void> write_message(
    OutputFile output, const std::function<Result<void>(capnp::MessageBuilder&)>& build);

}  // namespace qel_package::detail
