// The end of a host run: the final acknowledgement, the completion trap and completion word, and
// the two diagnostic summaries (supervisor states of all tiles, host binding words in tile
// memory) that every failure of a run carries. The summaries never fail: a failed device read is
// written into their text.
#pragma once

#include <cstdint>
#include <string>

#include "qel_runtime/error.hpp"

namespace qel_driver {
class Device;
class DriverError;
class HostSession;
}  // namespace qel_driver

namespace qel_package {
class Application;
struct HostCall;
}  // namespace qel_package

namespace qel_runtime {

// Whether the tile's supervisor stopped at a trap (run state 3). A timed-out state read counts
// as not yet.
[[nodiscard]] Result<bool> completion_reached(qel_driver::Device& device,
                                              std::uint16_t physical_tile);

// The session's final acknowledgements after the last "graph" invocation: up to two marks into
// GS2, each consumed by the tiles within 1 s, unless the completion tile is already at its trap.
[[nodiscard]] Result<void> finish_host_graph(qel_driver::Device& device,
                                             qel_driver::HostSession& session,
                                             const qel_package::Application& app);

// Waits up to 1 s for the completion trap, then requires the completion word to read 1.
[[nodiscard]] Result<void> verify_runtime_completion(qel_driver::Device& device,
                                                     const qel_package::Application& app);

// "generated host call NAME: ERROR; supervisor states: ...; device outputs: ..."
[[nodiscard]] Error generated_call_error(qel_driver::Device& device,
                                         const qel_package::Application& app,
                                         const qel_package::HostCall& call,
                                         const qel_driver::DriverError& error);

// Supervisor run state counts with sampled tiles, trapped supervisors' exceptions, running
// tiles' contexts and the first tiles' milestone words.
[[nodiscard]] std::string supervisor_state_summary(qel_driver::Device& device,
                                                   const qel_package::Application& app);

// The first words of the host bindings' slices in tile memory, inputs first, the completion
// binding left out.
[[nodiscard]] std::string host_source_summary(qel_driver::Device& device,
                                              const qel_package::Application& app);

}  // namespace qel_runtime
