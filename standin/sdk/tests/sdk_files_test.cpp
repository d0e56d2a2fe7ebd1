#include "qel_standin/sdk_files.hpp"

#include <elf.h>
#include <gelf.h>
#include <gtest/gtest.h>
#include <libelf.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "qel_support/bytes.hpp"

namespace qel_standin {
namespace {

// QEL_STANDIN_SDK_DIR is supplied by the build; every path below is relative to it.
const std::filesystem::path kSdk = QEL_STANDIN_SDK_DIR;

// A file that cannot be opened yields an empty vector, which the callers then reject through their
// size assertions.
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  return qel_support::load_le<std::uint32_t>(bytes, offset);
}

// What the loader demands of the file: ELF32 for machine 248, exactly one load segment at
// 0x4c000 with a non-zero memory size, at most 4096 bytes of contents.
TEST(SdkFiles, BootloaderIsOneLoadSegmentAt4c000) {
  auto bytes = read_bytes(kSdk / "bin/qel/tile_bootloader_qel2.elf");
  ASSERT_FALSE(bytes.empty());
  // libelf needs a version set before `elf_memory` will parse anything.
  elf_version(EV_CURRENT);
  // libelf parses the vector's buffer in place, so `bytes` must stay alive until `elf_end` runs.
  Elf* elf = elf_memory(reinterpret_cast<char*>(bytes.data()), bytes.size());
  ASSERT_NE(elf, nullptr);
  GElf_Ehdr header{};
  ASSERT_NE(gelf_getehdr(elf, &header), nullptr);
  EXPECT_EQ(gelf_getclass(elf), ELFCLASS32);
  EXPECT_EQ(header.e_machine, 248);
  EXPECT_EQ(header.e_type, ET_EXEC);
  std::size_t count = 0;
  ASSERT_EQ(elf_getphdrnum(elf, &count), 0);
  std::size_t loads = 0;
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Phdr phdr{};
    ASSERT_NE(gelf_getphdr(elf, static_cast<int>(i), &phdr), nullptr);
    if (phdr.p_type != PT_LOAD) continue;
    ++loads;
    EXPECT_EQ(phdr.p_vaddr, qel_support::tile_memory::kBootloaderBase);
    EXPECT_GT(phdr.p_memsz, 0u);
    EXPECT_GT(phdr.p_filesz, 0u);
    EXPECT_LE(phdr.p_filesz, kBootloaderMaxBytes);
    EXPECT_EQ(phdr.p_filesz % 4, 0u);
    // This bound is asserted before reading the first word, so `u32_at` never reads past the file.
    ASSERT_LE(phdr.p_offset + phdr.p_filesz, bytes.size());
    EXPECT_EQ(u32_at(bytes, phdr.p_offset), 0xf0000040u) << "starts with its service word";
  }
  EXPECT_EQ(loads, 1u);
  elf_end(elf);
}

TEST(SdkFiles, BootloaderSourceMustBeLoadableAsIs) {
  EXPECT_EQ(bootloader_elf("call $m10, elsewhere").error(),
            "the bootloader cannot have relocations");
  EXPECT_EQ(bootloader_elf(".section .a\nsvc 1\n.section .b\nsvc 2").error(),
            "the bootloader must be one non-empty code section");
  // 4100 zero bytes of contents is over the 4096-byte limit by 4.
  EXPECT_EQ(bootloader_elf(".zero 4100").error(), "the bootloader exceeds 4096 bytes");
}

// The replay format: "QELCFG1\0", a count, then exactly count offset/value pairs.
TEST(SdkFiles, ConfigurationImageIsExactlyItsRecords) {
  const auto bytes = read_bytes(kSdk / "qel-config.bin");
  ASSERT_GE(bytes.size(), 12u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), std::string("QELCFG1\0", 8));
  const auto count = u32_at(bytes, 8);
  EXPECT_GT(count, 0u);
  // The total size must equal the header plus the records exactly, so trailing bytes fail. For
  // example, a count of 3 demands 12 + 24 = 36 bytes.
  EXPECT_EQ(bytes.size(), 12u + 8u * count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto offset = u32_at(bytes, 12 + 8 * i);
    EXPECT_EQ(offset % 4, 0u);
    EXPECT_LE(offset, 0x7fffcu) << "inside the configuration register window";
  }
  // Worked encoding: magic (8 bytes), count 1 as `01 00 00 00`, offset 0x3044 as `44 30 00 00`,
  // value 0x800 as `00 08 00 00`, giving 20 bytes in all.
  const ConfigWrite writes[] = {{0x3044, 0x800}};
  EXPECT_EQ(configuration_image(writes),
            (std::vector<std::uint8_t>{'Q', 'E', 'L',  'C',  'F', 'G', '1', 0, 1, 0,
                                       0,   0,   0x44, 0x30, 0,   0,   0,   8, 0, 0}));
}

}  // namespace
}  // namespace qel_standin
