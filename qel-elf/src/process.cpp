// Child processes for the SDK tools: posix_spawn with an optional standard-output redirection,
// an unbounded wait, and the conventional text for how the child ended.
#include "qel_elf/process.hpp"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <system_error>

extern char** environ;

namespace qel_elf {
namespace {

ElfError io_error(int code) { return ElfError::io(std::error_code(code, std::generic_category())); }

// Owns a posix_spawn_file_actions_t for the duration of one start.
class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

}  // namespace

std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const char* abbreviation = sigabbrev_np(signal);
    std::string text = abbreviation != nullptr
                           ? fmt::format("signal: {} (SIG{})", signal, abbreviation)
                           : fmt::format("signal: {}", signal);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  // waitpid without WUNTRACED reports only the two kinds of end above.
  return fmt::format("unrecognised wait status: {} {:#x}", status, status);
}

std::expected<void, ElfError> run(const Command& command, std::string_view name) {
  std::vector<std::string> argv_storage;
  argv_storage.reserve(command.arguments.size() + 1);
  argv_storage.push_back(command.program.native());
  argv_storage.insert(argv_storage.end(), command.arguments.begin(), command.arguments.end());
  std::vector<char*> argv;
  argv.reserve(argv_storage.size() + 1);
  for (auto& argument : argv_storage) argv.push_back(argument.data());
  argv.push_back(nullptr);

  FileActions actions;
  if (!actions.ok()) return std::unexpected(io_error(ENOMEM));
  if (command.stdout_fd >= 0) {
    const int rc = posix_spawn_file_actions_adddup2(actions.get(), command.stdout_fd, 1);
    if (rc != 0) return std::unexpected(io_error(rc));
  }

  pid_t pid = 0;
  // posix_spawn, not posix_spawnp: the tool is started from its path, never searched for.
  const int rc =
      posix_spawn(&pid, command.program.c_str(), actions.get(), nullptr, argv.data(), environ);
  if (rc != 0) return std::unexpected(io_error(rc));

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(io_error(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return std::unexpected(
      ElfError::tool(fmt::format("{} exited with {}", name, describe_wait_status(status))));
}

}  // namespace qel_elf
