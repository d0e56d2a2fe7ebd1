// The kernel toolchain: builds one tile kernel from its assembly source with the SDK tools
// `vdnc` and `vdn-objdump`, reusing a valid build from the kernel cache when there is one.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "qel_elf/error.hpp"
#include "qel_elf/inspect.hpp"

namespace qel_elf {

struct Toolchain {
  std::filesystem::path vdnc;         // <sdk>/bin/vdnc
  std::filesystem::path vdn_objdump;  // <sdk>/bin/vdn-objdump
  std::string target;                 // "qel21"

  // Names the tools under the SDK's "bin" directory; looks at no file.
  [[nodiscard]] static Toolchain from_sdk(const std::filesystem::path& sdk);

  // The artifact of the kernel built from `source` with `flags`, from the cache when its three
  // files are present and its object inspects cleanly, otherwise built into the cache now.
  // `name` only labels log events; `output_dir` is created when a build runs.
  [[nodiscard]] std::expected<KernelArtifact, ElfError> compile(
      const std::filesystem::path& source, const std::filesystem::path& output_dir,
      std::string_view name, const std::vector<std::string>& flags) const;

  // The artifact paths in the cache directory of this build key; creates nothing.
  [[nodiscard]] std::expected<KernelArtifact, ElfError> cached_artifact(
      const std::filesystem::path& source, const std::vector<std::string>& flags) const;
};

// True when a flag chooses the optimisation level itself, which suppresses the "-O2" default.
[[nodiscard]] bool has_optimisation_flag(const std::vector<std::string>& flags);

}  // namespace qel_elf
