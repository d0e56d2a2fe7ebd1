// Writing one Cap'n Proto message to a file, catching the library's exceptions at our boundary.
#include "message_output.hpp"

#include <capnp/serialize.h>
#include <kj/exception.h>

#include <string>
#include <utility>

namespace qel_package::detail {

PackageError from_kj(const kj::Exception& exception) {
  return PackageError::capnp(std::string(exception.getDescription().cStr()));
}

Result<void> write_message(OutputFile output, capnp::MessageBuilder& message) {
  try {
    capnp::writeMessageToFd(output.fd(), message);
  } catch (const kj::Exception& exception) {
    return std::unexpected(from_kj(exception));
  }
  // A full disk may only show when the file is closed.
  if (auto closed = output.close(); !closed) {
    return std::unexpected(PackageError::capnp(closed.error().message()));
  }
  return {};
}

Result<void> write_message(OutputFile output,
                           const std::function<Result<void>(capnp::MessageBuilder&)>& build) {
  // The file closes on every path out of here: `output` is owned by this frame.
  capnp::MallocMessageBuilder message;
  try {
    if (auto built = build(message); !built) return built;
  } catch (const kj::Exception& exception) {
    return std::unexpected(from_kj(exception));
  }
  return write_message(std::move(output), message);
}

}  // namespace qel_package::detail
