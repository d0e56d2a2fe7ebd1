// OutputFile: an open, writable file that a package or report writer takes over and closes,
// also when writing fails.
#pragma once

#include <expected>
#include <filesystem>

#include "qel_package/error.hpp"

namespace qel_package {

class OutputFile {
 public:
  // Creates or truncates the file at `path`; a refusal is PackageError::Io.
  [[nodiscard]] static Result<OutputFile> create(const std::filesystem::path& path);

  // Creates the file at `path`, or opens it to be written over from its start without cutting
  // it first; closing (and the destructor) cuts a regular file where writing ended, so that it
  // holds what create would have left. A file of hundreds of megabytes written again in place
  // keeps its blocks: truncating it first makes the file system free them all at once, and
  // some (ext4) also push a file truncated to nothing out to disk when it is closed. A failed
  // write leaves what was written before it, as with create. A refusal is PackageError::Io.
  [[nodiscard]] static Result<OutputFile> overwrite(const std::filesystem::path& path);

  // Adopts an open descriptor, which the OutputFile closes.
  explicit OutputFile(int fd) : fd_(fd) {}
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  OutputFile(OutputFile&& other) noexcept : fd_(other.fd_), cut_at_close_(other.cut_at_close_) {
    other.fd_ = -1;
  }
  OutputFile& operator=(OutputFile&& other) noexcept;

  [[nodiscard]] int fd() const { return fd_; }

  // Closes now, reporting what close() reports (a delayed write error, for instance), or a
  // refused cut of a file opened by overwrite.
  [[nodiscard]] std::expected<void, std::error_code> close();

 private:
  OutputFile(int fd, bool cut_at_close) : fd_(fd), cut_at_close_(cut_at_close) {}

  int fd_;
  bool cut_at_close_ = false;  // overwrite: bytes after the written ones are old ones
};

}  // namespace qel_package
