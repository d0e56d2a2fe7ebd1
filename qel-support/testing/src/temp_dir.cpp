// Temporary folders: mkdtemp under the system temporary directory, removed on destruction.
#include "qel_support_testing/temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

namespace qel_support_testing {

TempDir::TempDir(std::string_view prefix) {
  std::error_code ec;
  // mkdtemp replaces the trailing six X's in place, so pattern becomes the real folder path. If
  // temp_directory_path fails, ec is set and the || stops before mkdtemp is called.
  std::string pattern =
      (std::filesystem::temp_directory_path(ec) / (std::string(prefix) + "XXXXXX")).string();
  if (ec || ::mkdtemp(pattern.data()) == nullptr) {
    // The message comes from ec when the directory lookup failed, otherwise from errno as mkdtemp
    // left it.
    std::fprintf(stderr, "cannot create a temporary folder %s: %s\n", pattern.c_str(),
                 ec ? ec.message().c_str() : std::strerror(errno));
    std::abort();
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace qel_support_testing
