// Writing one Cap'n Proto message to a file, catching the library's exceptions at our boundary.
#include "message_output.hpp"

#include <capnp/serialize.h>
#include <kj/exception.h>
#include <kj/io.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

namespace qel_package::detail {
namespace {

// The kernel sizes the page cache's pieces of a file by the length of each write, and on this
// project's virtual machines large pieces come from memory that the host has not backed yet:
// a profile of 740 MB written in one call took 1.6-2.5 s, and 64 KiB at a time 0.2 s.
constexpr std::size_t kWriteChunk = std::size_t{64} << 10;

// Writes to a descriptor that it does not own, at most kWriteChunk bytes per call.
class ChunkedFdOutputStream final : public kj::OutputStream {
 public:
  explicit ChunkedFdOutputStream(int fd) : file_(fd) {}
  void write(const void* buffer, std::size_t size) override {
    const auto* bytes = static_cast<const kj::byte*>(buffer);
    for (std::size_t done = 0; done < size; done += kWriteChunk) {
      file_.write(bytes + done, std::min(kWriteChunk, size - done));
    }
  }

 private:
  kj::FdOutputStream file_;
};

}  // namespace

PackageError from_kj(const kj::Exception& exception) {
  return PackageError::capnp(std::string(exception.getDescription().cStr()));
}

Result<void> write_message(OutputFile output, capnp::MessageBuilder& message) {
  try {
    ChunkedFdOutputStream stream(output.fd());
    capnp::writeMessage(stream, message);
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
