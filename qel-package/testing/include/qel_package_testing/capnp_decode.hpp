// Decoding a written package or report with the schema compiler's own tool, so that tests of
// every library check their files against our schemas rather than against our own reader.
#pragma once

#include <filesystem>
#include <string>

namespace qel_package_testing {

struct Decoded {
  int status = -1;   // the tool's wait status; 0 when it decoded the file
  std::string text;  // what it wrote, errors included
};

// `capnp decode` of the file against one of qel-package's schema files and a root struct.
[[nodiscard]] Decoded capnp_decode(const std::string& schema_file, const std::string& root,
                                   const std::filesystem::path& file);

}  // namespace qel_package_testing
