// Stand-in `vdn-objdump`: "extract TARGET FILE.gp" writes the tile object's bytes to standard
// output, "metadata TARGET FILE.gp" the JSON metadata record. The target must be the one the
// container was built for. Any error is one line on standard error and exit status 1.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qel_standin/gp_container.hpp"

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "vdn-objdump: %s\n", message.c_str());
  return 1;
}

bool write_all(const void* data, std::size_t size) {
  return std::fwrite(data, 1, size, stdout) == size && std::fflush(stdout) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: vdn-objdump extract|metadata TARGET FILE.gp");
  const std::string command = argv[1];
  const std::string target = argv[2];
  if (command != "extract" && command != "metadata") {
    return fail(fmt::format("unknown command {}", command));
  }

  std::ifstream in(argv[3], std::ios::binary);
  if (!in) return fail(fmt::format("cannot read {}", argv[3]));
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  const auto contents = qel_standin::read_gp(bytes);
  if (!contents) return fail(fmt::format("{}: {}", argv[3], contents.error()));

  const auto metadata = nlohmann::json::parse(contents->metadata, nullptr, false);
  if (metadata.is_discarded() || !metadata.is_object() || !metadata.contains("target") ||
      !metadata["target"].is_string()) {
    return fail(fmt::format("{}: bad metadata record", argv[3]));
  }
  if (metadata["target"].get<std::string>() != target) {
    return fail(fmt::format("{} was built for target {}, not {}", argv[3],
                            metadata["target"].get<std::string>(), target));
  }

  if (command == "extract") {
    if (!write_all(contents->object.data(), contents->object.size())) {
      return fail("cannot write standard output");
    }
  } else if (!write_all(contents->metadata.data(), contents->metadata.size()) ||
             !write_all("\n", 1)) {
    return fail("cannot write standard output");
  }
  return 0;
}
