/*
 * Runs the schema tool through a shell pipe, feeding the file on standard input and merging
 * standard error into what is read, and returns all the output with the wait status that pclose
 * gives.
 */
#include "qel_package_testing/capnp_decode.hpp"

#include <cstdio>

namespace qel_package_testing {

Decoded capnp_decode(const std::string& schema_file, const std::string& root,
                     const std::filesystem::path& file) {
  const std::string command = std::string(QEL_CAPNP_TOOL) + " decode " + QEL_PACKAGE_SCHEMA_DIR +
                              "/" + schema_file + " " + root + " < " + file.string() + " 2>&1";
  Decoded out;
  FILE* pipe = ::popen(command.c_str(), "r");
  // If the pipe cannot be opened, status stays -1 and text stays empty.
  if (pipe == nullptr) return out;
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.text.append(buffer, n);
  out.status = ::pclose(pipe);
  return out;
}

}  // namespace qel_package_testing
