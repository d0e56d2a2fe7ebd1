// Writes small little-endian ELF32 files: the relocatable tile objects of the stand-in kernel
// compiler, the stand-in bootloader, and fixture objects for tests. Sections, symbols and
// relocations are given as plain records; the writer adds the symbol, string and relocation
// tables and orders the symbols (locals first) as ELF requires.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace qel_standin {

inline constexpr std::uint16_t kMachineMarivane = 248;

struct ElfSection {
  std::string name{};
  std::uint32_t type = 1;   // SHT_PROGBITS
  std::uint32_t flags = 0;  // SHF_* bits; SHF_COMPRESSED is added by `compress`
  std::uint32_t alignment = 1;
  std::vector<std::uint8_t> bytes{};  // contents; ignored for SHT_NOBITS
  std::uint32_t nobits_size = 0;      // size of an SHT_NOBITS section
  // Store the contents zlib-compressed behind an ELF32 compression header (ch_addralign and
  // sh_addralign both carry `alignment`). Note for readers: libelf's elf_compress and
  // gelf_getchdr refuse SHF_ALLOC sections, so such a section is read from elf_rawdata, its
  // 12-byte header decoded by hand and the rest inflated with zlib.
  bool compress = false;
};

// Section numbers as symbols and relocations name them: user section i (0-based, in the
// object's list) has header index i + 1; 0 is undefined, reserved values (0xfff1 absolute,
// 0xfff2 common) pass through.
struct ElfSymbol {
  std::string name{};
  std::uint8_t binding = 0;  // STB_LOCAL, STB_GLOBAL, STB_WEAK
  std::uint8_t type = 0;     // STT_NOTYPE, STT_OBJECT, STT_FUNC, STT_SECTION, STT_FILE
  std::uint16_t section = 0;
  std::uint32_t value = 0;
  std::uint32_t size = 0;
};

struct ElfRelocation {
  std::uint16_t section = 0;  // header index of the section the record patches
  std::uint32_t offset = 0;   // within that section
  // 1-based position in the object's symbol list, 0 for none; a number past the list is
  // written unchanged (an out-of-range index, for tests of readers).
  std::uint32_t symbol = 0;
  std::uint32_t type = 0;
  std::int32_t addend = 0;  // dropped in SHT_REL form
};

// A load segment of an executable: the bytes of one section, loaded at `address`.
struct ElfSegment {
  std::uint16_t section = 0;  // header index
  std::uint32_t address = 0;
  std::uint32_t memory_size = 0;  // at least the section's size
  std::uint32_t flags = 5;        // PF_R | PF_X
};

struct ElfObject {
  std::uint16_t file_type = 1;  // ET_REL; ET_EXEC = 2
  std::uint16_t machine = kMachineMarivane;
  std::uint32_t entry = 0;
  bool rela = true;  // relocation sections as SHT_RELA (".rela" names) or SHT_REL (".rel")
  std::vector<ElfSection> sections{};
  std::vector<ElfSymbol> symbols{};
  std::vector<ElfRelocation> relocations{};
  std::vector<ElfSegment> segments{};
};

struct ElfWriteError {
  std::string text;
  [[nodiscard]] std::string message() const { return text; }
};

// The file's bytes. Fails on references to sections or symbols that the object lacks, on a
// segment smaller than its section and when compression fails.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ElfWriteError> write_elf32(
    const ElfObject& object);

// Final symbol-table index of each 1-based position in `symbols` (element 0 is 0), after the
// locals-first ordering that write_elf32 applies.
[[nodiscard]] std::vector<std::uint32_t> symbol_table_order(const std::vector<ElfSymbol>& symbols);

}  // namespace qel_standin
