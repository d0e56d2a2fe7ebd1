// The end-to-end program's default network as an executable graph, for tests and benchmarks:
// the input and each layer's weights streamed by every invocation, the output streamed back.
#pragma once

#include "qel_runtime/executable_graph.hpp"

namespace qel_runtime_testing {

// The default plan's schedule with the program's host bindings ("input", "layer_{l}_weight",
// "output"), formed on the first call; a planning or binding failure is passed on.
[[nodiscard]] const qel_runtime::Result<qel_runtime::ExecutableGraph>& default_mlp_graph();

}  // namespace qel_runtime_testing
