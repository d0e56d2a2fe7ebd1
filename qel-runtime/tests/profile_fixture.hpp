// A four-phase schedule on three tiles and hand-made lowered steps over it, for the profile
// step tests:
//
//   phase 0  exchange: tile 0 -> 1 (tensor 3, 256 B), tile 1 -> 0 (tensor 4, 128 B),
//                      tile 2 -> 1 (tensor 5, 64 B)
//   phase 1  compute op 7: two gemm commands on tile 1, one copy_u64 on tile 0; tile 2 idle
//   phase 2  exchange: tile 1 -> 0 (tensor 9, 32 B)
//   phase 3  compute op 8: no command
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "profile_schedule_index.hpp"
#include "qel_compiler/lowered.hpp"
#include "qel_compiler/schedule.hpp"
#include "qel_package/profile.hpp"

namespace profile_fixture {

using qel_compiler::KernelCommand;
using qel_compiler::LoweredComputeCommand;
using qel_compiler::LoweredTileProgram;
using qel_compiler::LoweredTileStep;
using qel_compiler::Metadata;
using qel_compiler::OpId;
using qel_compiler::Phase;
using qel_compiler::Schedule;
using qel_compiler::SpecializationKey;
using qel_compiler::TensorId;
using qel_compiler::Transfer;

inline KernelCommand gemm_command(std::uint16_t tile, std::uint64_t output, Metadata metadata) {
  return KernelCommand{.tile = tile,
                       .output = TensorId{output},
                       .inputs = {TensorId{3}, TensorId{5}},
                       .arguments = {13, 64},
                       .specialization = SpecializationKey{.operation = "gemm_f32_init_small_rows",
                                                           .shape = {13, 64, 64},
                                                           .worker_count = 6,
                                                           .role = "blocked-gemm",
                                                           .alignment = 8},
                       .metadata = std::move(metadata)};
}

inline KernelCommand copy_command(std::uint16_t tile, std::uint64_t output) {
  return KernelCommand{.tile = tile,
                       .output = TensorId{output},
                       .inputs = {TensorId{4}},
                       .arguments = {},
                       .specialization = SpecializationKey{.operation = "copy_u64",
                                                           .shape = {64},
                                                           .worker_count = 1,
                                                           .role = "gemm-output",
                                                           .alignment = 8},
                       .metadata = Metadata{{"layer", "0"}, {"output_block_row", "2"}}};
}

inline Schedule small_schedule() {
  Schedule schedule;
  schedule.tile_count = 3;
  schedule.phases.emplace_back(
      Phase::Exchange{{Transfer{0, 1, TensorId{3}, 256}, Transfer{1, 0, TensorId{4}, 128},
                       Transfer{2, 1, TensorId{5}, 64}}});
  schedule.phases.emplace_back(Phase::Compute{
      OpId{7},
      {gemm_command(1, 10,
                    Metadata{{"label", "layer 0 gemm"}, {"layer", "0"}, {"output_block_row", "0"}}),
       copy_command(0, 11),
       gemm_command(
           1, 12,
           Metadata{{"label", "layer 0 gemm"}, {"layer", "0"}, {"output_block_row", "1"}})}});
  schedule.phases.emplace_back(Phase::Exchange{{Transfer{1, 0, TensorId{9}, 32}}});
  schedule.phases.emplace_back(Phase::Compute{OpId{8}, {}});
  return schedule;
}

// For builder calls on small schedules; profile_steps indexes a schedule once for all tiles.
inline qel_runtime::ProfileScheduleIndex indexed(const Schedule& schedule) {
  return qel_runtime::ProfileScheduleIndex(schedule);
}

// Made-up input addresses, 0x100 apart; the fixture's commands have at most four inputs.
inline constexpr std::uint32_t kInputAddresses[] = {0x50180, 0x50280, 0x50380, 0x50480};

// The lowered form of `command` in `phase`, with made-up addresses. Its lists view `command`
// and the address table, so `command` must outlive it.
inline LoweredComputeCommand lowered(const KernelCommand& command, std::uint64_t phase) {
  return LoweredComputeCommand{
      .op = OpId{7},
      .phase = phase,
      .output = command.output,
      .inputs = command.inputs,
      .output_address = 0x80000,
      .input_addresses = std::span(kInputAddresses).first(command.inputs.size()),
      .arguments = command.arguments,
      .specialization = command.specialization,
      .metadata = command.metadata};
}

inline LoweredTileStep exchange_step(std::uint64_t phase, std::uint64_t epoch,
                                     std::vector<std::uint32_t> row = {0x78000001, 0x40c00001}) {
  return LoweredTileStep::Exchange{phase, epoch, qel_compiler::make_exchange_row(row)};
}

inline LoweredTileStep compute_step(const LoweredComputeCommand& command) {
  return LoweredTileStep::Compute{qel_compiler::make_lowered_command(command)};
}

inline LoweredTileStep idle_step(std::uint64_t op, std::uint64_t phase) {
  return LoweredTileStep::IdleCompute{OpId{op}, phase};
}

// Tile 1's lowered program: two epochs of phase 0, its two gemm commands of phase 1, one epoch
// of phase 2 and the idle step of phase 3.
inline LoweredTileProgram tile1_program(const Schedule& schedule) {
  const auto& commands = schedule.phases[1].compute()->commands;
  LoweredTileProgram program{.tile = 1, .steps = {}};
  program.steps.push_back(exchange_step(0, 0));
  program.steps.push_back(exchange_step(0, 1));
  program.steps.push_back(compute_step(lowered(commands[0], 1)));
  program.steps.push_back(compute_step(lowered(commands[2], 1)));
  program.steps.push_back(exchange_step(2, 0));
  program.steps.push_back(idle_step(8, 3));
  return program;
}

// The names of a step's metadata, in order.
inline std::vector<std::string> names(const qel_package::ProfileStep& step) {
  std::vector<std::string> out;
  for (const auto& entry : step.metadata) out.push_back(entry.name);
  return out;
}

// The value of the first entry called `name`, or "(absent)".
inline std::string value_of(const qel_package::ProfileStep& step, const std::string& name) {
  for (const auto& entry : step.metadata) {
    if (entry.name == name) return entry.value;
  }
  return "(absent)";
}

}  // namespace profile_fixture
