// Compact exchange/compute runs: stretches of (Exchange, Compute) step pairs that call the same
// kernel on the same addresses, emitted as one call of the runtime's run routine that walks a
// table of plan addresses; and the prediction of the code size of a tile's steps.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "qel_compiler/lowered.hpp"
#include "qel_runtime/error.hpp"

namespace qel_runtime::static_codegen {

// One compact run over steps start_step .. start_step + 2 × iterations - 1.
struct ExchangeComputeRun {
  std::uint64_t start_step = 0;     // an Exchange step
  std::uint64_t iterations = 0;     // at least 2
  std::uint32_t table_address = 0;  // a multiple of 4
  // Per iteration: the Exchange step's plan address, bit 0 set when its row is active.
  std::vector<std::uint32_t> table_entries;
  friend bool operator==(const ExchangeComputeRun&, const ExchangeComputeRun&) = default;
};

struct ExchangeComputeRuns {
  std::vector<ExchangeComputeRun> runs;  // increasing start_step
  std::uint32_t cursor = 0;              // after the last table
};

// Code-size counters of the per-step code of one tile program (no host phases, samples, loop
// or templates).
struct StepCodeSize {
  std::uint64_t exchange = 0;  // bytes of Exchange steps emitted one by one
  std::uint64_t compute = 0;   // bytes of Compute steps emitted one by one
  std::uint64_t compute_calls = 0;
  std::uint64_t compute_argument_words = 0;
  std::uint64_t fused_run = 0;            // bytes of compact-run call sequences
  std::uint64_t fused_compute_calls = 0;  // kernel invocations the runs perform
  friend bool operator==(const StepCodeSize&, const StepCodeSize&) = default;
};

// Finds the tile's runs and places their tables from `cursor`, each aligned to 4 bytes.
// `plan_addresses` holds one address per Exchange step, in step order. When not `enabled`,
// returns no runs and `cursor` unchanged without looking at the program.
[[nodiscard]] Result<ExchangeComputeRuns> plan_exchange_compute_runs(
    const qel_compiler::LoweredTileProgram& program, std::span<const std::uint32_t> plan_addresses,
    std::uint32_t cursor, bool enabled);

// What `emit` writes for the steps, given the runs it will use.
[[nodiscard]] StepCodeSize step_code_size(const qel_compiler::LoweredTileProgram& program,
                                          std::span<const ExchangeComputeRun> runs);

}  // namespace qel_runtime::static_codegen
