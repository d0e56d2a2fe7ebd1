// Running one SDK tool as a child process, without a shell, and describing how it ended.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "qel_elf/error.hpp"

namespace qel_elf {

// A prepared command: the program is started from its path with exactly these arguments.
// Standard input, standard error and the environment are the caller's; standard output too,
// unless `stdout_fd` names an open descriptor that the child's standard output becomes.
struct Command {
  std::filesystem::path program{};
  std::vector<std::string> arguments{};
  int stdout_fd = -1;
};

// Starts the command and waits for it without a time limit. A command that cannot be started
// or waited for is Io; one that ends without success is Tool "{name} exited with {status}".
[[nodiscard]] std::expected<void, ElfError> run(const Command& command, std::string_view name);

// The platform's description of a wait status: "exit status: 1", "signal: 9 (SIGKILL)",
// "signal: 6 (SIGABRT) (core dumped)".
[[nodiscard]] std::string describe_wait_status(int status);

}  // namespace qel_elf
