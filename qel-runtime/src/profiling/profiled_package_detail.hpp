// The stage of profiled packaging before the pipeline runs: the graph copy with every tile's
// sample storage and the "runtime-profile" output, the lowered programs the steps were built
// from, the sampling code and the layout. Apart so that tests can read what the pipeline gets.
#pragma once

#include <vector>

#include "qel_compiler/lowered.hpp"
#include "qel_runtime/error.hpp"
#include "qel_runtime/executable_graph.hpp"
#include "qel_runtime/profile_layout.hpp"
#include "qel_runtime/profiled_package.hpp"
#include "qel_runtime/static_codegen_host.hpp"

namespace qel_runtime {

struct ProfileGraph {
  ExecutableGraph graph;  // the caller's graph with the sample storage and the output added
  std::vector<qel_compiler::LoweredTileProgram> programs;  // one per logical tile, in order
  std::vector<static_codegen::ProfileCode> profile_code;   // one per program
  ProfileLayout layout;
};

[[nodiscard]] Result<ProfileGraph> make_profile_graph(const ExecutableGraph& graph,
                                                      const ProfileSelection& selection);

}  // namespace qel_runtime
