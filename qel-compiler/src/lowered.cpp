// Storage of lowered compute commands and exchange rows built one at a time.
#include "qel_compiler/lowered.hpp"

namespace qel_compiler {
namespace {

struct OwnedRow {
  std::vector<std::uint32_t> words;
  LoweredList<std::uint32_t> row;
};

struct OwnedCommand {
  LoweredComputeCommand command;
  std::vector<TensorId> inputs;
  std::vector<std::uint32_t> input_addresses;
  std::vector<std::uint32_t> arguments;
};

}  // namespace

ExchangeRow make_exchange_row(std::span<const std::uint32_t> words) {
  auto owned = std::make_shared<OwnedRow>(OwnedRow{{words.begin(), words.end()}, {}});
  owned->row = owned->words;
  return {owned, &owned->row};
}

std::shared_ptr<const LoweredComputeCommand> make_lowered_command(
    const LoweredComputeCommand& command) {
  auto owned = std::make_shared<OwnedCommand>(
      OwnedCommand{command,
                   {command.inputs.begin(), command.inputs.end()},
                   {command.input_addresses.begin(), command.input_addresses.end()},
                   {command.arguments.begin(), command.arguments.end()}});
  // The lists are viewed only once they have their final place in the block.
  owned->command.inputs = owned->inputs;
  owned->command.input_addresses = owned->input_addresses;
  owned->command.arguments = owned->arguments;
  return {owned, &owned->command};
}

}  // namespace qel_compiler
