// Temporary folders for tests and benchmarks: a fresh folder under the system temporary
// directory, removed with everything in it when the object goes.
#pragma once

#include <filesystem>
#include <string_view>

namespace qel_support_testing {

class TempDir {
 public:
  // A new folder named `<prefix>XXXXXX` under TMPDIR (or /tmp); a failure to create it aborts,
  // since no test can go on without it.
  explicit TempDir(std::string_view prefix = "qel_test_");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(std::string_view name) const {
    return path_ / name;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace qel_support_testing
