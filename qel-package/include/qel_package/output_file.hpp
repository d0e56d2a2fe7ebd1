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

  // Adopts an open descriptor, which the OutputFile closes.
  explicit OutputFile(int fd) : fd_(fd) {}
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  OutputFile(OutputFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  OutputFile& operator=(OutputFile&& other) noexcept;

  [[nodiscard]] int fd() const { return fd_; }

  // Closes now, reporting what close() reports (a delayed write error, for instance).
  [[nodiscard]] std::expected<void, std::error_code> close();

 private:
  int fd_;
};

}  // namespace qel_package
