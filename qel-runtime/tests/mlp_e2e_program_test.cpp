// qel-mlp-e2e run as a child process with an environment of each test's own:
// the settings it refuses, the order in which it reads them, and its roads on a
// small shape with the stand-in SDK: packaging only, and a card run.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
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
    std::string message;
    // On the stand-in SDK with a small shape, temporary files and kernel cache in the test's
    // folder: the program gets as far as building kernels and packaging.
    bool on_sdk = false;
  };
  // Paths that must not exist lie in the test's own folder ("{dir}"): run as root, the
  // program would create a missing temporary directory anywhere else.
  const std::string not_utf8 = "\xff\xfe";
  const std::string bootloader = (kSdk / "bin/qel/tile_bootloader_qel2.elf").string();
  const std::string configuration = (kSdk / "qel-config.bin").string();
  const std::string no_file = ": I/O error: No such file or directory";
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
      // A file that cannot be read is named with the setting that led to it.
      {"configuration missing",
       {{"VERDAN_SDK_ENABLED", kSdk.string()}, {"QEL_CONFIG", "{dir}/missing/qel-config.bin"}},
       "QEL_CONFIG {dir}/missing/qel-config.bin" + no_file},
      {"bootloader missing",
       {{"VERDAN_SDK_ENABLED", kSdk.string()},
        {"QEL_CONFIG", configuration},
        {"QEL_BOOTLOADER", "{dir}/missing/boot.elf"}},
       "QEL_BOOTLOADER {dir}/missing/boot.elf" + no_file},
      {"SDK missing",
       {{"VERDAN_SDK_ENABLED", "{dir}/missing/sdk"}, {"QEL_CONFIG", configuration}},
       "VERDAN_SDK_ENABLED {dir}/missing/sdk/bin/qel/tile_bootloader_qel2.elf" + no_file},
      {"SDK without its tools",
       {{"VERDAN_SDK_ENABLED", "{dir}/missing/sdk"},
        {"QEL_CONFIG", configuration},
        {"QEL_BOOTLOADER", bootloader},
        {"QEL_KERNEL_CACHE", "{dir}/kernels"}},
       "VERDAN_SDK_ENABLED {dir}/missing/sdk/bin/vdnc" + no_file},
      // The temporary directory is TMPDIR or /tmp, nothing else, and never a fallback for a
      // TMPDIR that names no directory.
      {"temporary directory missing",
       {{"VERDAN_SDK_ENABLED", kSdk.string()},
        {"QEL_CONFIG", configuration},
        {"QEL_KERNEL_CACHE", "{dir}/kernels"},
        {"TMPDIR", "{dir}/missing/tmp"}},
       "TMPDIR {dir}/missing/tmp is not a directory"},
      {"temporary directory a file",
       {{"VERDAN_SDK_ENABLED", kSdk.string()},
        {"QEL_CONFIG", configuration},
        {"QEL_KERNEL_CACHE", "{dir}/kernels"},
        {"TMPDIR", configuration}},
       "TMPDIR " + configuration + " is not a directory"},
      {"memory profile in a missing folder",
       {{"QEL_MEMORY_PROFILE_OUTPUT", "{dir}/missing/mlp.memory"}},
       "QEL_MEMORY_PROFILE_OUTPUT {dir}/missing/mlp.memory" + no_file,
       true},
      {"package in a missing folder",
       {{"QEL_MLP_PACKAGE", "{dir}/missing/mlp.package"}, {"QEL_MLP_PACKAGE_ONLY", ""}},
       "QEL_MLP_PACKAGE {dir}/missing/mlp.package" + no_file,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir dir;
    const auto in_dir = [&](std::string text) {
      for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at)) {
        text.replace(at, 5, dir.path().string());
      }
      return text;
    };
    auto environment = c.on_sdk ? merged(sdk_environment(dir), small_shape())
                                : std::map<std::string, std::string>{};
    for (const auto& [name, value] : c.environment) environment[name] = in_dir(value);
    const auto outcome = run_program(dir, environment);
    EXPECT_EQ(outcome.status, 101);
    EXPECT_EQ(outcome.err, "qel-mlp-e2e failed: " + in_dir(c.message) + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
    // Settings fail before any kernel is built; an output file fails after.
    if (!c.on_sdk) {
      EXPECT_TRUE(artifact_dirs(dir).empty());
    }
  }
}

// The events of the program itself, in the order it emitted them; other
// modules' events are left out.
std::vector<nlohmann::json> program_events(const std::string& out) {
  static const std::set<std::string> kProgramMessages = {
      "wrote MLP allocator profile", "enabled cycle profiling", "packaged FP32 MLP",
      "wrote MLP cycle profile", "FP32 MLP passed"};
  std::vector<nlohmann::json> events;
  for (auto& fields : event_fields(out)) {
    if (kProgramMessages.contains(fields.value("message", ""))) events.push_back(fields);
  }
  return events;
}

