// The stage of profiled packaging before the pipeline runs: every tile's sample storage and the
// "runtime-profile" output, which the pipeline adds to the caller's graph, the lowered programs
// the steps were built from, the sampling code and the layout. Apart so that tests can read
// what the pipeline gets.
#pragma once

#include <vector>

#include "qel_compiler/lowered.hpp"
#include "qel_runtime/error.hpp"
#include "qel_runtime/executable_graph.hpp"
#include "qel_runtime/profile_layout.hpp"
#include "qel_runtime/profiled_package.hpp"
#include "qel_runtime/static_codegen_host.hpp"

namespace qel_runtime {

struct ProfileOverlay {
  // One permanent sample storage allocation per logical tile, in order, after the graph's own.
  std::vector<qel_compiler::Allocation> allocations;
  std::vector<qel_package::Binding> host_outputs;          // "runtime-profile" alone
  std::vector<qel_compiler::LoweredTileProgram> programs;  // one per logical tile, in order
  std::vector<static_codegen::ProfileCode> profile_code;   // one per program
  ProfileLayout layout;

  // Borrows the allocations and outputs above.
  [[nodiscard]] GraphOverlay overlay() const { return {allocations, host_outputs}; }
};

[[nodiscard]] Result<ProfileOverlay> make_profile_overlay(const ExecutableGraph& graph,
                                                          const ProfileSelection& selection);

}  // namespace qel_runtime
