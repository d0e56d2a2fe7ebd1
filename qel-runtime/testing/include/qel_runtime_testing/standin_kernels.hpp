// The three tile objects that packaging links, built from device/ with the stand-in SDK through
// the kernel toolchain, once per process, in the order runtime, GEMM, GELU.
#pragma once

#include <cstdint>
#include <vector>

#include "qel_runtime/error.hpp"

namespace qel_runtime_testing {

// The GEMM kernel is built for the default network's row blocks (13 and 14 rows).
[[nodiscard]] const qel_runtime::Result<std::vector<std::vector<std::uint8_t>>>&
standin_kernel_objects();

}  // namespace qel_runtime_testing
