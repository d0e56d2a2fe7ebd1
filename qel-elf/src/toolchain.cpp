// Toolchain::compile: the cache reuse test, then the three SDK tool runs that fill one cache
// directory ("kernel.gp", then "kernel.o", then "kernel.json"), then a check of the object.
#include "qel_elf/toolchain.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "qel_elf/process.hpp"
#include "qel_support/log.hpp"

namespace qel_elf {
namespace {

// An output file that the tool's standard output is redirected into; closed on scope exit.
class OutputFile {
 public:
  explicit OutputFile(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {}
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
};

bool is_regular(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

std::expected<void, ElfError> run_into(Command command, const std::filesystem::path& output,
                                       std::string_view name) {
  const OutputFile file(output);
  if (file.fd() < 0) return std::unexpected(ElfError::io_from_errno());
  command.stdout_fd = file.fd();
  return run(command, name);
}

}  // namespace

bool has_optimisation_flag(const std::vector<std::string>& flags) {
  for (const auto& flag : flags) {
    if (flag.starts_with("-O")) return true;
  }
  return false;
}

Toolchain Toolchain::from_sdk(const std::filesystem::path& sdk) {
  return Toolchain{
      .vdnc = sdk / "bin" / "vdnc",
      .vdn_objdump = sdk / "bin" / "vdn-objdump",
      .target = "qel21",
  };
}

std::expected<KernelArtifact, ElfError> Toolchain::compile(
    const std::filesystem::path& source, const std::filesystem::path& output_dir,
    std::string_view name, const std::vector<std::string>& flags) const {
  // The key is computed before the reuse test, so a missing tool fails even on a cache hit.
  auto found = cached_artifact(source, flags);
  if (!found) return std::unexpected(found.error());
  const KernelArtifact artifact = std::move(*found);

  // "kernel.json" is only required to exist; a bad object means an interrupted or foreign
  // build, which is rebuilt in place rather than reported.
  if (is_regular(artifact.object) && is_regular(artifact.metadata) && is_regular(artifact.gp) &&
      artifact.inspect().has_value()) {
    QEL_DEBUG("qel_elf", "using cached kernel artifact", {"source", source.string()},
              {"name", name});
    return artifact;
  }

  QEL_INFO("qel_elf", "compiling kernel", {"source", source.string()}, {"name", name},
           {"target", target});
  std::error_code ec;
  std::filesystem::create_directories(output_dir, ec);
  if (ec) return std::unexpected(ElfError::io(ec));
  std::filesystem::create_directories(artifact.gp.parent_path(), ec);
  if (ec) return std::unexpected(ElfError::io(ec));

  Command compiler{.program = vdnc, .arguments = {"--target", target}};
  if (!has_optimisation_flag(flags)) compiler.arguments.emplace_back("-O2");
  compiler.arguments.insert(compiler.arguments.end(), flags.begin(), flags.end());
  compiler.arguments.push_back(source.native());
  compiler.arguments.emplace_back("-o");
  compiler.arguments.push_back(artifact.gp.native());
  if (auto ran = run(compiler, "vdnc"); !ran) return std::unexpected(ran.error());

  const Command extract{.program = vdn_objdump,
                        .arguments = {"extract", target, artifact.gp.native()}};
  if (auto ran = run_into(extract, artifact.object, "vdn-objdump extract"); !ran) {
    return std::unexpected(ran.error());
  }
  const Command metadata{.program = vdn_objdump,
                         .arguments = {"metadata", target, artifact.gp.native()}};
  if (auto ran = run_into(metadata, artifact.metadata, "vdn-objdump metadata"); !ran) {
    return std::unexpected(ran.error());
  }

  if (auto summary = artifact.inspect(); !summary) return std::unexpected(summary.error());
  QEL_INFO("qel_elf", "kernel artifact created", {"object", artifact.object.string()},
           {"metadata", artifact.metadata.string()});
  return artifact;
}

}  // namespace qel_elf
