// The content-addressed kernel cache: where it lives, and the parts of a build key that
// identify an SDK tool. Toolchain::cached_artifact forms the whole key.
#pragma once

#include <expected>
#include <filesystem>

#include "qel_elf/error.hpp"
#include "qel_support/sha256.hpp"

namespace qel_elf {

// QEL_KERNEL_CACHE, else $XDG_CACHE_HOME/qel-stack/kernels, else $HOME/.cache/qel-stack/kernels,
// else the temporary directory joined with "qel-stack-kernels". Reads only the environment, and
// the last rule fails when TMPDIR names no directory.
[[nodiscard]] std::expected<std::filesystem::path, ElfError> kernel_cache_root();

// Appends the tool's canonical path, size (u64 LE), modification seconds (u64 LE) and
// nanoseconds (u32 LE) to the digest.
[[nodiscard]] std::expected<void, ElfError> hash_tool_identity(qel_support::Sha256& digest,
                                                               const std::filesystem::path& tool);

}  // namespace qel_elf
