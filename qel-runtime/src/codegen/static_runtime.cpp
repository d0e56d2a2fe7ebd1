// Kernel entry symbols of the static runtime interface.
#include "qel_runtime/static_runtime.hpp"

#include <fmt/format.h>

namespace qel_runtime {

std::string kernel_symbol(std::string_view operation) {
  return fmt::format("qel_stack_{}", operation);
}

}  // namespace qel_runtime
