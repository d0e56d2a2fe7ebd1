// Little-endian ELF32 writer: header, program headers, section contents, relocation, symbol and
// string tables, then the section header table. Layout is computed before any byte is written.
#include "qel_standin/elf_writer.hpp"

#include <elf.h>
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qel_support/bytes.hpp"

namespace qel_standin {
namespace {

// Sizes of the ELF32 records as this writer lays them out: the file header, one program header,
// one section header, one symbol entry, and the compression header that precedes zlib data (three
// 32-bit words).
constexpr std::uint32_t kHeaderSize = 52;
constexpr std::uint32_t kProgramHeaderSize = 32;
constexpr std::uint32_t kSectionHeaderSize = 40;
constexpr std::uint32_t kSymbolSize = 16;
constexpr std::uint32_t kChdrSize = 12;

// Little-endian output buffer; take() moves the bytes out, so each Bytes builds one piece of
// output and is not reused after it.
class Bytes {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) { qel_support::append_le(out_, v); }
  void u32(std::uint32_t v) { qel_support::append_le(out_, v); }
  void append(const std::vector<std::uint8_t>& bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }
  // Zero padding up to `offset`, which layout guarantees is not behind the end.
  void pad_to(std::size_t offset) { out_.resize(std::max(out_.size(), offset), 0); }
  [[nodiscard]] std::size_t size() const { return out_.size(); }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

// A string table under construction; offset 0 is the empty name.
class StringTable {
 public:
  StringTable() { bytes_.push_back(0); }
  // Appends the name and a terminating zero and returns where the name starts; an empty name costs
  // nothing and yields offset 0, and a repeated name is stored again, not shared. Example: a fresh
  // table holds {0}, add("ab") returns 1 and leaves {0,'a','b',0}, and a following add("c")
  // returns 4.
  std::uint32_t add(std::string_view name) {
    if (name.empty()) return 0;
    const auto offset = static_cast<std::uint32_t>(bytes_.size());
    bytes_.insert(bytes_.end(), name.begin(), name.end());
    bytes_.push_back(0);
    return offset;
  }
  [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// One section header entry together with the bytes it places in the file; `size` is kept apart
// from `data` because a SHT_NOBITS section has a nonzero size but no data, and a null header has
// neither.
struct Header {
  std::uint32_t name = 0;
  std::uint32_t type = SHT_NULL;
  std::uint32_t flags = 0;
  std::uint32_t address = 0;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t link = 0;
  std::uint32_t info = 0;
  std::uint32_t alignment = 0;
  std::uint32_t entry_size = 0;
  std::vector<std::uint8_t> data;  // what lies at `offset` in the file
};

// Copies the table's bytes as they are now, so any name added afterwards is absent from this
// section; callers must finish adding names first.
Header string_table_header(std::uint32_t name, const StringTable& table) {
  Header h;
  h.name = name;
  h.type = SHT_STRTAB;
  h.alignment = 1;
  h.data = table.bytes();
  h.size = static_cast<std::uint32_t>(h.data.size());
  return h;
}

// Rounds up to the next multiple of `alignment`, which need not be a power of two; 0 and 1 mean no
// alignment. Example: align_up(13, 8) = (13 + 7) / 8 * 8 = 16, and align_up(16, 8) stays 16.
std::uint32_t align_up(std::uint32_t value, std::uint32_t alignment) {
  if (alignment <= 1) return value;
  return (value + alignment - 1) / alignment * alignment;
}

// Builds an SHF_COMPRESSED section body: the compression header (zlib type, the uncompressed
// length, the section alignment) followed by the zlib stream at best compression. compressBound
// sizes the buffer for the worst case, and compress2 rewrites `length` to the bytes actually
// produced.
std::expected<std::vector<std::uint8_t>, ElfWriteError> compressed(const ElfSection& section) {
  uLongf length = compressBound(static_cast<uLong>(section.bytes.size()));
  std::vector<std::uint8_t> deflated(length);
  if (compress2(deflated.data(), &length, section.bytes.data(),
                static_cast<uLong>(section.bytes.size()), Z_BEST_COMPRESSION) != Z_OK) {
    return std::unexpected(ElfWriteError{fmt::format("cannot compress section {}", section.name)});
  }
  // Drops the unused tail of the worst-case buffer so sh_size counts only real compressed bytes.
  deflated.resize(length);
  Bytes out;
  out.u32(ELFCOMPRESS_ZLIB);
  out.u32(static_cast<std::uint32_t>(section.bytes.size()));
  // An alignment of 0 is recorded as 1 in ch_addralign.
  out.u32(std::max<std::uint32_t>(section.alignment, 1));
  out.append(deflated);
  return out.take();
}

}  // namespace

// Maps each input symbol number (1-based, as relocations name them; 0 is the null symbol and maps
// to 0) to its position in the written table: every STB_LOCAL symbol first in input order, then
// all others in input order. Example: bindings GLOBAL, LOCAL, GLOBAL, LOCAL give {0, 3, 1, 4, 2}.
std::vector<std::uint32_t> symbol_table_order(const std::vector<ElfSymbol>& symbols) {
  std::vector<std::uint32_t> order(symbols.size() + 1, 0);
  std::uint32_t next = 1;
  for (const bool locals : {true, false}) {
    for (std::size_t i = 0; i < symbols.size(); ++i) {
      if ((symbols[i].binding == STB_LOCAL) == locals) order[i + 1] = next++;
    }
  }
  return order;
}

namespace {

using Relocations = std::map<std::uint16_t, std::vector<const ElfRelocation*>>;

std::unexpected<ElfWriteError> fail(std::string text) {
  return std::unexpected(ElfWriteError{std::move(text)});
}

// The null header and one header per user section, compressed where the section asks for it.
std::expected<std::vector<Header>, ElfWriteError> user_section_headers(const ElfObject& object,
                                                                       StringTable& section_names) {
  // Index 0 is the null section header, so user section i (1-based in ElfObject) lands at header
  // index i, which is the number relocations, symbols and segments use.
  std::vector<Header> headers(1);
  for (const auto& section : object.sections) {
    Header h;
    h.name = section_names.add(section.name);
    h.type = section.type;
    h.flags = section.flags;
    h.alignment = section.alignment;
    // NOBITS is checked first, so a NOBITS section asking for compression is left uncompressed and
    // carries no data, only nobits_size.
    if (section.type == SHT_NOBITS) {
      h.size = section.nobits_size;
    } else if (section.compress) {
      auto data = compressed(section);
      if (!data) return std::unexpected(data.error());
      // sh_size becomes the compressed length including the compression header; the original
      // length survives only inside that header.
      h.flags |= SHF_COMPRESSED;
      h.data = std::move(*data);
      h.size = static_cast<std::uint32_t>(h.data.size());
    } else {
      h.data = section.bytes;
      h.size = static_cast<std::uint32_t>(h.data.size());
    }
    headers.push_back(std::move(h));
  }
  return headers;
}

// The relocations grouped by the section they patch, in section order.
std::expected<Relocations, ElfWriteError> group_relocations(const ElfObject& object) {
  // A std::map keyed by section number, so relocation sections come out in ascending section order
  // whatever the input order, while records within one section keep input order. The pointers
  // refer into object.relocations, which outlives this map inside write_elf32.
  Relocations by_section;
  for (const auto& r : object.relocations) {
    // Section numbers are 1-based: 0 and anything past the last user section are rejected.
    // Example: with three sections, 4 fails with "relocation patches missing section 4".
    if (r.section == 0 || r.section > object.sections.size()) {
      return fail(fmt::format("relocation patches missing section {}", r.section));
    }
    // ELF32 r_info keeps the type in its low 8 bits, so types above 255 cannot be stored.
    if (r.type > 0xff) return fail(fmt::format("relocation type {} does not fit ELF32", r.type));
    by_section[r.section].push_back(&r);
  }
  return by_section;
}

// One .rel or .rela section per patched section, naming symbols by their table positions.
void append_relocation_headers(const ElfObject& object, const Relocations& by_section,
                               std::span<const std::uint32_t> order, std::uint32_t symtab_index,
                               StringTable& section_names, std::vector<Header>& headers) {
  // Each patched section gets one relocation section named prefix plus its name, e.g. ".rela" +
  // ".text" = ".rela.text"; sh_info is the patched section's header index and sh_link the symbol
  // table index the caller computed before these headers exist.
  for (const auto& [section, records] : by_section) {
    Header h;
    const char* prefix = object.rela ? ".rela" : ".rel";
    h.name = section_names.add(prefix + object.sections[section - 1U].name);
    h.type = object.rela ? SHT_RELA : SHT_REL;
    h.flags = SHF_INFO_LINK;
    h.link = symtab_index;
    h.info = section;
    h.alignment = 4;
    // Elf32_Rela records are offset, info and addend (12 bytes); Elf32_Rel records drop the addend
    // (8 bytes).
    h.entry_size = object.rela ? 12 : 8;
    Bytes out;
    for (const auto* r : records) {
      // Input symbol numbers are translated to their reordered positions; a number beyond the
      // table passes through unchanged. Example: in the tests symbol 3 becomes table index 4.
      const std::uint32_t symbol = r->symbol < order.size() ? order[r->symbol] : r->symbol;
      out.u32(r->offset);
      // r_info is symbol << 8 | type; symbol 4 with type 3 gives 0x403.
      out.u32(symbol << 8 | r->type);
      // The addend is written in two's complement, so -4 becomes 0xFFFFFFFC; in the .rel form the
      // addend is not written at all.
      if (object.rela) out.u32(static_cast<std::uint32_t>(r->addend));
    }
    h.data = out.take();
    h.size = static_cast<std::uint32_t>(h.data.size());
    headers.push_back(std::move(h));
  }
}

// The symbol table, locals first, its names entered into `symbol_names`.
std::expected<Header, ElfWriteError> symbol_table_header(const ElfObject& object,
                                                         std::span<const std::uint32_t> order,
                                                         std::uint32_t symtab_index,
                                                         StringTable& section_names,
                                                         StringTable& symbol_names) {
  // Inverts `order`: input symbol i is placed at slot order[i + 1] - 1, because the null entry is
  // written separately ahead of these slots.
  std::vector<const ElfSymbol*> sorted(object.symbols.size());
  // Starts at 1 for the null entry and counts each local, ending at the index of the first
  // non-local symbol, which ELF requires in sh_info. Example: two locals give 3.
  std::uint32_t first_global = 1;
  for (std::size_t i = 0; i < object.symbols.size(); ++i) {
    sorted[order[i + 1] - 1] = &object.symbols[i];
    if (object.symbols[i].binding == STB_LOCAL) ++first_global;
  }
  Bytes symtab;
  for (std::uint32_t i = 0; i < kSymbolSize; ++i) symtab.u8(0);
  for (const auto* s : sorted) {
    // Ordinary section indices (1 up to SHN_LORESERVE - 1) must name a user section; SHN_UNDEF and
    // reserved indices such as SHN_ABS pass. Since the check runs in table order, locals are
    // checked before globals.
    if (s->section != SHN_UNDEF && s->section < SHN_LORESERVE &&
        s->section > object.sections.size()) {
      return fail(fmt::format("symbol {} names missing section {}", s->name, s->section));
    }
    symtab.u32(symbol_names.add(s->name));
    symtab.u32(s->value);
    symtab.u32(s->size);
    // st_info packs the binding into the high four bits and the type into the low four.
    symtab.u8(static_cast<std::uint8_t>(s->binding << 4 | (s->type & 0xf)));
    symtab.u8(0);  // st_other: default visibility
    symtab.u16(s->section);
  }
  Header h;
  h.name = section_names.add(".symtab");
  h.type = SHT_SYMTAB;
  // The symbol names table is pushed directly after .symtab in write_elf32, so its index is one
  // more; changing that order breaks this link.
  h.link = symtab_index + 1;
  h.info = first_global;
  h.alignment = 4;
  h.entry_size = kSymbolSize;
  h.data = symtab.take();
  h.size = static_cast<std::uint32_t>(h.data.size());
  return h;
}

// Gives each loaded section its segment's address.
std::expected<void, ElfWriteError> address_loaded_sections(const ElfObject& object,
                                                           std::vector<Header>& headers) {
  // Sets sh_addr of each section a segment loads; sections no segment names keep address 0, and if
  // two segments name one section the later address wins.
  for (const auto& segment : object.segments) {
    if (segment.section == 0 || segment.section > object.sections.size()) {
      return fail(fmt::format("segment loads missing section {}", segment.section));
    }
    // User section n sits at header index n, so the segment's section number indexes `headers`
    // directly.
    auto& h = headers[segment.section];
    // Compares with sh_size, which is the compressed length for a compressed section and
    // nobits_size for NOBITS. Example: a 40-byte section with memory_size 4 fails.
    if (segment.memory_size < h.size) {
      return fail(fmt::format("segment of section {} is smaller than it", segment.section));
    }
    h.address = segment.address;
  }
  return {};
}

// File offsets of the section contents after the ELF and program headers; returns the offset
// of the section header table.
std::uint32_t place_section_contents(const ElfObject& object, std::vector<Header>& headers) {
  // Section contents start right after the ELF header and the program headers: with one segment,
  // 52 + 32 = 84.
  std::uint32_t offset =
      kHeaderSize + kProgramHeaderSize * static_cast<std::uint32_t>(object.segments.size());
  for (std::size_t i = 1; i < headers.size(); ++i) {
    auto& h = headers[i];
    // Compressed sections are placed on at least a 4-byte boundary because their header is read as
    // 32-bit words, whatever ch_addralign says. Example: after a 3-byte section at 52, a
    // compressed section with alignment 1 goes to 56, not 55.
    const bool compressed_data = (h.flags & SHF_COMPRESSED) != 0;
    offset =
        align_up(offset, compressed_data ? std::max<std::uint32_t>(h.alignment, 4) : h.alignment);
    h.offset = offset;
    // Sections without data (NOBITS) still receive an offset but do not advance it.
    offset += static_cast<std::uint32_t>(h.data.size());
  }
  // The section header table follows all contents, on a 4-byte boundary.
  return align_up(offset, 4);
}

// Writes the file in the order the layout was computed: header, program headers, section contents,
// section headers; pad_to only ever moves forward because offsets were assigned in this same
// order.
std::vector<std::uint8_t> write_file(const ElfObject& object, const std::vector<Header>& headers,
                                     std::uint16_t shstrndx, std::uint32_t section_table) {
  Bytes out;
  for (const std::uint8_t b :
       {std::uint8_t{0x7f}, std::uint8_t{'E'}, std::uint8_t{'L'}, std::uint8_t{'F'},
        std::uint8_t{ELFCLASS32}, std::uint8_t{ELFDATA2LSB}, std::uint8_t{EV_CURRENT}}) {
    out.u8(b);
  }
  // The rest of e_ident (OS ABI, ABI version, padding) is left zero.
  out.pad_to(EI_NIDENT);
  out.u16(object.file_type);                                    // e_type
  out.u16(object.machine);                                      // e_machine
  out.u32(EV_CURRENT);                                          // e_version
  out.u32(object.entry);                                        // e_entry
  // With no segments both e_phoff and e_phentsize are 0, meaning no program header table.
  out.u32(object.segments.empty() ? 0 : kHeaderSize);           // e_phoff
  out.u32(section_table);                                       // e_shoff
  out.u32(0);                                                   // e_flags
  out.u16(kHeaderSize);                                         // e_ehsize
  out.u16(object.segments.empty() ? 0 : kProgramHeaderSize);    // e_phentsize
  out.u16(static_cast<std::uint16_t>(object.segments.size()));  // e_phnum
  out.u16(kSectionHeaderSize);                                  // e_shentsize
  out.u16(static_cast<std::uint16_t>(headers.size()));          // e_shnum
  out.u16(shstrndx);                                            // e_shstrndx

  // Each segment maps exactly its section: the file part is the section's data (none for NOBITS),
  // and p_memsz, checked to be no smaller, covers the rest, which ELF loaders fill with zeros.
  for (const auto& segment : object.segments) {
    const auto& h = headers[segment.section];
    out.u32(PT_LOAD);                                    // p_type
    out.u32(h.offset);                                   // p_offset
    out.u32(segment.address);                            // p_vaddr
    out.u32(segment.address);                            // p_paddr
    out.u32(static_cast<std::uint32_t>(h.data.size()));  // p_filesz
    out.u32(segment.memory_size);                        // p_memsz
    out.u32(segment.flags);                              // p_flags
    out.u32(std::max<std::uint32_t>(h.alignment, 1));    // p_align
  }
  // The null header at index 0 has no data and is skipped; gaps before each section are
  // zero-filled.
  for (std::size_t i = 1; i < headers.size(); ++i) {
    out.pad_to(headers[i].offset);
    out.append(headers[i].data);
  }
  out.pad_to(section_table);
  // All headers including the null entry, whose fields are all zero.
  for (const auto& h : headers) {
    out.u32(h.name);        // sh_name
    out.u32(h.type);        // sh_type
    out.u32(h.flags);       // sh_flags
    out.u32(h.address);     // sh_addr
    out.u32(h.offset);      // sh_offset
    out.u32(h.size);        // sh_size
    out.u32(h.link);        // sh_link
    out.u32(h.info);        // sh_info
    out.u32(h.alignment);   // sh_addralign
    out.u32(h.entry_size);  // sh_entsize
  }
  return out.take();
}

}  // namespace

std::expected<std::vector<std::uint8_t>, ElfWriteError> write_elf32(const ElfObject& object) {
  // Section headers in their final order: null, user sections, one relocation section per
  // patched section (in section order), .symtab, .strtab, .shstrtab.
  StringTable section_names;
  auto headers = user_section_headers(object, section_names);
  if (!headers) return std::unexpected(headers.error());
  const auto by_section = group_relocations(object);
  if (!by_section) return std::unexpected(by_section.error());
  const auto order = symbol_table_order(object.symbols);
  // The symbol table index must be known before the relocation headers are built, since they link
  // to it: null plus user sections plus one relocation section per patched section. Example: three
  // user sections with two patched give .symtab at 6, .strtab at 7 and .shstrtab at 8.
  const auto symtab_index = static_cast<std::uint32_t>(headers->size() + by_section->size());
  append_relocation_headers(object, *by_section, order, symtab_index, section_names, *headers);
  StringTable symbol_names;
  auto symtab = symbol_table_header(object, order, symtab_index, section_names, symbol_names);
  if (!symtab) return std::unexpected(symtab.error());
  headers->push_back(std::move(*symtab));
  // The symbol names table is complete only after symbol_table_header has added every name, so it
  // is copied here and not earlier.
  headers->push_back(string_table_header(section_names.add(".strtab"), symbol_names));
  // The section-name table names itself, so its own name goes in before its bytes are taken.
  const auto shstrtab_name = section_names.add(".shstrtab");
  // The index the next push will receive, i.e. the section-name table's own header index.
  const auto shstrndx = static_cast<std::uint16_t>(headers->size());
  headers->push_back(string_table_header(shstrtab_name, section_names));
  // Every section and its contents are known from here on.

  if (auto r = address_loaded_sections(object, *headers); !r) return std::unexpected(r.error());
  const std::uint32_t section_table = place_section_contents(object, *headers);
  // From here on the layout is fixed: offsets first, then bytes.
  return write_file(object, *headers, shstrndx, section_table);
}

}  // namespace qel_standin
