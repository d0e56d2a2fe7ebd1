// OutputFile: an owned, writable file descriptor.
#include "qel_package/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qel_package {

Result<OutputFile> OutputFile::create(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0)
    return std::unexpected(PackageError::io(std::error_code(errno, std::system_category())));
  return OutputFile(fd);
}

Result<OutputFile> OutputFile::overwrite(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0)
    return std::unexpected(PackageError::io(std::error_code(errno, std::system_category())));
  return OutputFile(fd, true);
}

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Cuts a regular file at the descriptor's offset, where sequential writing ended. Pipes and
// devices have no length to cut, as O_TRUNC leaves them alone.
std::expected<void, std::error_code> cut_at_offset(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::unexpected(last_error());
  if (!S_ISREG(status.st_mode)) return {};
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  if (end < 0) return std::unexpected(last_error());
  if (status.st_size > end && ::ftruncate(fd, end) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace

OutputFile::~OutputFile() { (void)close(); }

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = other.fd_;
    cut_at_close_ = other.cut_at_close_;
    other.fd_ = -1;
  }
  return *this;
}

std::expected<void, std::error_code> OutputFile::close() {
  const int fd = fd_;
  fd_ = -1;
  if (fd < 0) return {};
  auto cut = cut_at_close_ ? cut_at_offset(fd) : std::expected<void, std::error_code>();
  // After a failed close the descriptor is gone all the same on Linux; never retry it.
  if (::close(fd) != 0 && cut) return std::unexpected(last_error());
  return cut;
}

}  // namespace qel_package
