/*
 * Exercises Toolchain::compile against a fake SDK whose compiler and object tool are shell
 * scripts. The tests check the exact command lines, the reuse of a cached build under
 * QEL_KERNEL_CACHE, and the errors from failing tools, bad paths and wrong objects. Each fixture
 * gets its own temporary directory holding the SDK, the kernel source, the output directory and
 * the cache. The scripts log each call to a file that take_calls drains, so a test can count how
 * far the vdnc, extract, metadata sequence got. Two plain tests cover run and describe_wait_status
 * directly.
 */
#include "qel_elf/toolchain.hpp"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "qel_elf/process.hpp"
#include "qel_standin/elf_writer.hpp"
#include "qel_support/log.hpp"
#include "qel_support_testing/captured_log.hpp"
#include "qel_support_testing/files.hpp"
#include "qel_support_testing/scoped_env.hpp"
#include "qel_support_testing/temp_dir.hpp"

namespace qel_elf {
namespace {

using qel_support_testing::ScopedEnv;
using qel_support_testing::TempDir;
using Strings = std::vector<std::string>;

// Builds a minimal ELF32 object with one four-byte executable .text section and one global
// function symbol in section 1 (index 0 being the ELF null section); the extract script later
// prints these bytes.
std::vector<std::uint8_t> tiny_object() {
  qel_standin::ElfObject object;
  object.sections = {{.name = ".text",
                      .flags = SHF_ALLOC | SHF_EXECINSTR,
                      .alignment = 4,
                      .bytes = {0, 0, 0xa0, 0x43}}};
  object.symbols = {
      {.name = "qel_stack_fake", .binding = STB_GLOBAL, .type = STT_FUNC, .section = 1}};
  return qel_standin::write_elf32(object).value();
}

// An SDK whose tools are shell scripts: each appends its name and arguments to "calls" and
// produces what the real tool would. Dropping a file "<tool>.exit" or "<tool>.signal" into the
// SDK makes that run end with the given code or signal ("<tool>" being vdnc, extract or
// metadata).
class FakeSdk : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(sdk / "bin");
    // The extract script prints this file, so replacing it changes the object compile receives, as
    // the wrong-object case does.
    qel_support_testing::write_file(sdk / "object.o", tiny_object());
    const std::string root = sdk.string();
    // Shared by both scripts: knobs points at the SDK root. end_as kills the script's own shell
    // with the signal named in <tool>.signal, or exits with the code in <tool>.exit; with neither
    // file it returns and the script goes on.
    const std::string prologue =
        "#!/bin/sh\n"
        "knobs='" +
        root +
        "'\n"
        "end_as() {\n"
        "  if [ -f \"$knobs/$1.signal\" ]; then kill -\"$(cat \"$knobs/$1.signal\")\" $$; fi\n"
        "  if [ -f \"$knobs/$1.exit\" ]; then exit \"$(cat \"$knobs/$1.exit\")\"; fi\n"
        "}\n";
    // vdnc records its call before end_as, so a failing run still counts as a call. It then scans
    // argument pairs for -o and writes a placeholder container there, so a failed run never writes
    // the gp file.
    tool("vdnc", prologue +
                     "echo \"vdnc $*\" >> \"$knobs/calls\"\n"
                     "end_as vdnc\n"
                     "while [ $# -gt 1 ]; do [ \"$1\" = -o ] && out=\"$2\"; shift; done\n"
                     "printf 'gp container' > \"$out\"\n");
    // The knob name is the first argument, so extract and metadata can fail separately; extract
    // prints the stored object to standard output and metadata prints a JSON line naming its
    // second argument as the target.
    tool("vdn-objdump", prologue +
                            "echo \"vdn-objdump $*\" >> \"$knobs/calls\"\n"
                            "end_as \"$1\"\n"
                            "case \"$1\" in\n"
                            "  extract) cat \"$knobs/object.o\" ;;\n"
                            "  metadata) echo '{\"target\":\"'\"$2\"'\"}' ;;\n"
                            "esac\n");
  }

