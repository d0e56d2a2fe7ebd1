// The kernel cache: its root from the environment, and the build key that names one cache
// directory (format tag, target, source bytes, optimisation default, flags, tool identities).
#include "qel_elf/kernel_cache.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <utility>

#include "qel_elf/inspect.hpp"
#include "qel_elf/toolchain.hpp"
#include "qel_support/bytes.hpp"
#include "qel_support/environment.hpp"

namespace qel_elf {
namespace {

// Ends the format tag; bumping the version orphans every existing cache directory.
constexpr std::string_view kKeyTag{"qel-stack-kernel-cache-v1\0", 26};
constexpr std::string_view kZero{"\0", 1};

template <typename T>
void update_le(qel_support::Sha256& digest, T value) {
  digest.update(qel_support::le_bytes(value));
}

}  // namespace

std::expected<std::filesystem::path, ElfError> kernel_cache_root() {
  // A variable that is present counts even when empty: an empty root is the working directory.
  if (auto root = qel_support::raw_env("QEL_KERNEL_CACHE")) return std::filesystem::path(*root);
  if (auto xdg = qel_support::raw_env("XDG_CACHE_HOME")) {
    return std::filesystem::path(*xdg) / "qel-stack/kernels";
  }
  if (auto home = qel_support::raw_env("HOME")) {
    return std::filesystem::path(*home) / ".cache/qel-stack/kernels";
  }
  auto temporary = qel_support::temporary_directory();
  if (!temporary) return std::unexpected(ElfError::io(std::move(temporary.error())));
  return *temporary / "qel-stack-kernels";
}

std::expected<void, ElfError> hash_tool_identity(qel_support::Sha256& digest,
                                                 const std::filesystem::path& tool) {
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(tool, ec);
  if (ec) return std::unexpected(ElfError::io(ec));
  struct stat info {};
  if (::stat(canonical.c_str(), &info) != 0) return std::unexpected(ElfError::io_from_errno());

  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  if (info.st_mtim.tv_sec >= 0) {  // before the epoch counts as the epoch itself
    seconds = static_cast<std::uint64_t>(info.st_mtim.tv_sec);
    nanoseconds = static_cast<std::uint32_t>(info.st_mtim.tv_nsec);
  }
  digest.update(std::string_view(canonical.native()));
  update_le(digest, static_cast<std::uint64_t>(info.st_size));
  update_le(digest, seconds);
  update_le(digest, nanoseconds);
  return {};
}

std::expected<KernelArtifact, ElfError> Toolchain::cached_artifact(
    const std::filesystem::path& source, const std::vector<std::string>& flags) const {
  qel_support::Sha256 digest;
  digest.update(kKeyTag);
  digest.update(target);
  digest.update(kZero);

  auto contents = read_file(source);
  if (!contents) return std::unexpected(contents.error());
  digest.update(*contents);
  digest.update(kZero);

  // The same "-O2" default that the compiler command line gets, so both agree on equal builds.
  if (!has_optimisation_flag(flags)) {
    digest.update("-O2");
    digest.update(kZero);
  }
  for (const auto& flag : flags) {
    digest.update(flag);
    digest.update(kZero);
  }

  if (auto hashed = hash_tool_identity(digest, vdnc); !hashed) {
    return std::unexpected(hashed.error());
  }
  if (auto hashed = hash_tool_identity(digest, vdn_objdump); !hashed) {
    return std::unexpected(hashed.error());
  }

  const auto root = kernel_cache_root();
  if (!root) return std::unexpected(root.error());
  const auto directory = *root / qel_support::to_hex(digest.finish());
  return KernelArtifact{
      .gp = directory / "kernel.gp",
      .object = directory / "kernel.o",
      .metadata = directory / "kernel.json",
  };
}

}  // namespace qel_elf
