// The executable graph: a compiled schedule with the tile memory it starts from and the host
// tensors that travel in and out, the one value that packaging, profiling and the memory report
// take. Also the direction of one host transfer and the host buffer size of a binding.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "qel_compiler/schedule.hpp"
#include "qel_package/application.hpp"
#include "qel_runtime/error.hpp"

namespace qel_runtime {

// Initial tile memory contents: `words`, each little-endian, from `address` of logical tile
// `tile`. Packaging keys buffers by (tile, address); the later of two equal keys wins.
struct InitialBuffer {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::vector<std::uint32_t> words;
  friend bool operator==(const InitialBuffer&, const InitialBuffer&) = default;
};

// In every binding, a slice's `tile` is a physical tile number and its `file_offset` lies in
// that binding's own host buffer.
struct ExecutableGraph {
  qel_compiler::Schedule schedule;
  std::vector<InitialBuffer> initial_buffers;
  // Results that stay in tile memory; the first slice among them names the diagnostic
  // completion tile.
  std::vector<qel_package::Binding> outputs;
  // Resident: streamed once by "initialize"; each slice lies in a permanent allocation.
  std::vector<qel_package::Binding> host_weights;
  // Streamed by every invocation of "graph", to the tiles and back.
  std::vector<qel_package::Binding> host_inputs;
  std::vector<qel_package::Binding> host_outputs;
  friend bool operator==(const ExecutableGraph&, const ExecutableGraph&) = default;
};

// Additions to a borrowed graph that its readers treat as the graph's own: the allocations come
// after the schedule's, the host outputs after the graph's. Profiled packaging adds its sample
// storage and its output this way instead of copying the whole graph. The schedule's commands
// never name the added tensors.
struct GraphOverlay {
  std::span<const qel_compiler::Allocation> allocations = {};
  std::span<const qel_package::Binding> host_outputs = {};
};

enum class HostDirection : std::uint8_t {
  ToTile = 0,  // host weights and host inputs
  ToHost = 1,  // host outputs
};

// "ToTile" or "ToHost".
[[nodiscard]] std::string_view to_string(HostDirection direction);

// The length of the binding's host buffer: the end of its furthest slice, gaps counted, 0 for a
// binding without slices. Fails with "host binding size overflow" when a slice end exceeds 64
// bits.
[[nodiscard]] Result<std::uint64_t> binding_size(const qel_package::Binding& binding);

}  // namespace qel_runtime
