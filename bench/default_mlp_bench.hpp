// The end-to-end program's default network, lowered once per benchmark process, and runtime
// symbol tables for its control programs: what the code generation benchmarks run on.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "qel_compiler_testing/default_mlp.hpp"
#include "qel_runtime/static_codegen.hpp"

namespace qel_bench {

// Every tile's lowered program; a planning failure ends the process.
inline const std::vector<qel_compiler::LoweredTileProgram>& default_mlp_programs() {
  const auto& lowered = qel_compiler_testing::default_mlp_programs();
  if (!lowered) {
    std::fprintf(stderr, "planning the network failed: %s\n", lowered.error().message().c_str());
    std::exit(1);
  }
  return *lowered;
}

// The given runtime routines, then every kernel that the programs call, 16 bytes apart.
inline qel_runtime::static_codegen::RuntimeSymbols default_mlp_symbols(
    std::initializer_list<std::string_view> routines) {
  using namespace qel_runtime::static_codegen;
  RuntimeSymbols out;
  std::uint32_t next = 0x4e000;
  for (const auto name : routines) {
    out.emplace(std::string(name), next);
    next += 0x10;
  }
  for (const auto& program : default_mlp_programs()) {
    for (const auto& step : program.steps) {
      if (const auto* compute = step.compute()) {
        if (out.emplace(kernel_symbol(compute->command->specialization.operation), next).second) {
          next += 0x10;
        }
      }
    }
  }
  return out;
}

}  // namespace qel_bench
