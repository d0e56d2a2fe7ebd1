// Storage of lowered compute commands built one at a time.
#include "qel_compiler/lowered.hpp"

namespace qel_compiler {
namespace {

struct OwnedCommand {
  LoweredComputeCommand command;
  std::vector<TensorId> inputs;
  std::vector<std::uint32_t> input_addresses;
  std::vector<std::uint32_t> arguments;
};

}  // namespace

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
