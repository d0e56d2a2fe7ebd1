/*
 * Writes small ELF objects with write_elf32 and reads them back to check structure: section names
 * and indices, symbol reordering, relocation records, compression headers, program headers and
 * error messages. Reader wraps the output in a libelf handle and offers lookups by index and by
 * name. small_object provides a relocatable fixture with three sections, mixed local and global
 * symbols and two relocations, which most tests edit. The last test hands the written file to the
 * readelf command and fails on any warning or error it prints.
 */
#include "qel_standin/elf_writer.hpp"

#include <elf.h>
#include <gelf.h>
#include <gtest/gtest.h>
#include <libelf.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qel_standin {
namespace {

// Reads a written file back through libelf, the same reader the toolchain uses.
class Reader {
 public:
  // The buffer is kept as a member because elf_memory reads the image in place; elf_version must
  // be called before the other libelf calls.
  explicit Reader(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {
    elf_version(EV_CURRENT);
    elf_ = elf_memory(reinterpret_cast<char*>(bytes_.data()), bytes_.size());
  }
  // Copying is deleted because two copies would end the same Elf handle twice.
  ~Reader() { elf_end(elf_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  Elf* elf() const { return elf_; }

  GElf_Shdr header(std::size_t index) const {
    GElf_Shdr shdr{};
    gelf_getshdr(elf_getscn(elf_, index), &shdr);
    return shdr;
  }
  std::string section_name(std::size_t index) const {
    std::size_t shstrndx = 0;
    elf_getshdrstrndx(elf_, &shstrndx);
    return elf_strptr(elf_, shstrndx, header(index).sh_name);
  }
  std::size_t section_count() const {
    std::size_t n = 0;
    elf_getshdrnum(elf_, &n);
    return n;
  }
  // Searches from index 1 and returns the first match; 0, the null section, means not found, which
  // the tests check with ASSERT_NE.
  std::size_t find(const std::string& name) const {
    for (std::size_t i = 1; i < section_count(); ++i) {
      if (section_name(i) == name) return i;
    }
    return 0;
  }
  // Counts entries by the 16-byte Elf32_Sym size; entry 0 is the null symbol, so four input
  // symbols yield five entries.
  std::vector<GElf_Sym> symbols() const {
    const auto index = find(".symtab");
    Elf_Data* data = elf_getdata(elf_getscn(elf_, index), nullptr);
    std::vector<GElf_Sym> out;
    for (int i = 0; static_cast<std::size_t>(i) * sizeof(Elf32_Sym) < data->d_size; ++i) {
      GElf_Sym sym{};
      gelf_getsym(data, i, &sym);
      out.push_back(sym);
    }
    return out;
  }
  std::string symbol_name(const GElf_Sym& sym) const {
    // Resolves names through whichever string table .symtab links to, so a wrong sh_link shows up
    // as wrong names.
    return elf_strptr(elf_, header(find(".symtab")).sh_link, sym.st_name);
  }

 private:
  std::vector<std::uint8_t> bytes_;
  Elf* elf_;
};

// Symbols are numbered 1 to 4 as relocations refer to them; after the writer puts locals first,
// the section symbol and local_label take indices 1 and 2, entry 3 and external 4.
ElfObject small_object() {
  ElfObject object;
  object.sections = {
      {.name = ".text",
       .type = SHT_PROGBITS,
       .flags = SHF_ALLOC | SHF_EXECINSTR,
       .alignment = 4,
       .bytes = {1, 0, 0, 0x19, 0, 0, 0xa0, 0x43}},
      {.name = ".data",
       .type = SHT_PROGBITS,
       .flags = SHF_ALLOC | SHF_WRITE,
       .alignment = 8,
       .bytes = {0, 0, 0, 0}},
      {.name = ".bss",
       .type = SHT_NOBITS,
       .flags = SHF_ALLOC | SHF_WRITE,
       .alignment = 16,
       .nobits_size = 256},
  };
  object.symbols = {
      {.name = "entry", .binding = STB_GLOBAL, .type = STT_FUNC, .section = 1, .value = 0},
      {.name = "", .binding = STB_LOCAL, .type = STT_SECTION, .section = 2},
      {.name = "external", .binding = STB_GLOBAL, .type = STT_NOTYPE, .section = SHN_UNDEF},
      {.name = "local_label", .binding = STB_LOCAL, .type = STT_NOTYPE, .section = 1, .value = 4},
  };
  // The first relocation patches .text through symbol 3 (external); the second patches .data
  // through symbol 2 (the .data section symbol) with a negative addend.
  object.relocations = {
      {.section = 1, .offset = 0, .symbol = 3, .type = 3, .addend = 8},
      {.section = 2, .offset = 0, .symbol = 2, .type = 4, .addend = -4},
  };
  return object;
}

TEST(ElfWriter, LibelfReadsSectionsSymbolsAndRelocations) {
  auto bytes = write_elf32(small_object());
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  Reader reader(*bytes);
  ASSERT_NE(reader.elf(), nullptr);
  ASSERT_EQ(elf_kind(reader.elf()), ELF_K_ELF);
  GElf_Ehdr ehdr{};
  ASSERT_NE(gelf_getehdr(reader.elf(), &ehdr), nullptr);
  // small_object sets neither the machine nor the file type, so these check the values an
  // ElfObject starts with.
  EXPECT_EQ(ehdr.e_machine, 248);
  EXPECT_EQ(ehdr.e_type, ET_REL);
  EXPECT_EQ(gelf_getclass(reader.elf()), ELFCLASS32);

  // User sections keep their header indices 1..3.
  EXPECT_EQ(reader.section_name(1), ".text");
  EXPECT_EQ(reader.section_name(2), ".data");
  EXPECT_EQ(reader.section_name(3), ".bss");
  EXPECT_EQ(reader.header(3).sh_size, 256u);
  EXPECT_EQ(reader.header(3).sh_type, static_cast<unsigned>(SHT_NOBITS));
  // .text sits at 52 with 8 bytes, ending at 60, so the 8-aligned .data must move to 64.
  EXPECT_EQ(reader.header(2).sh_offset % 8, 0u);

  // Locals first; sh_info names the first global.
  const auto symbols = reader.symbols();
  ASSERT_EQ(symbols.size(), 5u);
  EXPECT_EQ(GELF_ST_TYPE(symbols[1].st_info), STT_SECTION);
  EXPECT_EQ(reader.symbol_name(symbols[2]), "local_label");
  EXPECT_EQ(reader.symbol_name(symbols[3]), "entry");
  EXPECT_EQ(reader.symbol_name(symbols[4]), "external");
  // Null entry plus two locals makes the first global index 3.
  EXPECT_EQ(reader.header(reader.find(".symtab")).sh_info, 3u);

  // Relocation records follow the symbols to their new indices.
  const auto rela_text = reader.find(".rela.text");
  ASSERT_NE(rela_text, 0u);
  EXPECT_EQ(reader.header(rela_text).sh_info, 1u);
  EXPECT_EQ(reader.header(rela_text).sh_link, reader.find(".symtab"));
  GElf_Rela rela{};
  gelf_getrela(elf_getdata(elf_getscn(reader.elf(), rela_text), nullptr), 0, &rela);
  // Input symbol 3 (external) was moved to index 4, and input symbol 2 (the section symbol) to
  // index 1.
  EXPECT_EQ(GELF_R_SYM(rela.r_info), 4u);
  EXPECT_EQ(GELF_R_TYPE(rela.r_info), 3u);
  EXPECT_EQ(rela.r_addend, 8);
  gelf_getrela(elf_getdata(elf_getscn(reader.elf(), reader.find(".rela.data")), nullptr), 0, &rela);
  EXPECT_EQ(GELF_R_SYM(rela.r_info), 1u);
  EXPECT_EQ(rela.r_addend, -4);
}

TEST(ElfWriter, RelFormDropsAddends) {
  auto object = small_object();
  object.rela = false;
  auto bytes = write_elf32(object);
  ASSERT_TRUE(bytes.has_value());
  Reader reader(*bytes);
  const auto rel = reader.find(".rel.text");
  ASSERT_NE(rel, 0u);
  EXPECT_EQ(reader.header(rel).sh_type, static_cast<unsigned>(SHT_REL));
  // One .text relocation in the .rel form is 8 bytes: offset and info, no addend.
  EXPECT_EQ(reader.header(rel).sh_size, 8u);
}

TEST(ElfWriter, CompressedSectionInflatesToItsContents) {
  // A repeating 0..6 pattern compresses well, so the compressed size can be checked to be smaller
  // than 300.
  std::vector<std::uint8_t> contents(300);
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<std::uint8_t>(i % 7);
  struct Case {
    const char* name;
    std::size_t odd_bytes_before;  // a byte-aligned section of this size comes first
    std::uint32_t alignment;
  };
  // The compression header is read in 4-byte words wherever the section lies.
  const Case cases[] = {
      {"first section", 0, 8},
      {"after an odd-sized section", 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ElfObject object;
    if (c.odd_bytes_before != 0) {
      object.sections.push_back({.name = ".odd",
                                 .type = SHT_PROGBITS,
                                 .alignment = 1,
                                 .bytes = std::vector<std::uint8_t>(c.odd_bytes_before, 0xee)});
    }
    object.sections.push_back({.name = ".rodata",
                               .type = SHT_PROGBITS,
                               .flags = SHF_ALLOC,
                               .alignment = c.alignment,
                               .bytes = contents,
                               .compress = true});
    // The compressed section is the last user section, so its header index equals the section
    // count.
    const auto index = object.sections.size();
    auto bytes = write_elf32(object);
    ASSERT_TRUE(bytes.has_value());
    Reader reader(*bytes);
    const auto header = reader.header(index);
    EXPECT_NE(header.sh_flags & SHF_COMPRESSED, 0u);
    EXPECT_LT(header.sh_size, contents.size());
    EXPECT_EQ(header.sh_offset % std::max<std::uint32_t>(c.alignment, 4), 0u);
    // libelf refuses compression headers of SHF_ALLOC sections (elf_compress and gelf_getchdr
    // both fail with "invalid section flags"), so readers decode the header from the raw bytes
    // and inflate the rest with zlib.
    Elf_Data* raw = elf_rawdata(elf_getscn(reader.elf(), index), nullptr);
    ASSERT_NE(raw, nullptr);
    ASSERT_GE(raw->d_size, sizeof(Elf32_Chdr));
    Elf32_Chdr chdr{};
    std::memcpy(&chdr, raw->d_buf, sizeof chdr);
    EXPECT_EQ(chdr.ch_type, static_cast<unsigned>(ELFCOMPRESS_ZLIB));
    EXPECT_EQ(chdr.ch_size, contents.size());
    // ch_addralign keeps the requested alignment (1 in the second case), not the 4-byte minimum
    // used for file placement.
    EXPECT_EQ(chdr.ch_addralign, c.alignment);
    std::vector<std::uint8_t> inflated(chdr.ch_size);
    uLongf length = inflated.size();
    ASSERT_EQ(uncompress(inflated.data(), &length,
                         static_cast<const Bytef*>(raw->d_buf) + sizeof(Elf32_Chdr),
                         static_cast<uLong>(raw->d_size - sizeof(Elf32_Chdr))),
              Z_OK);
    EXPECT_EQ(inflated, contents);
  }
}

TEST(ElfWriter, ExecutableHasOneLoadSegment) {
  ElfObject object;
  object.file_type = ET_EXEC;
  object.entry = 0x4c000;
  object.sections = {{.name = ".text",
                      .type = SHT_PROGBITS,
                      .flags = SHF_ALLOC | SHF_EXECINSTR,
                      .alignment = 4,
                      .bytes = std::vector<std::uint8_t>(40, 0xab)}};
  // memory_size 64 exceeds the 40 file bytes, so p_filesz and p_memsz must differ.
  object.segments = {{.section = 1, .address = 0x4c000, .memory_size = 64}};
  auto bytes = write_elf32(object);
  ASSERT_TRUE(bytes.has_value());
  Reader reader(*bytes);
  std::size_t count = 0;
  ASSERT_EQ(elf_getphdrnum(reader.elf(), &count), 0);
  ASSERT_EQ(count, 1u);
  GElf_Phdr phdr{};
  gelf_getphdr(reader.elf(), 0, &phdr);
  EXPECT_EQ(phdr.p_type, static_cast<unsigned>(PT_LOAD));
  EXPECT_EQ(phdr.p_vaddr, 0x4c000u);
  EXPECT_EQ(phdr.p_filesz, 40u);
  EXPECT_EQ(phdr.p_memsz, 64u);
  // p_offset must point at the section's first byte, so the byte read there is the fill value.
  EXPECT_EQ((*bytes)[phdr.p_offset], 0xab);
}

// Each case breaks one reference in a fresh small_object and expects exactly one error message,
// checked word for word.
TEST(ElfWriter, RefusesDanglingReferences) {
  struct Case {
    const char* name;
    void (*edit)(ElfObject&);
    const char* message;
  };
  const Case cases[] = {
      {"relocation section", [](ElfObject& o) { o.relocations[0].section = 9; },
       "relocation patches missing section 9"},
      {"relocation type", [](ElfObject& o) { o.relocations[0].type = 256; },
       "relocation type 256 does not fit ELF32"},
      {"symbol section", [](ElfObject& o) { o.symbols[0].section = 4; },
       "symbol entry names missing section 4"},
      {"segment size",
       [](ElfObject& o) { o.segments = {{.section = 1, .address = 0, .memory_size = 4}}; },
       "segment of section 1 is smaller than it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto object = small_object();
    c.edit(object);
    auto bytes = write_elf32(object);
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().message(), c.message);
  }
}

TEST(ElfWriter, ReadelfAcceptsTheObject) {
  auto object = small_object();
  // Adds a compressed section without SHF_ALLOC so readelf also sees a compression header.
  object.sections.push_back({.name = ".debug_note",
                             .type = SHT_PROGBITS,
                             .alignment = 1,
                             .bytes = std::vector<std::uint8_t>(64, 1),
                             .compress = true});
  auto bytes = write_elf32(object);
  ASSERT_TRUE(bytes.has_value());
  const auto path = std::filesystem::path(::testing::TempDir()) / "elf_writer_readelf.o";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data()),
             static_cast<std::streamsize>(bytes->size()));
  // Requires readelf on the PATH; stderr is merged so warnings land in `output`.
  const std::string command = "readelf -a -W " + path.string() + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  // pclose returns readelf's exit status, which must be zero.
  EXPECT_EQ(pclose(pipe), 0) << output;
  EXPECT_EQ(output.find("Warning"), std::string::npos) << output;
  EXPECT_EQ(output.find("Error"), std::string::npos) << output;
  EXPECT_NE(output.find(".rela.text"), std::string::npos) << output;
  EXPECT_NE(output.find("local_label"), std::string::npos) << output;
}

}  // namespace
}  // namespace qel_standin
