/*
 * Tests inspect_object and KernelArtifact::inspect on ELF32 files produced by
 * qel_standin::write_elf32. Starting from one kernel-like object, it checks the summary's
 * architecture, section list, sorted symbol lists and relocation types. It then changes single
 * header bytes, or patches one 32-bit field, to check which faults are reported as link errors
 * (wrong format or machine) and which as object errors (tables outside the file).
 */
#include "qel_elf/inspect.hpp"

#include <elf.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel_standin/elf_writer.hpp"
#include "qel_support/bytes.hpp"
#include "qel_support_testing/files.hpp"
#include "qel_support_testing/temp_dir.hpp"

namespace qel_elf {
namespace {

using qel_standin::ElfObject;
using Strings = std::vector<std::string>;

// If writing fails, EXPECT_TRUE records the failure and an empty buffer is returned, so the test
// keeps going and fails later with a clear message.
std::vector<std::uint8_t> written(const ElfObject& object) {
  auto bytes = qel_standin::write_elf32(object);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(std::vector<std::uint8_t>{});
}

// A kernel-like object: code and data sections, every kind of symbol the summary must sort
// into defined, undefined or ignored, and relocations of types 4, 2 and 4.
ElfObject kernel_object() {
  // Sections are numbered from 1 in the symbol and relocation entries, so 1 is .text and 2 is
  // .data.
  ElfObject object;
  object.sections = {
      {.name = ".text",
       .flags = SHF_ALLOC | SHF_EXECINSTR,
       .alignment = 4,
       .bytes = std::vector<std::uint8_t>(16)},
      {.name = ".data",
       .flags = SHF_ALLOC | SHF_WRITE,
       .alignment = 4,
       .bytes = std::vector<std::uint8_t>(8)},
  };
  object.symbols = {
      {.name = "kernel.S", .type = STT_FILE, .section = SHN_ABS},
      {.name = "", .type = STT_SECTION, .section = 1},
      {.name = "$x", .section = 1},                       // mapping symbol: ignored
      {.name = "local_label", .section = 1, .value = 4},  // local notype: defined
      {.name = "zeta", .binding = STB_GLOBAL, .type = STT_FUNC, .section = 1},
      {.name = "alpha", .binding = STB_WEAK, .section = 2},
      {.name = "table", .type = STT_OBJECT, .section = 2},
      {.name = "dup", .binding = STB_GLOBAL, .type = STT_OBJECT, .section = 2},
      {.name = "dup", .binding = STB_GLOBAL, .type = STT_OBJECT, .section = 2, .value = 4},
      {.name = "absolute", .binding = STB_GLOBAL, .section = SHN_ABS},  // reserved index
      {.name = "extended", .binding = STB_GLOBAL, .section = SHN_XINDEX},
      {.name = "far", .binding = STB_GLOBAL},
      {.name = "Far", .binding = STB_GLOBAL},
      // Another binding: a label without a type is not a definition, a function is.
      {.name = "unique_label", .binding = STB_GNU_UNIQUE, .section = 1},
      {.name = "unique_function", .binding = STB_GNU_UNIQUE, .type = STT_FUNC, .section = 1},
  };
  // Relocation types 4, 2 and 4 should produce the deduplicated, sorted list {2, 4} checked below.
  object.relocations = {
      {.section = 1, .offset = 0, .symbol = 12, .type = 4},
      {.section = 1, .offset = 4, .symbol = 5, .type = 2},
      {.section = 2, .offset = 0, .symbol = 13, .type = 4},
  };
  return object;
}

TEST(InspectObject, SummarisesSectionsSymbolsAndRelocationTypes) {
  const auto summary = inspect_object(written(kernel_object()));
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  EXPECT_EQ(summary->architecture, "Marivane");
  // The writer adds the relocation, symbol and string tables after the two given sections, which
  // makes .rela.text section 3 and .symtab section 5.
  EXPECT_EQ(summary->sections, (Strings{".text", ".data", ".rela.text", ".rela.data", ".symtab",
                                        ".strtab", ".shstrtab"}));
  // Sorted by name, with duplicates kept ("dup" appears twice). The file, section, mapping,
  // absolute and typeless unique-binding symbols are left out, while the SHN_XINDEX symbol counts
  // as defined.
  EXPECT_EQ(summary->defined_symbols, (Strings{"alpha", "dup", "dup", "extended", "local_label",
                                               "table", "unique_function", "zeta"}));
  // Sorted by byte value, so "Far" comes before "far".
  EXPECT_EQ(summary->undefined_symbols, (Strings{"Far", "far"}));
  EXPECT_EQ(summary->relocation_types, (std::vector<std::uint32_t>{2, 4}));
}

TEST(InspectObject, RefusesFilesThatAreNotMarivaneElf32) {
  auto elf = written(kernel_object());
  // Each case works on its own copy with one byte changed, so the cases do not affect one another.
  auto with = [&](std::size_t index, std::uint8_t value) {
    auto copy = elf;
    copy[index] = value;
    return copy;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    ElfError::Kind kind;
    std::string message;
  };
  // Nineteen bytes stop inside e_machine, which spans bytes 18 and 19 in little-endian order.
  // Setting byte 19 to 1 keeps the low byte but adds 0x100 to the machine number, which shows that
  // the whole 16-bit field is compared.
  const std::vector<Case> cases = {
      {"19 bytes", std::vector<std::uint8_t>(elf.begin(), elf.begin() + 19), ElfError::Kind::Link,
       "link error: kernel object is not little-endian ELF32"},
      {"bad magic", with(1, 'e'), ElfError::Kind::Link,
       "link error: kernel object is not little-endian ELF32"},
      {"64-bit class", with(4, ELFCLASS64), ElfError::Kind::Link,
       "link error: kernel object is not little-endian ELF32"},
      {"big-endian", with(5, ELFDATA2MSB), ElfError::Kind::Link,
       "link error: kernel object is not little-endian ELF32"},
      {"x86-64 machine", with(18, 0x3e), ElfError::Kind::Link,
       "link error: ELF machine 0x3e is not Marivane"},
      {"machine 0x1f8", with(19, 1), ElfError::Kind::Link,
       "link error: ELF machine 0x1f8 is not Marivane"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto summary = inspect_object(c.bytes);
    ASSERT_FALSE(summary.has_value());
    EXPECT_EQ(summary.error().kind(), c.kind);
    EXPECT_EQ(summary.error().message(), c.message);
  }
}

TEST(InspectObject, TruncatedOrInconsistentTablesAreObjectErrors) {
  const auto elf = written(kernel_object());
  // Writes a little-endian 32-bit value at a byte offset in a copy of the valid file.
  auto with_u32 = [&](std::size_t offset, std::uint32_t value) {
    auto copy = elf;
    qel_support::store_le(std::span(copy), offset, value);
    return copy;
  };
  // e_shoff, the section header table offset, is at byte 32 of an ELF32 header.
  const auto shoff = qel_support::load_le<std::uint32_t>(elf, 32);
  const auto file_size = static_cast<std::uint32_t>(elf.size());
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string message;  // empty: the object is accepted
  };
  // Each section header is 40 bytes long, and its sh_offset is at byte 16, so section n's offset
  // field is at shoff + n * 40 + 16.
  const std::vector<Case> cases = {
      {"cut in half",
       std::vector<std::uint8_t>(elf.begin(),
                                 elf.begin() + static_cast<std::ptrdiff_t>(elf.size() / 2)),
       "object error: section header table lies outside the file"},
      {"last byte missing", std::vector<std::uint8_t>(elf.begin(), elf.end() - 1),
       "object error: section header table lies outside the file"},
      {"table offset past the end", with_u32(32, 0x0fffffff),
       "object error: section header table lies outside the file"},
      // sh_offset of section 1 (.text) moved past the end of the file.
      {"section data past the end", with_u32(shoff + 40 + 16, 0x00ffffff),
       "object error: section 1 lies outside the file"},
      // The same for the tables the summary reads: .rela.text (3) and .symtab (5).
      {"relocations past the end", with_u32(shoff + 3 * 40 + 16, 0x00ffffff),
       "object error: section 3 lies outside the file"},
      {"symbols past the end", with_u32(shoff + 5 * 40 + 16, 0x00ffffff),
       "object error: section 5 lies outside the file"},
      // .text's 16 bytes moved to the very end of the file, then one byte further.
      {"section ending at the end of the file", with_u32(shoff + 40 + 16, file_size - 16), ""},
      {"section one byte past the end", with_u32(shoff + 40 + 16, file_size - 15),
       "object error: section 1 lies outside the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto summary = inspect_object(c.bytes);
    // An empty expected message marks a case that must succeed.
    if (c.message.empty()) {
      EXPECT_TRUE(summary.has_value()) << summary.error().message();
      continue;
    }
    ASSERT_FALSE(summary.has_value());
    EXPECT_EQ(summary.error().kind(), ElfError::Kind::Object);
    EXPECT_EQ(summary.error().message(), c.message);
  }
}

// The artifact reads only its object path. Before that file exists, the error is the I/O error for
// ENOENT; after the object is written, the summary lists the same undefined symbols as above.
TEST(KernelArtifact, InspectReadsTheObjectFile) {
  qel_support_testing::TempDir dir;
  const KernelArtifact artifact{
      .gp = dir / "kernel.gp", .object = dir / "kernel.o", .metadata = dir / "kernel.json"};
  const auto missing = artifact.inspect();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "I/O error: No such file or directory");

  qel_support_testing::write_file(artifact.object, written(kernel_object()));
  const auto summary = artifact.inspect();
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->undefined_symbols, (Strings{"Far", "far"}));
}

}  // namespace
}  // namespace qel_elf