std::vector<std::string> messages(const std::vector<nlohmann::json>& events) {
  std::vector<std::string> found;
  for (const auto& fields : events) found.push_back(fields.value("message", ""));
  return found;
}

TEST(MlpE2eProgram, PackageOnlyWritesThePackageAndMemoryProfileAndRemovesTheArtifactDirectory) {
  const TempDir dir;
  const auto memory_profile = dir / "memory.profile";
  const auto package = dir / "mlp.package";
  // Settings that only a card run or a cycle profile reads are malformed here:
  // this road must not look at them.
  const auto outcome =
      run_program(dir, merged(merged(sdk_environment(dir), small_shape()),
                              {{"QEL_MEMORY_PROFILE_OUTPUT", memory_profile.string()},
                               {"QEL_MLP_PACKAGE", package.string()},
                               {"QEL_MLP_PACKAGE_ONLY", ""},
                               {"QEL_DEVICE", "/nonexistent/qel0"},
                               {"QEL_CLOCK_HZ", "fast"},
                               {"QEL_PROFILE_GRANULARITY", "everything"},
                               {"QEL_HOST_WRITE_JITTER_MAX_US", "lots"}}));
  ASSERT_EQ(outcome.status, 0) << outcome.err;

  const auto events = program_events(outcome.out);
  ASSERT_THAT(messages(events),
              ::testing::ElementsAre("wrote MLP allocator profile", "packaged FP32 MLP"));
  EXPECT_EQ(events[0].value("path", ""), memory_profile.string());
  EXPECT_GT(events[0].value("tiles", 0U), 0U);
  const auto& packaged = events[1];
  EXPECT_EQ(packaged.value("batch", 0U), 64U);
  EXPECT_EQ(packaged.value("width", 0U), 128U);
  EXPECT_EQ(packaged.value("layers", 0U), 2U);
  EXPECT_GT(packaged.value("row_block_dimension", 0U), 0U);
  EXPECT_GT(packaged.value("phases", 0U), 0U);
  EXPECT_TRUE(packaged.contains("compile_ms"));
  // The input matrix and two weight matrices, four bytes an element.
  EXPECT_EQ(packaged.value("input_bytes", 0U), (64U * 128U + 2U * 128U * 128U) * 4U);

  // Both files are Cap'n Proto messages of their schemas.
  const auto decoded_profile =
      qel_package_testing::capnp_decode("memory_profile.capnp", "MemoryProfile", memory_profile);
  EXPECT_EQ(decoded_profile.status, 0) << decoded_profile.text;
  EXPECT_THAT(decoded_profile.text, HasSubstr("regions"));
  const auto decoded_package =
      qel_package_testing::capnp_decode("application.capnp", "Application", package);
  EXPECT_EQ(decoded_package.status, 0) << decoded_package.text.substr(0, 2000);
  EXPECT_THAT(decoded_package.text, HasSubstr("name = \"graph\""));
  EXPECT_THAT(decoded_package.text, HasSubstr("name = \"runtime-completion\""));

  EXPECT_TRUE(artifact_dirs(dir).empty());
}

TEST(MlpE2eProgram, SmallShapePassesOnTheCardModel) {
  struct Case {
    std::map<std::string, std::string> row_block;
    unsigned row_block_dimension;
  };
  const Case cases[] = {
      {{}, 13},  // the planner's choice
      {{{"QEL_MLP_ROW_BLOCK", "16"}}, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row_block_dimension);
    const TempDir dir;
    const auto outcome =
        run_program(dir, merged(merged(merged(sdk_environment(dir), small_shape()), c.row_block),
                                {{"QEL_DEVICE", "sim:"}}));
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const auto events = program_events(outcome.out);
    ASSERT_THAT(messages(events), ::testing::ElementsAre("packaged FP32 MLP", "FP32 MLP passed"));
    EXPECT_EQ(events[0].value("row_block_dimension", 0U), c.row_block_dimension);
    const auto& passed = events[1];
    EXPECT_EQ(passed.value("batch", 0U), 64U);
    EXPECT_EQ(passed.value("width", 0U), 128U);
    EXPECT_EQ(passed.value("layers", 0U), 2U);
    EXPECT_TRUE(passed.contains("elapsed_ms"));
    // The output matrix alone: an unprofiled package returns nothing else.
    EXPECT_EQ(passed.value("output_bytes", 0U), 64U * 128U * 4U);
    EXPECT_TRUE(artifact_dirs(dir).empty());
  }
}

