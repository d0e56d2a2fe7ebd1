/*
 * Tests for the kernel cache: which environment variable chooses the cache root, and how the
 * per-build cache directory is named. The name is the SHA-256 hex of a byte string made from a
 * version tag, the target, the kernel source contents, the flags and the identity of each SDK
 * tool. The BuildKey fixture points QEL_KERNEL_CACHE at a temporary directory and writes
 * placeholder tools and a source file there. The local helpers identity and append_le rebuild the
 * tool identity bytes independently, so the expected digests do not come from the code under test.
 */
#include "qel_elf/kernel_cache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "qel_elf/toolchain.hpp"
#include "qel_support/bytes.hpp"
#include "qel_support_testing/files.hpp"
#include "qel_support_testing/scoped_env.hpp"
#include "qel_support_testing/temp_dir.hpp"

namespace qel_elf {
namespace {

using namespace std::chrono_literals;
using qel_support_testing::ScopedEnv;
using qel_support_testing::TempDir;

TEST(KernelCacheRoot, FirstSetVariableWins) {
  const TempDir dir;
  const std::string t = dir.path().string();
  struct Case {
    std::optional<std::string> qel, xdg, home, tmpdir;
    std::string root;  // or the error's message
    bool fails = false;
  };
  // Priority runs QEL_KERNEL_CACHE (used as is), XDG_CACHE_HOME plus qel-stack/kernels, HOME plus
  // .cache/qel-stack/kernels, TMPDIR plus qel-stack-kernels, then /tmp. An empty QEL_KERNEL_CACHE
  // still wins and yields an empty root, and an empty XDG_CACHE_HOME yields a relative path. An
  // empty TMPDIR falls through to /tmp.
  const Case cases[] = {
      {"/q", "/x", "/h", "/t", "/q"},
      {"", "/x", "/h", "/t", ""},
      {std::nullopt, "/x", "/h", "/t", "/x/qel-stack/kernels"},
      {std::nullopt, "", "/h", "/t", "qel-stack/kernels"},
      {std::nullopt, std::nullopt, "/h", "/t", "/h/.cache/qel-stack/kernels"},
      {std::nullopt, std::nullopt, std::nullopt, t, t + "/qel-stack-kernels"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "/tmp/qel-stack-kernels"},
      {std::nullopt, std::nullopt, std::nullopt, "", "/tmp/qel-stack-kernels"},
      // The temporary directory's own rule: no quiet fallback to /tmp.
      {std::nullopt, std::nullopt, std::nullopt, t + "/missing",
       "I/O error: TMPDIR " + t + "/missing is not a directory", true},
  };
  for (const auto& c : cases) {
    // The cases have no names, so the expected root or message identifies the failing row.
    SCOPED_TRACE(c.root);
    // These are declared inside the loop, so each case's variables live only for its own
    // iteration.
    const ScopedEnv qel("QEL_KERNEL_CACHE", c.qel);
    const ScopedEnv xdg("XDG_CACHE_HOME", c.xdg);
    const ScopedEnv home("HOME", c.home);
    const ScopedEnv tmpdir("TMPDIR", c.tmpdir);
    const auto root = kernel_cache_root();
    if (c.fails) {
      ASSERT_FALSE(root);
      EXPECT_EQ(root.error().message(), c.root);
    } else {
      ASSERT_TRUE(root) << root.error().message();
      EXPECT_EQ(*root, std::filesystem::path(c.root));
    }
  }
}

// A toolchain over two plain files standing in for the SDK tools, and a kernel source.
class BuildKey : public ::testing::Test {
 protected:
  // The fixture's members, including tools, are constructed before SetUp runs. Toolchain::from_sdk
  // must therefore accept paths whose files do not exist yet; reading the tools only happens in
  // cached_artifact.
  void SetUp() override {
    std::filesystem::create_directories(dir / "sdk/bin");
    qel_support_testing::write_file(dir / "sdk/bin/vdnc", "compiler");
    qel_support_testing::write_file(dir / "sdk/bin/vdn-objdump", "object tool");
    qel_support_testing::write_file(source, "kernel:\n  svc 1\n");
  }

