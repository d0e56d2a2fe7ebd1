// Builds the stand-in kernels into a private kernel cache that lives as long as the process.
#include "qel_runtime_testing/standin_kernels.hpp"

#include <filesystem>
#include <string>

#include "qel_elf/inspect.hpp"
#include "qel_elf/toolchain.hpp"
#include "qel_support_testing/scoped_env.hpp"
#include "qel_support_testing/temp_dir.hpp"

namespace qel_runtime_testing {
namespace {

using Objects = std::vector<std::vector<std::uint8_t>>;

// One kernel to compile: its source file name under the device directory and the preprocessor
// flags passed for it.
struct Kernel {
  const char* source;
  std::vector<std::string> flags;
};

// Compiles the kernels in listed order and returns their object bytes in that same order, stopping
// at the first compile or read failure.
qel_runtime::Result<Objects> build() {
  // Static, so the directory and the artifacts compiled into it outlive this call; the ScopedEnv
  // object lives only until build returns.
  static const qel_support_testing::TempDir dir("qel_runtime_kernels_");
  const qel_support_testing::ScopedEnv cache("QEL_KERNEL_CACHE", (dir / "cache").string());
  const auto toolchain = qel_elf::Toolchain::from_sdk(QEL_STANDIN_SDK_DIR);
  const Kernel kernels[] = {
      {"static_runtime.S", {}},
      {"gemm_f32_64_amp.S",
       {"-DGEMM_INNER_BLOCK_DIMENSION=64", "-DGEMM_SMALL_ROWS=13", "-DGEMM_LARGE_ROWS=14"}},
      {"gelu_relayout_f32.S", {}},
  };
  Objects out;
  for (const auto& kernel : kernels) {
    auto artifact = toolchain.compile(std::filesystem::path(QEL_DEVICE_DIR) / kernel.source,
                                      dir / "artifacts", kernel.source, kernel.flags);
    // Toolchain and file-read errors are wrapped into the runtime Error type.
    if (!artifact) return std::unexpected(qel_runtime::Error(artifact.error()));
    auto bytes = qel_elf::read_file(artifact->object);
    if (!bytes) return std::unexpected(qel_runtime::Error(bytes.error()));
    out.push_back(std::move(*bytes));
  }
  return out;
}

}  // namespace

const qel_runtime::Result<Objects>& standin_kernel_objects() {
  // Built once, on first use; a failed build is stored and returned to every later caller as well.
  static const auto objects = build();
  return objects;
}

}  // namespace qel_runtime_testing