  void tool(const char* name, const std::string& script) {
    const auto path = sdk / "bin" / name;
    qel_support_testing::write_file(path, script);
    // Replaces the permissions with read, write and execute for the owner only, so the script can
    // be run directly.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  // The tool calls since the last look, one line each, arguments separated by spaces.
  Strings take_calls() {
    Strings lines;
    std::istringstream in(qel_support_testing::read_text(sdk / "calls"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Removing the file resets the log, so each take_calls sees only the calls made since the
    // previous one.
    std::filesystem::remove(sdk / "calls");
    return lines;
  }

  [[nodiscard]] std::expected<KernelArtifact, ElfError> compile(const Strings& flags = {}) const {
    return tools.compile(source, output_dir, "mlp-test", flags);
  }

  TempDir dir;
  // Members are initialised in declaration order, so dir exists before the paths built from it,
  // and the cache variable is set before tools is created; all of this happens before SetUp writes
  // the scripts.
  std::filesystem::path sdk = dir / "sdk";
  std::filesystem::path source = dir / "kernel.S";
  std::filesystem::path output_dir = dir / "artifacts/run-1";
  ScopedEnv cache{"QEL_KERNEL_CACHE", (dir / "cache").string()};
  Toolchain tools = Toolchain::from_sdk(sdk);

  void write_source(std::string_view text) const { qel_support_testing::write_file(source, text); }
};

TEST_F(FakeSdk, RunsTheToolsWithTheDocumentedCommandLines) {
  struct Case {
    const char* name;
    Strings flags;
    std::string vdnc_arguments;
  };
  // Without an -O flag, -O2 is added after --target; a given -O3 or even a bare -O replaces it,
  // and the other flags keep their order.
  const Case cases[] = {
      {"no flags", {}, "--target qel21 -O2"},
      {"-O3 and a define", {"-O3", "-DX=1"}, "--target qel21 -O3 -DX=1"},
      {"GEMM",
       {"-DGEMM_INNER_BLOCK_DIMENSION=64", "-DGEMM_SMALL_ROWS=48", "-DGEMM_LARGE_ROWS=64"},
       "--target qel21 -O2 -DGEMM_INNER_BLOCK_DIMENSION=64 -DGEMM_SMALL_ROWS=48 "
       "-DGEMM_LARGE_ROWS=64"},
      {"bare -O", {"-O"}, "--target qel21 -O"},
  };
  write_source("kernel:\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto artifact = compile(c.flags);
    ASSERT_TRUE(artifact.has_value()) << artifact.error().message();
    const auto gp = artifact->gp.string();
    // Each flag set is a new build, so all three tools run once each, in this order, with the
    // source and the gp path that compile reports.
    EXPECT_EQ(take_calls(),
              (Strings{"vdnc " + c.vdnc_arguments + " " + source.string() + " -o " + gp,
                       "vdn-objdump extract qel21 " + gp, "vdn-objdump metadata qel21 " + gp}));
    EXPECT_EQ(artifact->gp.filename(), "kernel.gp");
    EXPECT_EQ(artifact->object.filename(), "kernel.o");
    EXPECT_EQ(artifact->metadata.filename(), "kernel.json");
    // Artifacts live one directory below the cache root, not in output_dir, which the test then
    // expects to exist but stay empty.
    EXPECT_EQ(artifact->gp.parent_path().parent_path(), dir / "cache");
    EXPECT_EQ(qel_support_testing::read_text(artifact->metadata), "{\"target\":\"qel21\"}\n");
  }
  EXPECT_TRUE(std::filesystem::is_directory(output_dir));
  EXPECT_TRUE(std::filesystem::is_empty(output_dir));
}

TEST_F(FakeSdk, ReusesACompleteBuildAndRebuildsABrokenOne) {
  write_source("kernel:\n");
  const auto first = compile();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(take_calls().size(), 3u);
  // Removing output_dir lets the checks below show that a cache hit does not recreate it.
  std::filesystem::remove_all(output_dir);

  qel_support_testing::CapturedLog captured("debug", qel_support::log::Format::Text);
  // A reference to the live list, so it sees events logged after this point.
  const std::vector<std::string>& events = captured.lines();

  const auto again = compile();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  EXPECT_TRUE(take_calls().empty()) << "a cached build runs no tool";
  EXPECT_FALSE(std::filesystem::exists(output_dir)) << "a cached build creates no directory";
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("DEBUG using cached kernel artifact source=" + source.string() +
                           " name=mlp-test"),
            std::string::npos)
      << events[0];

  struct Damage {
    const char* name;
    void (*apply)(const KernelArtifact&);
  };
  // Each damage hits the files left by the previous rebuild and must make the cached build count
  // as incomplete, so all three tools run again and the result matches the first build.
  const Damage damages[] = {
      {"missing metadata", [](const KernelArtifact& a) { std::filesystem::remove(a.metadata); }},
      {"missing gp", [](const KernelArtifact& a) { std::filesystem::remove(a.gp); }},
      {"truncated object",
       [](const KernelArtifact& a) { std::filesystem::resize_file(a.object, 19); }},
      {"object cut in half",
       [](const KernelArtifact& a) {
         std::filesystem::resize_file(a.object, std::filesystem::file_size(a.object) / 2);
       }},
      {"missing object", [](const KernelArtifact& a) { std::filesystem::remove(a.object); }},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    damage.apply(*first);
    // Clearing the capture leaves only this rebuild's two INFO events to check.
    captured.clear();
    const auto rebuilt = compile();
    ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().message();
    EXPECT_EQ(*rebuilt, *first);
    EXPECT_EQ(take_calls().size(), 3u) << "all three tools run again";
    ASSERT_EQ(events.size(), 2u);
    EXPECT_NE(events[0].find("INFO compiling kernel source=" + source.string() +
                             " name=mlp-test target=qel21"),
              std::string::npos)
        << events[0];
    EXPECT_NE(events[1].find("INFO kernel artifact created object=" + first->object.string() +
                             " metadata=" + first->metadata.string()),
              std::string::npos)
        << events[1];
  }
}

TEST_F(FakeSdk, ToolFailuresNameTheRunAndItsStatus) {
  struct Case {
    const char* knob;
    const char* value;
    std::string message;
    size_t calls;
  };
  // calls counts the recorded tool runs and shows that the sequence stops at the failing tool: 1
  // for vdnc, 2 for extract, 3 for metadata. Signals are reported with their number and name.
  const Case cases[] = {
      {"vdnc.exit", "1", "tool failed: vdnc exited with exit status: 1", 1},
      {"extract.exit", "2", "tool failed: vdn-objdump extract exited with exit status: 2", 2},
      {"metadata.signal", "9", "tool failed: vdn-objdump metadata exited with signal: 9 (SIGKILL)",
       3},
      {"vdnc.signal", "15", "tool failed: vdnc exited with signal: 15 (SIGTERM)", 1},
  };
  write_source("kernel:\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.knob);
    // The knob is removed right after the run so the tools end normally in the next case.
    qel_support_testing::write_file(sdk / c.knob, c.value);
    const auto artifact = compile();
    std::filesystem::remove(sdk / c.knob);
    // A failed run leaves its files behind; a killed metadata run even leaves a complete-looking
    // build, which the reuse test accepts, so every case starts from an empty cache.
    std::filesystem::remove_all(dir / "cache");
    ASSERT_FALSE(artifact.has_value());
    EXPECT_EQ(artifact.error().kind(), ElfError::Kind::Tool);
    EXPECT_EQ(artifact.error().message(), c.message);
    EXPECT_EQ(take_calls().size(), c.calls);
  }
}

TEST_F(FakeSdk, IoFailuresAndObjectsThatAreWrong) {
  write_source("kernel:\n");
  // Present (so the key can be formed) but not executable.
  std::filesystem::permissions(tools.vdnc, std::filesystem::perms::owner_read);
  auto artifact = compile();
  ASSERT_FALSE(artifact.has_value());
  EXPECT_EQ(artifact.error().message(), "I/O error: Permission denied");
  std::filesystem::permissions(tools.vdnc, std::filesystem::perms::owner_all);

  // Directory and output file creation: a plain file where the output directory should go, and
  // a directory where the object file should go.
  qel_support_testing::write_file(dir / "plain", "x");
  // dir/plain is a regular file, so creating dir/plain/run as a directory fails with the ENOTDIR
  // text.
  artifact = tools.compile(source, dir / "plain/run", "mlp-test", {});
  ASSERT_FALSE(artifact.has_value());
  EXPECT_EQ(artifact.error().message(), "I/O error: Not a directory");
  // cached_artifact gives the paths a build would use without running a tool, so a directory can
  // be placed where the object file goes.
  const auto planned = tools.cached_artifact(source, {}).value();
  std::filesystem::create_directories(planned.object);
  artifact = compile();
  ASSERT_FALSE(artifact.has_value());
  EXPECT_EQ(artifact.error().message(), "I/O error: Is a directory");
  // Only vdnc ran, so the failure to write the object comes after vdnc and before extract is
  // called.
  EXPECT_EQ(take_calls(),
            (Strings{"vdnc --target qel21 -O2 " + source.string() + " -o " + planned.gp.string()}));
  std::filesystem::remove(planned.object);

  // extract now prints plain text, which compile rejects when it checks the object it captured.
  qel_support_testing::write_file(sdk / "object.o", "not an object at all");
  artifact = compile();
  ASSERT_FALSE(artifact.has_value());
  EXPECT_EQ(artifact.error().message(), "link error: kernel object is not little-endian ELF32");
}

TEST(Run, StartsNoShellAndReportsStatuses) {
  // An argument with shell syntax reaches the program verbatim.
  TempDir dir;
  const auto out = dir / "out";
  // The file becomes the child's standard output; the parent closes its own descriptor after run
  // returns.
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Arguments reach /bin/echo as given, so $HOME stays unexpanded and ; and | are plain text.
  const auto ran =
      run(Command{.program = "/bin/echo", .arguments = {"$HOME;", "|x"}, .stdout_fd = fd}, "echo");
  ::close(fd);
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(qel_support_testing::read_text(out), "$HOME; |x\n");

  // A program that does not exist gives an I/O error with the ENOENT text, not a tool failure.
  const auto missing = run(Command{.program = dir / "nothing"}, "nothing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "I/O error: No such file or directory");
  EXPECT_EQ(run(Command{.program = "/bin/false"}, "false").error().message(),
            "tool failed: false exited with exit status: 1");
}

// Follows the usual wait status layout: the exit code sits in bits 8 to 15 (3 << 8 means exit 3),
// the terminating signal in the low seven bits, and 0x80 is the core-dump flag.
TEST(Run, DescribesWaitStatuses) {
  EXPECT_EQ(describe_wait_status(0), "exit status: 0");
  EXPECT_EQ(describe_wait_status(3 << 8), "exit status: 3");
  EXPECT_EQ(describe_wait_status(SIGKILL), "signal: 9 (SIGKILL)");
  EXPECT_EQ(describe_wait_status(SIGABRT | 0x80), "signal: 6 (SIGABRT) (core dumped)");
}

}  // namespace
}  // namespace qel_elf