  // All three artifact paths must share one directory, and that directory is the key. On failure
  // it records a test failure and returns an empty path, so later comparisons fail too rather than
  // crash.
  [[nodiscard]] static std::filesystem::path key(const Toolchain& toolchain,
                                                 const std::vector<std::string>& flags,
                                                 const std::filesystem::path& from) {
    auto artifact = toolchain.cached_artifact(from, flags);
    EXPECT_TRUE(artifact.has_value()) << artifact.error().message();
    if (!artifact) return {};
    EXPECT_EQ(artifact->object.parent_path(), artifact->gp.parent_path());
    EXPECT_EQ(artifact->metadata.parent_path(), artifact->gp.parent_path());
    return artifact->gp.parent_path();
  }
  [[nodiscard]] std::filesystem::path key(const std::vector<std::string>& flags = {}) const {
    return key(tools, flags, source);
  }

  // Member order matters: dir is built first because source and the cache variable are derived
  // from it, and QEL_KERNEL_CACHE is set before any key is computed.
  TempDir dir;
  std::filesystem::path source = dir / "kernel.S";
  ScopedEnv cache{"QEL_KERNEL_CACHE", (dir / "cache").string()};
  Toolchain tools = Toolchain::from_sdk(dir / "sdk");
};

// Writes the low width bytes of value, least significant first; width must be at most 8. For
// example, value 1 at width 8 appends 01 followed by seven zero bytes.
void append_le(std::string& out, std::uint64_t value, int width) {
  std::array<std::uint8_t, 8> bytes{};
  const auto used = std::span(bytes).first(static_cast<std::size_t>(width));
  qel_support::store_le_bytes(used, value);
  out.append(used.begin(), used.end());
}

// A tool's identity is its canonical path, then its size as 8 bytes, its modification seconds as 8
// bytes and its nanoseconds as 4 bytes. Because the path is canonical, symlinked or dotted SDK
// paths give the same bytes.
std::string identity(const std::filesystem::path& tool) {
  const auto canonical = std::filesystem::canonical(tool);
  struct stat info {};
  EXPECT_EQ(::stat(canonical.c_str(), &info), 0);
  std::string out = canonical.native();
  append_le(out, static_cast<std::uint64_t>(info.st_size), 8);
  append_le(out, static_cast<std::uint64_t>(info.st_mtim.tv_sec), 8);
  append_le(out, static_cast<std::uint64_t>(info.st_mtim.tv_nsec), 4);
  return out;
}

TEST_F(BuildKey, DigestsTheDocumentedByteString) {
  using namespace std::string_literals;
  // Each field ends with a zero byte: the version tag, the target, then the whole source text.
  std::string bytes = "qel-stack-kernel-cache-v1\0qel21\0kernel:\n  svc 1\n\0"s;
  bytes += "-DA=1\0\0-O3\0"s;  // an explicit -O flag, and an empty flag as a lone zero byte
  // The compiler's identity comes before the object tool's.
  bytes += identity(tools.vdnc) + identity(tools.vdn_objdump);
  // The cache directory's name is the lowercase-or-not hex form that to_hex produces of this
  // digest; the test only requires it to match exactly.
  const auto expected = qel_support::to_hex(qel_support::Sha256::digest(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));

  const auto directory = key({"-DA=1", "", "-O3"});
  EXPECT_EQ(directory, dir / "cache" / expected);
  // Only the path is derived; nothing is built or created on disk.
  EXPECT_FALSE(std::filesystem::exists(directory));  // computing a key creates nothing
}

TEST_F(BuildKey, FollowsWhatDeterminesTheBuild) {
  const auto base = key();
  // A SHA-256 digest is 32 bytes, so its hex form is 64 characters.
  EXPECT_EQ(base.filename().string().size(), 64u);
  // Omitting -O is keyed the same as -O2, so the default is treated as an explicit -O2 before
  // hashing.
  EXPECT_EQ(key({"-O2"}), base) << "the default and an explicit -O2 build the same";
  EXPECT_NE(key({"-O3"}), base);
  // Flags are hashed in order, so reordering them gives another key.
  EXPECT_NE(key({"-DA", "-DB"}), key({"-DB", "-DA"}));
  // An empty flag still contributes its terminating zero byte.
  EXPECT_NE(key({""}), base);

  std::filesystem::create_directory_symlink(dir / "sdk", dir / "sdk-link");
  // Both paths canonicalize to the same tools, so the identities and the key are unchanged.
  EXPECT_EQ(key(Toolchain::from_sdk(dir / "sdk-link"), {}, source), base);
  EXPECT_EQ(key(Toolchain::from_sdk(dir / "sdk/../sdk"), {}, source), base);

  std::filesystem::copy_file(source, dir / "copy.S");
  EXPECT_EQ(key(tools, {}, dir / "copy.S"), base) << "the source enters by content only";
  qel_support_testing::write_file(dir / "copy.S", "kernel:\n  svc 2\n");
  EXPECT_NE(key(tools, {}, dir / "copy.S"), base);

  const auto mtime = std::filesystem::last_write_time(tools.vdn_objdump);
  // Moving the modification time by one second changes the 8-byte seconds field of the identity.
  std::filesystem::last_write_time(tools.vdn_objdump, mtime + 1s);
  EXPECT_NE(key(), base) << "a touched tool is another tool";
}

TEST_F(BuildKey, UnreadableInputsAreIoErrors) {
  struct Case {
    const char* name;
    Toolchain tools;
    std::filesystem::path source;
  };
  // Each case is missing exactly one input, and all of them fail with the same errno text.
  const Case cases[] = {
      {"missing source", tools, dir / "missing.S"},
      {"missing compiler", Toolchain::from_sdk(dir / "nowhere"), source},
      {"missing object tool",
       Toolchain{.vdnc = tools.vdnc, .vdn_objdump = dir / "sdk/bin/nothing", .target = "qel21"},
       source},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto artifact = c.tools.cached_artifact(c.source, {});
    ASSERT_FALSE(artifact.has_value());
    EXPECT_EQ(artifact.error().message(), "I/O error: No such file or directory");
  }
}

// The file is set to 100 seconds before the epoch plus 5 nanoseconds. The expected identity holds
// size 1 (the file holds "x"), 0 seconds and 0 nanoseconds, so the nanoseconds are zeroed along
// with the clamped seconds.
TEST(HashToolIdentity, ModificationBeforeTheEpochCountsAsTheEpoch) {
  TempDir dir;
  const auto tool = dir / "tool";
  qel_support_testing::write_file(tool, "x");
  struct timespec times[2] = {{.tv_sec = -100, .tv_nsec = 5}, {.tv_sec = -100, .tv_nsec = 5}};
  // With flags 0, utimensat follows symlinks; times[0] is the access time and times[1] the
  // modification time.
  ASSERT_EQ(::utimensat(AT_FDCWD, tool.c_str(), times, 0), 0);

  qel_support::Sha256 digest;
  // hash_tool_identity only feeds bytes into the caller's digest, so finishing this digest gives
  // the hash of the identity alone.
  ASSERT_TRUE(hash_tool_identity(digest, tool).has_value());
  std::string bytes = std::filesystem::canonical(tool).native();
  append_le(bytes, 1, 8);
  append_le(bytes, 0, 8);
  append_le(bytes, 0, 4);
  EXPECT_EQ(digest.finish(),
            qel_support::Sha256::digest(
                std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

}  // namespace
}  // namespace qel_elf
