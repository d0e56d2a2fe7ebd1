// Debug forms of the tensor and operation handles.
#include "qel_compiler/ids.hpp"

namespace qel_compiler {

std::string TensorId::debug() const { return fmt::format("TensorId({})", value); }

std::string OpId::debug() const { return fmt::format("OpId({})", value); }

}  // namespace qel_compiler
