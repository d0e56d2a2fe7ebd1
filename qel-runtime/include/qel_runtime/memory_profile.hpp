// The memory profile of an executable graph: every allocation of its schedule as one region of
// its tile's memory, with lifetime, kind and a readable name taken from the host bindings that
// share its bytes, the kernel command that writes or reads the tensor, or the tensor itself.
// Computed from the graph alone, without packaging or a card.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>

#include "qel_compiler/ids.hpp"
#include "qel_package/memory_profile.hpp"
#include "qel_runtime/error.hpp"

namespace qel_compiler {
struct Allocation;
struct KernelCommand;
}  // namespace qel_compiler

namespace qel_runtime {

struct ExecutableGraph;

// The name of the tensor that a command writes, keyed by (logical tile, tensor); the first
// command of the schedule that writes it names it.
using OutputNames = std::map<std::pair<std::uint16_t, qel_compiler::TensorId>, std::string>;

// One TileMemory per logical tile of the schedule, in tile order, each with its regions sorted
// by address, then live_from, then live_until (ties keep schedule order). Fails only when the
// card's topology does not know a logical tile, or a binding slice names a physical tile beyond
// it.
[[nodiscard]] Result<qel_package::memory_profile::MemoryProfile> allocator_memory_profile(
    const ExecutableGraph& graph);

// "GEMM accumulator block (row, column)" for a gemm_ command that carries its output block's
// position, else "output of " and the command's label or kernel.
[[nodiscard]] std::string allocation_command_name(const qel_compiler::KernelCommand& command);

// The first of: the overlapping bindings' names joined by ", "; the name of the command that
// writes the tensor on the tile; "input to " the kernel that reads a staged tensor in the phase
// after its exchange; the tensor number and kind.
[[nodiscard]] std::string allocation_profile_name(const ExecutableGraph& graph,
                                                  const qel_compiler::Allocation& allocation,
                                                  std::span<const std::string> binding_names,
                                                  const OutputNames& output_names);

}  // namespace qel_runtime
