/*
 * Runs the SDK's `vdnc` compiler and `vdn-objdump` as child processes through `qel_elf::run`. Each
 * child's standard output goes to a file in the fixture's temporary directory, and the test reads
 * that file back. One test follows a source through compile, object extraction (checked with
 * `qel_elf::inspect_object`) and the JSON metadata. The other runs a table of malformed requests
 * and requires each to exit with status 1 and print nothing. Every test gets a fresh fixture, so a
 * fresh directory holding `k.S`.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qel_elf/inspect.hpp"
#include "qel_elf/process.hpp"
#include "qel_support_testing/temp_dir.hpp"

namespace {

const std::filesystem::path kSdk = QEL_STANDIN_SDK_DIR;
const std::filesystem::path kVdnc = kSdk / "bin/vdnc";
const std::filesystem::path kObjdump = kSdk / "bin/vdn-objdump";

class SdkTools : public ::testing::Test {
 protected:
  // The source refers to `ROWS` but never defines it, so every compile must pass `-DROWS=...`.
  void SetUp() override {
    std::ofstream(dir_ / "k.S")
        << ".globl k\n.type k, @function\nk:\n  setzi $m1, ROWS\n  br $m10\n";
  }

  // Runs a tool with its standard output captured; returns the run's result and the output.
  std::pair<std::expected<void, qel_elf::ElfError>, std::string> tool(
      const std::filesystem::path& program, std::vector<std::string> arguments) {
    const auto out = dir_ / "stdout";
    // The output file is truncated on each call, so the text read back belongs to this run alone.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    auto result =
        qel_elf::run({.program = program, .arguments = std::move(arguments), .stdout_fd = fd},
                     program.filename().string());
    ::close(fd);
    // The file is read only after the descriptor is closed and the child has finished.
    std::ifstream in(out, std::ios::binary);
    return {result,
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())};
  }

  // A separate directory per fixture, so outputs such as `k.gp` never leak between tests.
  qel_support_testing::TempDir dir_{"sdk_tools_"};
};

TEST_F(SdkTools, CompileExtractAndReadTheMetadata) {
  const auto gp = (dir_ / "k.gp").string();
  // `-DROWS=48` gives the `setzi` in `k.S` its immediate. The flags are checked again below in the
  // metadata.
  const auto [compiled, compiler_output] =
      tool(kVdnc, {"--target", "qel21", "-O3", "-DROWS=48", (dir_ / "k.S").string(), "-o", gp});
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message();
  EXPECT_EQ(compiler_output, "") << "vdnc prints nothing on standard output";

  // `extract` writes the object's raw bytes to standard output; the captured string is
  // reinterpreted as those bytes.
  const auto [extracted, object] = tool(kObjdump, {"extract", "qel21", gp});
  ASSERT_TRUE(extracted.has_value());
  const auto summary = qel_elf::inspect_object(
      std::span(reinterpret_cast<const std::uint8_t*>(object.data()), object.size()));
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  EXPECT_EQ(summary->defined_symbols, (std::vector<std::string>{"k"}));

  // The metadata records the source by file name only, and its flags leave out `--target` and
  // `-o`.
  const auto [described, metadata] = tool(kObjdump, {"metadata", "qel21", gp});
  ASSERT_TRUE(described.has_value());
  const auto record = nlohmann::json::parse(metadata);
  EXPECT_EQ(record["target"], "qel21");
  EXPECT_EQ(record["source"], "k.S");
  EXPECT_EQ(record["flags"], nlohmann::json({"-O3", "-DROWS=48"}));
  EXPECT_EQ(record["symbols"], nlohmann::json({"k"}));
}

TEST_F(SdkTools, BadRequestsExitWithStatus1) {
  const auto source = (dir_ / "k.S").string();
  const auto gp = (dir_ / "k.gp").string();
  std::ofstream(dir_ / "junk.gp") << "junk";
  std::ofstream(dir_ / "bad.S") << "frob $m1\n";
  struct Case {
    const char* name;
    std::filesystem::path program;
    std::vector<std::string> arguments;
  };
  const std::vector<Case> cases = {
      {"unknown option", kVdnc, {"--target", "qel21", "-fast-math", source, "-o", gp}},
      {"unknown optimisation level", kVdnc, {"--target", "qel21", "-O9", source, "-o", gp}},
      {"other target", kVdnc, {"--target", "qel20", source, "-o", gp}},
      {"no output", kVdnc, {"--target", "qel21", source}},
      {"two sources", kVdnc, {"--target", "qel21", source, source, "-o", gp}},
      {"missing source", kVdnc, {"--target", "qel21", (dir_ / "none.S").string(), "-o", gp}},
      {"assembly error", kVdnc, {"--target", "qel21", (dir_ / "bad.S").string(), "-o", gp}},
      {"undefined -D value", kVdnc, {"--target", "qel21", "-DROWS=x", source, "-o", gp}},
      {"not a container", kObjdump, {"extract", "qel21", (dir_ / "junk.gp").string()}},
      {"missing container", kObjdump, {"metadata", "qel21", (dir_ / "none.gp").string()}},
      {"unknown command", kObjdump, {"disassemble", "qel21", gp}},
      {"missing argument", kObjdump, {"extract", "qel21"}},
  };
  // SCOPED_TRACE attaches the case name to any failure inside this iteration.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [result, output] = tool(c.program, c.arguments);
    ASSERT_FALSE(result.has_value());
    // The error text is built by `qel_elf::run` from the program's file name and the child's exit
    // status.
    EXPECT_EQ(result.error().message(),
              "tool failed: " + c.program.filename().string() + " exited with exit status: 1");
    // Failing tools also keep standard output empty.
    EXPECT_EQ(output, "");
  }

  // A container built for one target is not read for another.
  ASSERT_TRUE(tool(kVdnc, {"--target", "qel21", "-DROWS=1", source, "-o", gp}).first.has_value());
  // The container was just built for qel21, so asking for qel20 must fail.
  EXPECT_FALSE(tool(kObjdump, {"extract", "qel20", gp}).first.has_value());
}

}  // namespace
