// qel-mlp-e2e run as a child process with an environment of each test's own:
// the settings it refuses, the order in which it reads them, and the road from
// settings to packaging on a small shape with the stand-in SDK.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "qel_package_testing/capnp_decode.hpp"
#include "qel_support_testing/files.hpp"
#include "qel_support_testing/temp_dir.hpp"

namespace {

using qel_support_testing::read_text;
using qel_support_testing::TempDir;
using ::testing::HasSubstr;

const std::filesystem::path kSdk = QEL_STANDIN_SDK_DIR;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the program with exactly `environment` (values taken as bytes), its
// output and error streams captured in files of `dir`.
Outcome run_program(const TempDir& dir, const std::map<std::string, std::string>& environment) {
  std::vector<std::string> entries;
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const auto out_path = dir / "stdout";
  const auto err_path = dir / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::string program = QEL_MLP_E2E_PATH;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  Outcome outcome;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) == 0) {
    int wait_status = 0;
    if (waitpid(pid, &wait_status, 0) == pid && WIFEXITED(wait_status)) {
      outcome.status = WEXITSTATUS(wait_status);
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  outcome.out = read_text(out_path);
  outcome.err = read_text(err_path);
  return outcome;
}

// The settings a run on the stand-in SDK needs, with temporary files and kernel
// cache in `dir`.
std::map<std::string, std::string> sdk_environment(const TempDir& dir) {
  return {{"VERDAN_SDK_ENABLED", kSdk.string()},
          {"QEL_CONFIG", (kSdk / "qel-config.bin").string()},
          {"QEL_KERNEL_CACHE", (dir / "kernels").string()},
          {"TMPDIR", dir.path().string()},
          {"QEL_LOG_FORMAT", "json"}};
}

// A shape that plans in a moment.
std::map<std::string, std::string> small_shape() {
  return {{"QEL_MLP_BATCH", "64"}, {"QEL_MLP_WIDTH", "128"}, {"QEL_MLP_LAYERS", "2"}};
}

std::map<std::string, std::string> merged(std::map<std::string, std::string> base,
                                          const std::map<std::string, std::string>& more) {
  for (const auto& [name, value] : more) base[name] = value;
  return base;
}

std::vector<std::filesystem::path> artifact_dirs(const TempDir& dir) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().filename().string().starts_with("qel-stack-mlp-")) found.push_back(entry);
  }
  return found;
}

// The fields (with "message") of each JSON event line.
std::vector<nlohmann::json> event_fields(const std::string& out) {
  std::vector<nlohmann::json> events;
  std::size_t begin = 0;
  for (auto end = out.find('\n'); end != std::string::npos; end = out.find('\n', begin)) {
    const auto record = nlohmann::json::parse(out.substr(begin, end - begin), nullptr, false);
    if (!record.is_discarded() && record.contains("fields")) events.push_back(record["fields"]);
    begin = end + 1;
  }
  return events;
}

TEST(MlpE2eProgram, SettingErrorsStopWithTheirMessage) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> environment;
    const char* message;
  };
  const std::string not_utf8 = "\xff\xfe";
  const Case cases[] = {
      {"trailing blank", {{"QEL_MLP_BATCH", "512 "}}, "QEL_MLP_BATCH must be a u16"},
      {"empty", {{"QEL_MLP_BATCH", ""}}, "QEL_MLP_BATCH must be a u16"},
      {"beyond 16 bits", {{"QEL_MLP_BATCH", "65536"}}, "QEL_MLP_BATCH must be a u16"},
      {"width letters", {{"QEL_MLP_WIDTH", "wide"}}, "QEL_MLP_WIDTH must be a u16"},
      {"negative layers", {{"QEL_MLP_LAYERS", "-1"}}, "QEL_MLP_LAYERS must be a u16"},
      {"row block letters",
       {{"QEL_MLP_ROW_BLOCK", "ab"}},
       "QEL_MLP_ROW_BLOCK must be a u16: invalid digit found in string"},
      // A plus sign is accepted, so the next setting is the one that stops the
      // program.
      {"plus sign", {{"QEL_MLP_BATCH", "+512"}}, "VERDAN_SDK_ENABLED is required"},
      // An infeasible shape stops before the SDK variable is read, even with it
      // unset.
      {"infeasible shape", {{"QEL_MLP_WIDTH", "100"}}, "MLP shape has no feasible row blocking"},
      // Bytes that are not UTF-8 count as unset: the row block is chosen, and
      // fails here.
      {"row block not UTF-8",
       {{"QEL_MLP_WIDTH", "100"}, {"QEL_MLP_ROW_BLOCK", not_utf8}},
       "MLP shape has no feasible row blocking"},
      {"SDK not UTF-8", {{"VERDAN_SDK_ENABLED", not_utf8}}, "VERDAN_SDK_ENABLED is required"},
      {"no configuration", {{"VERDAN_SDK_ENABLED", kSdk.string()}}, "QEL_CONFIG is required"},
      {"configuration missing",
       {{"VERDAN_SDK_ENABLED", kSdk.string()}, {"QEL_CONFIG", "/nonexistent/qel-config.bin"}},
       "No such file or directory"},
      {"bootloader missing",
       {{"VERDAN_SDK_ENABLED", kSdk.string()},
        {"QEL_CONFIG", (kSdk / "qel-config.bin").string()},
        {"QEL_BOOTLOADER", "/nonexistent/boot.elf"}},
       "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir dir;
    const auto outcome = run_program(dir, c.environment);
    EXPECT_EQ(outcome.status, 101);
    EXPECT_THAT(outcome.err, HasSubstr(c.message));
    EXPECT_TRUE(artifact_dirs(dir).empty());
  }
}

TEST(MlpE2eProgram, BuildsKernelsPlansAndWritesTheMemoryProfileBeforePackaging) {
  const TempDir dir;
  const auto profile_path = dir / "memory.profile";
  const auto outcome =
      run_program(dir, merged(merged(sdk_environment(dir), small_shape()),
                              {{"QEL_MEMORY_PROFILE_OUTPUT", profile_path.string()}}));

  std::vector<nlohmann::json> profile_events;
  for (const auto& fields : event_fields(outcome.out)) {
    if (fields.value("message", "") == "wrote MLP allocator profile") {
      profile_events.push_back(fields);
    }
  }
  ASSERT_EQ(profile_events.size(), 1U) << outcome.out << outcome.err;
  EXPECT_EQ(profile_events.front().value("path", ""), profile_path.string());
  EXPECT_GT(profile_events.front().value("tiles", 0U), 0U);

  // The profile is a Cap'n Proto message of its schema.
  const auto decoded =
      qel_package_testing::capnp_decode("memory_profile.capnp", "MemoryProfile", profile_path);
  EXPECT_EQ(decoded.status, 0) << decoded.text;
  EXPECT_THAT(decoded.text, HasSubstr("regions"));

  // Packaging is the step this build lacks: the program stops there as a
  // failure, and a failure leaves the artifact directory with the kernel builds
  // in place.
  EXPECT_EQ(outcome.status, 101);
  EXPECT_THAT(outcome.err, HasSubstr("packaging the executable graph is not available"));
  EXPECT_EQ(artifact_dirs(dir).size(), 1U);
}

}  // namespace