TEST(MlpE2eProgram, ProfiledRunWritesTheCycleProfile) {
  const TempDir dir;
  const auto profile = dir / "cycles.profile";
  const auto outcome = run_program(dir, merged(merged(sdk_environment(dir), small_shape()),
                                               {{"QEL_DEVICE", "sim:"},
                                                {"QEL_PROFILE_OUTPUT", profile.string()},
                                                {"QEL_PROFILE_GRANULARITY", "step"},
                                                {"QEL_CLOCK_HZ", "1000000000"}}));
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const auto events = program_events(outcome.out);
  ASSERT_THAT(messages(events),
              ::testing::ElementsAre("enabled cycle profiling", "packaged FP32 MLP",
                                     "wrote MLP cycle profile", "FP32 MLP passed"));
  EXPECT_EQ(events[0].value("granularity", ""), "Step");
  const auto& written = events[2];
  EXPECT_EQ(written.value("path", ""), profile.string());
  const auto cycles = written.value("graph_cycles", 0U);
  EXPECT_GT(cycles, 0U);
  // One cycle is a nanosecond at 1 GHz.
  EXPECT_DOUBLE_EQ(written.value("graph_ms", 0.0), cycles / 1e6);
  EXPECT_TRUE(written.contains("gemm_tflops"));
  // The samples follow the output matrix in the host result.
  EXPECT_GT(events[3].value("output_bytes", 0U), 64U * 128U * 4U);

  const auto decoded = qel_package_testing::capnp_decode("profile.capnp", "Profile", profile);
  EXPECT_EQ(decoded.status, 0) << decoded.text.substr(0, 2000);
  EXPECT_THAT(decoded.text, HasSubstr("clockHz = 1000000000"));
  EXPECT_THAT(decoded.text, HasSubstr("startCycle"));
  EXPECT_TRUE(artifact_dirs(dir).empty());
}

// Profile settings are read only when a cycle profile is asked for: the
// granularity before packaging, the clock after the card run.
TEST(MlpE2eProgram, ProfileSettingErrorsStopTheProfiledRun) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> environment;
    std::string message;  // "{profile}" stands for the profile's path
    const char* profile_name = "cycles.profile";
  };
  const Case cases[] = {
      {"granularity",
       {{"QEL_PROFILE_GRANULARITY", "everything"}, {"QEL_MLP_PACKAGE_ONLY", ""}},
       "QEL_PROFILE_GRANULARITY must be graph, phase, or step; got \"everything\""},
      {"clock",
       {{"QEL_CLOCK_HZ", "0x10"}, {"QEL_PROFILE_GRANULARITY", "graph"}, {"QEL_DEVICE", "sim:"}},
       "QEL_CLOCK_HZ must be an integer: invalid digit found in string"},
      {"profile in a missing folder",
       {{"QEL_PROFILE_GRANULARITY", "graph"}, {"QEL_DEVICE", "sim:"}},
       "QEL_PROFILE_OUTPUT {profile}: I/O error: No such file or directory",
       "missing/cycles.profile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir dir;
    const auto profile = dir / c.profile_name;
    const auto outcome =
        run_program(dir, merged(merged(merged(sdk_environment(dir), small_shape()), c.environment),
                                {{"QEL_PROFILE_OUTPUT", profile.string()}}));
    std::string message = c.message;
    if (const auto at = message.find("{profile}"); at != std::string::npos) {
      message.replace(at, 9, profile.string());
    }
    EXPECT_EQ(outcome.status, 101);
    EXPECT_THAT(outcome.err, HasSubstr(message));
    EXPECT_FALSE(std::filesystem::exists(profile));
    EXPECT_EQ(artifact_dirs(dir).size(), 1U);
  }
}

TEST(MlpE2eProgram, FailedCardRunKeepsTheArtifactDirectoryAndTheWrittenFiles) {
  const TempDir dir;
  const auto memory_profile = dir / "memory.profile";
  const auto package = dir / "mlp.package";
  const auto outcome =
      run_program(dir, merged(merged(sdk_environment(dir), small_shape()),
                              {{"QEL_MEMORY_PROFILE_OUTPUT", memory_profile.string()},
                               {"QEL_MLP_PACKAGE", package.string()},
                               {"QEL_DEVICE", (dir / "no-such-card").string()}}));
  EXPECT_EQ(outcome.status, 101);
  EXPECT_THAT(outcome.err, HasSubstr("open QEL device: No such file or directory"));
  EXPECT_THAT(messages(program_events(outcome.out)),
              ::testing::ElementsAre("wrote MLP allocator profile", "packaged FP32 MLP"));
  EXPECT_TRUE(std::filesystem::exists(memory_profile));
  EXPECT_TRUE(std::filesystem::exists(package));
  EXPECT_EQ(artifact_dirs(dir).size(), 1U);
}

}  // namespace
