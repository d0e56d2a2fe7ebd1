// The ELF object reader that the linker and object inspection work through: section headers,
// the symbol table and, on demand, a section's relocation records and its contents
// (SHF_COMPRESSED sections inflated).
//
// Every reader failure is ElfError::Object. An ElfObject owns a private copy of the file's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qel_elf/error.hpp"

struct Elf;  // libelf's handle

namespace qel_elf {

struct ElfSection {
  std::size_t index = 0;
  std::uint32_t type = 0;
  std::uint64_t flags = 0;
  std::uint64_t size = 0;           // sh_size: for a compressed section, the compressed form
  std::uint64_t alignment = 0;      // sh_addralign, likewise
  std::uint64_t offset = 0;         // sh_offset: where the contents lie in the file
  std::optional<std::string> name;  // absent when the name cannot be read
};

// Where the file header says the section header table lies.
struct SectionHeaderTable {
  std::uint64_t offset = 0;      // e_shoff; 0 when the file has none
  std::uint64_t count = 0;       // e_shnum as written (0 with extended numbering)
  std::uint64_t entry_size = 0;  // e_shentsize
};

struct ElfSymbol {
  std::size_t index = 0;
  std::optional<std::string> name;  // absent when the name cannot be read
  std::uint8_t binding = 0;
  std::uint8_t type = 0;
  // st_shndx, or the extended section index table's entry when st_shndx is SHN_XINDEX.
  std::uint32_t section_index = 0;
  bool extended_index = false;  // st_shndx was SHN_XINDEX
  std::uint64_t value = 0;
};

struct ElfRelocation {
  std::uint64_t offset = 0;  // r_offset, relative to the relocated section
  std::uint32_t symbol = 0;
  std::uint32_t type = 0;
  std::int64_t addend = 0;  // 0 for a REL record: field bytes are never read as an addend
};

// One program header: where a segment's bytes lie in the file and where they load.
struct ElfProgramHeader {
  std::uint32_t type = 0;         // p_type
  std::uint64_t address = 0;      // p_vaddr
  std::uint64_t memory_size = 0;  // p_memsz
  std::uint64_t file_offset = 0;  // p_offset
  std::uint64_t file_size = 0;    // p_filesz
};

// Size and alignment of a section's contents as they load into memory.
struct SectionGeometry {
  std::uint64_t size = 0;
  std::uint64_t alignment = 0;
};

// The symbol's name where one is needed: an unreadable name is a reader error.
[[nodiscard]] std::expected<std::string, ElfError> required_name(const ElfSymbol& symbol);

class ElfObject {
 public:
  [[nodiscard]] static std::expected<ElfObject, ElfError> parse(
      std::span<const std::uint8_t> bytes);

  ElfObject(ElfObject&&) noexcept;
  ElfObject& operator=(ElfObject&&) noexcept;
  ~ElfObject();

  [[nodiscard]] const SectionHeaderTable& section_header_table() const { return header_table_; }
  // In file order; empty for a file without program headers (a relocatable object).
  [[nodiscard]] const std::vector<ElfProgramHeader>& program_headers() const {
    return program_headers_;
  }
  // In section-header order; index 0 is the null section.
  [[nodiscard]] const std::vector<ElfSection>& sections() const { return sections_; }
  // "section {} lies outside the file" unless the section is SHT_NOBITS or its sh_size bytes
  // from sh_offset all lie inside the file.
  [[nodiscard]] std::expected<void, ElfError> contents_in_file(std::size_t section) const;
  // In symbol-table order; index 0 is the null symbol. Empty without a symbol table.
  [[nodiscard]] const std::vector<ElfSymbol>& symbols() const { return symbols_; }
  // The symbol a relocation record names; an index past the table is a reader error.
  [[nodiscard]] std::expected<const ElfSymbol*, ElfError> symbol(std::size_t index) const;

  // The records of every SHT_REL and SHT_RELA section that applies to `section` through the
  // symbol table, in file order.
  [[nodiscard]] std::expected<std::vector<ElfRelocation>, ElfError> relocations(
      std::size_t section) const;

  // sh_size and sh_addralign, or for a SHF_COMPRESSED section with contents those of its
  // compression header.
  [[nodiscard]] std::expected<SectionGeometry, ElfError> geometry(std::size_t section) const;

  // The section's bytes, inflated when SHF_COMPRESSED. Not for SHT_NOBITS sections.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, ElfError> contents(
      std::size_t section) const;

 private:
  struct ElfDeleter {
    void operator()(Elf* elf) const;
  };

  ElfObject() = default;

  std::vector<std::uint8_t> bytes_;  // libelf reads from these; must outlive elf_
  std::unique_ptr<Elf, ElfDeleter> elf_;
  SectionHeaderTable header_table_;
  std::vector<ElfSection> sections_;
  std::vector<ElfProgramHeader> program_headers_;
  std::vector<ElfSymbol> symbols_;
  std::vector<std::vector<std::size_t>> relocation_sections_;  // per relocated section
};

}  // namespace qel_elf
