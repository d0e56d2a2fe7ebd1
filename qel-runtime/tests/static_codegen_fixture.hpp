// Small hand-built lowered programs for the control program generator's tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qel_compiler/lowered.hpp"

namespace codegen_fixture {

using qel_compiler::LoweredComputeCommand;
using qel_compiler::LoweredTileProgram;
using qel_compiler::LoweredTileStep;

// The word lists are built into rows once, in function-local statics, and each call returns a
// copy. The tests treat inactive_row as the row that counts as inactive.
inline qel_compiler::ExchangeRow inactive_row() {
  static const auto row = qel_compiler::make_exchange_row(
      std::vector<std::uint32_t>{0x40c00000, 0x41800001, 0x43a00000, 0, 0, 0, 0, 0, 0});
  return row;
}

inline qel_compiler::ExchangeRow active_row() {
  static const auto row = qel_compiler::make_exchange_row(
      std::vector<std::uint32_t>{0x41800003, 0x40a00004, 0x43a00000, 0, 0, 0, 0, 0, 0});
  return row;
}

// By default this makes an active exchange at phase 0, epoch 0.
inline LoweredTileStep exchange(bool active = true, std::uint64_t phase = 0) {
  return LoweredTileStep::Exchange{
      .phase = phase, .epoch = 0, .row = active ? active_row() : inactive_row()};
}

// The op id is taken from the phase, so commands built at the same phase share an OpId. The
// default phase 1 follows the default exchange at phase 0.
inline LoweredTileStep compute(std::string operation, std::uint32_t output,
                               std::vector<std::uint32_t> inputs,
                               std::vector<std::uint32_t> arguments = {}, std::uint64_t phase = 1) {
  LoweredComputeCommand command;
  command.phase = phase;
  command.op = qel_compiler::OpId{phase};
  command.output_address = output;
  command.input_addresses = inputs;
  command.arguments = arguments;
  command.specialization.operation = qel_compiler::Text(std::move(operation));
  return LoweredTileStep::Compute{.command = qel_compiler::make_lowered_command(command)};
}

// The GEMM-like step that compact runs are made of.
inline LoweredTileStep gemm(std::uint32_t output = 0x60000, std::uint32_t a = 0x61000,
                            std::uint32_t b = 0x62000) {
  // This step has two inputs and no arguments.
  return compute("gemm", output, {a, b});
}

inline LoweredTileStep idle(std::uint64_t phase = 1) {
  return LoweredTileStep::IdleCompute{.op = qel_compiler::OpId{phase}, .phase = phase};
}

// Tile 5 is the default.
inline LoweredTileProgram program(std::vector<LoweredTileStep> steps, std::uint16_t tile = 5) {
  return LoweredTileProgram{.tile = tile, .steps = std::move(steps)};
}

}  // namespace codegen_fixture
