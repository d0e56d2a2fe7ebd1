// OutputFile: an owned, writable file descriptor.
#include "qel_package/output_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qel_package {

Result<OutputFile> OutputFile::create(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0)
    return std::unexpected(PackageError::io(std::error_code(errno, std::system_category())));
  return OutputFile(fd);
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

std::expected<void, std::error_code> OutputFile::close() {
  const int fd = fd_;
  fd_ = -1;
  // After a failed close the descriptor is gone all the same on Linux; never retry it.
  if (fd >= 0 && ::close(fd) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  return {};
}

}  // namespace qel_package
