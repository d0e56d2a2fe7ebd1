// Reads relocatable tile objects through libelf. Section headers and symbols are read once when
// the object is parsed; relocations and contents only when asked for, so that a damaged section
// that the link never needs does not fail it.
#include "elf_object.hpp"

#include <fmt/format.h>
#include <gelf.h>
#include <libelf.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include "qel_support/bytes.hpp"
#include "qel_support/environment.hpp"

namespace qel_elf {
namespace {

// Wraps text as an Object-kind error so any function here can return it directly.
std::unexpected<ElfError> object_error(std::string text) {
  return std::unexpected(ElfError::object(std::move(text)));
}

// The last libelf failure, in libelf's own words.
std::unexpected<ElfError> libelf_error(std::string_view what) {
  // elf_errmsg(-1) gives the message of libelf's most recent failure, so this must be called right
  // after the failing libelf call, before another one replaces it.
  return object_error(fmt::format("{}: {}", what, elf_errmsg(-1)));
}

bool libelf_ready() {
  // The local static is initialised once, so libelf's version handshake happens on the first parse
  // and its result is reused by every later one, whether it succeeded or failed.
  static const bool ready = elf_version(EV_CURRENT) != EV_NONE;
  return ready;
}

// A name that is not UTF-8 text counts as unreadable, as it does for object inspection.
std::optional<std::string> string_at(Elf* elf, std::size_t table, std::size_t offset) {
  // An invalid table or offset (null from elf_strptr) and non-UTF-8 text both give an absent name
  // instead of failing the parse; required_name turns absence into an error only where a name is
  // needed.
  const char* text = elf_strptr(elf, table, offset);
  if (text == nullptr || !qel_support::is_utf8(text)) return std::nullopt;
  return std::string(text);
}

Elf_Scn* section_at(Elf* elf, std::size_t index) { return elf_getscn(elf, index); }

// The compression header at the start of a compressed section's raw bytes. libelf refuses to
// read it for SHF_ALLOC sections, which are exactly the ones the linker places, so it is
// decoded here in the file's own class and byte order.
struct CompressionHeader {
  std::uint64_t size = 0;       // inflated size
  std::uint64_t alignment = 0;  // inflated alignment
  std::size_t header_size = 0;  // bytes before the deflated stream
};

// Reads the raw section bytes, which libelf leaves untranslated and still compressed. The field
// lambda copies `width` bytes at `offset`, reverses them for big-endian files and loads them as
// little-endian. For example, the big-endian bytes 00 00 10 00 become 00 10 00 00, which loads as
// 0x1000.
std::expected<CompressionHeader, ElfError> compression_header(Elf* elf, std::size_t index) {
  Elf_Data* data = elf_rawdata(section_at(elf, index), nullptr);
  if (data == nullptr) return libelf_error(fmt::format("contents of section {}", index));
  const char* ident = elf_getident(elf, nullptr);
  if (ident == nullptr) return libelf_error("identification");
  const bool wide = ident[EI_CLASS] == ELFCLASS64;
  const bool big_endian = ident[EI_DATA] == ELFDATA2MSB;
  const std::span raw(static_cast<const std::uint8_t*>(data->d_buf), data->d_size);
  auto field = [&](std::size_t offset, std::size_t width) {
    std::array<std::uint8_t, 8> bytes{};
    const auto used = std::span(bytes).first(width);
    std::ranges::copy(raw.subspan(offset, width), used.begin());
    if (big_endian) std::ranges::reverse(used);
    return qel_support::load_le_bytes(used);
  };

  // Elf32_Chdr is three 4-byte fields (12 bytes); Elf64_Chdr is type, reserved, size and alignment
  // (24 bytes). Every field call below comes after the length test, so each subspan stays inside
  // raw.
  CompressionHeader header{.header_size = wide ? sizeof(Elf64_Chdr) : sizeof(Elf32_Chdr)};
  if (raw.size() < header.header_size) {
    return object_error(fmt::format("section {} is too short for its compression header", index));
  }
  // ch_type is 4 bytes at offset 0 in both classes; only zlib is accepted.
  const std::uint64_t type = field(0, 4);
  if (type != ELFCOMPRESS_ZLIB) {
    return object_error(
        fmt::format("section {} uses unsupported compression type {}", index, type));
  }
  // The size sits at offset 8 and the alignment at 16 in the 64-bit layout, and at 4 and 8 in the
  // 32-bit one.
  header.size = wide ? field(8, 8) : field(4, 4);
  header.alignment = wide ? field(16, 8) : field(8, 4);
  return header;
}

}  // namespace

// Turns a symbol whose name could not be read at parse time into an error that names the symbol's
// index.
std::expected<std::string, ElfError> required_name(const ElfSymbol& symbol) {
  if (!symbol.name)
    return object_error(fmt::format("cannot read the name of symbol {}", symbol.index));
  return *symbol.name;
}

// Bounds-checked lookup; the returned pointer points into symbols_ and is valid only while this
// object lives.
std::expected<const ElfSymbol*, ElfError> ElfObject::symbol(std::size_t index) const {
  if (index >= symbols_.size()) {
    return object_error(fmt::format("symbol index {} is outside the symbol table", index));
  }
  return &symbols_[index];
}

// Releases the libelf descriptor; it runs before bytes_ is freed only if elf_ is destroyed first.
void ElfObject::ElfDeleter::operator()(Elf* elf) const { elf_end(elf); }

// Moving a vector moves its heap buffer, so the descriptor in elf_ keeps pointing at the same
// bytes_ storage after a move.
ElfObject::ElfObject(ElfObject&&) noexcept = default;
ElfObject& ElfObject::operator=(ElfObject&&) noexcept = default;
ElfObject::~ElfObject() = default;

// Parsing runs in a fixed order: copy the bytes, open them with libelf, read the file and program
// headers, then the section headers, then locate the symbol and extended-index tables, map
// relocation sections to their targets, and finally read every symbol. The later steps depend on
// the section headers read earlier.
std::expected<ElfObject, ElfError> ElfObject::parse(std::span<const std::uint8_t> bytes) {
  if (!libelf_ready()) return libelf_error("libelf initialisation");
  ElfObject object;
  // libelf reads from this private copy for the whole life of the object, so the caller's span may
  // go away after parse returns.
  object.bytes_.assign(bytes.begin(), bytes.end());
  // libelf takes a mutable image; it reads from our private copy and never from the caller's.
  object.elf_.reset(
      elf_memory(reinterpret_cast<char*>(object.bytes_.data()), object.bytes_.size()));
  Elf* elf = object.elf_.get();
  if (elf == nullptr) return libelf_error("cannot open object");
  // Rejects archives and data that libelf does not recognise as a single ELF file.
  if (elf_kind(elf) != ELF_K_ELF) return object_error("not an ELF object");

  GElf_Ehdr file_header{};
  if (gelf_getehdr(elf, &file_header) == nullptr) return libelf_error("file header");
  object.header_table_ = SectionHeaderTable{.offset = file_header.e_shoff,
                                            .count = file_header.e_shnum,
                                            .entry_size = file_header.e_shentsize};
  std::size_t program_header_count = 0;
  // elf_getphdrnum also handles counts too large for e_phnum; an object with no program headers
  // simply skips the loop.
  if (elf_getphdrnum(elf, &program_header_count) != 0) return libelf_error("program headers");
  for (std::size_t index = 0; index < program_header_count; ++index) {
    GElf_Phdr header{};
    if (gelf_getphdr(elf, static_cast<int>(index), &header) == nullptr) {
      return libelf_error(fmt::format("program header {}", index));
    }
    object.program_headers_.push_back(ElfProgramHeader{.type = header.p_type,
                                                       .address = header.p_vaddr,
                                                       .memory_size = header.p_memsz,
                                                       .file_offset = header.p_offset,
                                                       .file_size = header.p_filesz});
  }

  std::size_t section_count = 0;
  std::size_t names = 0;
  // These calls, unlike e_shnum and e_shstrndx, follow the extended numbering kept in section 0
  // when the counts overflow their header fields.
  if (elf_getshdrnum(elf, &section_count) != 0) return libelf_error("section headers");
  if (elf_getshdrstrndx(elf, &names) != 0) return libelf_error("section name table");

  std::optional<std::size_t> symtab;
  std::optional<std::size_t> shndx_table;
  // Headers are kept locally so the later passes can follow sh_link and sh_info between sections.
  std::vector<GElf_Shdr> headers(section_count);
  for (std::size_t index = 0; index < section_count; ++index) {
    Elf_Scn* scn = section_at(elf, index);
    if (scn == nullptr || gelf_getshdr(scn, &headers[index]) == nullptr) {
      return libelf_error(fmt::format("section header {}", index));
    }
    const GElf_Shdr& header = headers[index];
    object.sections_.push_back(ElfSection{
        .index = index,
        .type = header.sh_type,
        .flags = header.sh_flags,
        .size = header.sh_size,
        .alignment = header.sh_addralign,
        .offset = header.sh_offset,
        .name = string_at(elf, names, header.sh_name),
    });
    // Only the first SHT_SYMTAB section is used; any later one is ignored.
    if (header.sh_type == SHT_SYMTAB && !symtab) symtab = index;
  }
  // This is a separate pass because the extended index table may come before the symbol table in
  // header order. Only a table linked to the chosen symtab counts, and if several qualify the last
  // one wins.
  for (std::size_t index = 0; index < section_count; ++index) {
    if (headers[index].sh_type == SHT_SYMTAB_SHNDX && symtab && headers[index].sh_link == *symtab) {
      shndx_table = index;
    }
  }

  // Entries are indexed by target section (sh_info). For example, a RELA section at index 5 with
  // sh_info 2 gives relocation_sections_[2] = {5}. A relocation section tied to another symbol
  // table, or aimed at a nonexistent section, is skipped silently.
  object.relocation_sections_.resize(section_count);
  for (std::size_t index = 0; index < section_count; ++index) {
    const GElf_Shdr& header = headers[index];
    if (header.sh_type != SHT_REL && header.sh_type != SHT_RELA) continue;
    if (!symtab || header.sh_link != *symtab || header.sh_info >= section_count) continue;
    object.relocation_sections_[header.sh_info].push_back(index);
  }

  if (symtab) {
    // The tables read here must lie in the file; say so as inspection does for every section.
    if (auto inside = object.contents_in_file(*symtab); !inside) {
      return std::unexpected(inside.error());
    }
    if (shndx_table) {
      if (auto inside = object.contents_in_file(*shndx_table); !inside) {
        return std::unexpected(inside.error());
      }
    }
    Elf_Data* data = elf_getdata(section_at(elf, *symtab), nullptr);
    if (data == nullptr) return libelf_error("symbol table");
    Elf_Data* extended = nullptr;
    if (shndx_table) {
      extended = elf_getdata(section_at(elf, *shndx_table), nullptr);
      if (extended == nullptr) return libelf_error("extended section index table");
    }
    // gelf_fsize is the file size of one symbol entry in this file's class. For example, with
    // ELF32 (16 bytes each) a 50-byte table gives 3 symbols, and the trailing 2 bytes are ignored.
    const std::size_t entry_size = gelf_fsize(elf, ELF_T_SYM, 1, EV_CURRENT);
    const std::size_t count = entry_size == 0 ? 0 : data->d_size / entry_size;
    const std::size_t strings = headers[*symtab].sh_link;
    for (std::size_t index = 0; index < count; ++index) {
      GElf_Sym symbol{};
      Elf32_Word extended_index = 0;
      if (gelf_getsymshndx(data, extended, static_cast<int>(index), &symbol, &extended_index) ==
          nullptr) {
        return libelf_error(fmt::format("symbol {}", index));
      }
      // SHN_XINDEX means the real section index lives in the extended table; gelf_getsymshndx has
      // already read it into extended_index.
      const bool escaped = symbol.st_shndx == SHN_XINDEX;
      object.symbols_.push_back(ElfSymbol{
          .index = index,
          .name = string_at(elf, strings, symbol.st_name),
          .binding = static_cast<std::uint8_t>(GELF_ST_BIND(symbol.st_info)),
          .type = static_cast<std::uint8_t>(GELF_ST_TYPE(symbol.st_info)),
          .section_index = escaped ? extended_index : symbol.st_shndx,
          .extended_index = escaped,
          .value = symbol.st_value,
      });
    }
  }
  return object;
}

std::expected<void, ElfError> ElfObject::contents_in_file(std::size_t section) const {
  // at() throws std::out_of_range for an index past the section list instead of returning an
  // error.
  const ElfSection& header = sections_.at(section);
  if (header.type == SHT_NOBITS) return {};
  // The offset is tested first and a subtraction is used instead of offset + size, which could
  // wrap. For example, a 100-byte file with offset 90 and size 20 leaves 10 < 20, so the section
  // is reported.
  if (header.offset > bytes_.size() || bytes_.size() - header.offset < header.size) {
    return object_error(fmt::format("section {} lies outside the file", section));
  }
  return {};
}

std::expected<std::vector<ElfRelocation>, ElfError> ElfObject::relocations(
    std::size_t section) const {
  std::vector<ElfRelocation> records;
  // A section with no relocation sections, or an index past the map, yields an empty list rather
  // than an error.
  if (section >= relocation_sections_.size()) return records;
  Elf* elf = elf_.get();
  for (const std::size_t index : relocation_sections_[section]) {
    const bool explicit_addend = sections_[index].type == SHT_RELA;
    Elf_Data* data = elf_getdata(section_at(elf, index), nullptr);
    if (data == nullptr) return libelf_error(fmt::format("relocation section {}", index));
    const std::size_t entry_size =
        gelf_fsize(elf, explicit_addend ? ELF_T_RELA : ELF_T_REL, 1, EV_CURRENT);
    const std::size_t count = entry_size == 0 ? 0 : data->d_size / entry_size;
    for (std::size_t i = 0; i < count; ++i) {
      const int at = static_cast<int>(i);
      if (explicit_addend) {
        GElf_Rela rela{};
        if (gelf_getrela(data, at, &rela) == nullptr) {
          return libelf_error(fmt::format("relocation {} of section {}", i, index));
        }
        records.push_back({rela.r_offset, static_cast<std::uint32_t>(GELF_R_SYM(rela.r_info)),
                           static_cast<std::uint32_t>(GELF_R_TYPE(rela.r_info)), rela.r_addend});
      } else {
        GElf_Rel rel{};
        if (gelf_getrel(data, at, &rel) == nullptr) {
          return libelf_error(fmt::format("relocation {} of section {}", i, index));
        }
        // REL entries carry no addend field, so their records get an addend of 0.
        records.push_back({rel.r_offset, static_cast<std::uint32_t>(GELF_R_SYM(rel.r_info)),
                           static_cast<std::uint32_t>(GELF_R_TYPE(rel.r_info)), 0});
      }
    }
  }
  return records;
}

// Returns the size and alignment the section has once inflated; uncompressed sections report their
// header values unchanged.
std::expected<SectionGeometry, ElfError> ElfObject::geometry(std::size_t section) const {
  const ElfSection& header = sections_.at(section);
  // SHT_NOBITS has no bytes in the file, so there is no compression header to read; a
  // compression flag on one means nothing.
  if ((header.flags & SHF_COMPRESSED) == 0 || header.type == SHT_NOBITS) {
    return SectionGeometry{header.size, header.alignment};
  }
  const auto compressed = compression_header(elf_.get(), section);
  if (!compressed) return std::unexpected(compressed.error());
  return SectionGeometry{compressed->size, compressed->alignment};
}

std::expected<std::vector<std::uint8_t>, ElfError> ElfObject::contents(std::size_t section) const {
  Elf* elf = elf_.get();
  // Raw data keeps compressed sections compressed, so they are inflated by hand below.
  Elf_Data* data = elf_rawdata(section_at(elf, section), nullptr);
  if (data == nullptr) return libelf_error(fmt::format("contents of section {}", section));
  // libelf describes an SHT_NOBITS section by its size alone, without a buffer to copy from.
  if (data->d_buf == nullptr && data->d_size != 0) {
    return object_error(fmt::format("section {} has no contents in the file", section));
  }
  const auto* raw = static_cast<const std::uint8_t*>(data->d_buf);
  if ((sections_.at(section).flags & SHF_COMPRESSED) == 0) {
    return std::vector<std::uint8_t>(raw, raw + data->d_size);
  }

  const auto header = compression_header(elf, section);
  if (!header) return std::unexpected(header.error());
  // Deflate expands its input at most 1032 times; a header claiming more would only make us
  // allocate memory that no stream of this length can fill.
  constexpr std::uint64_t kMaxInflateRatio = 1032;
  // This cannot underflow, because compression_header has already ensured d_size is at least
  // header_size.
  const std::uint64_t compressed_bytes = data->d_size - header->header_size;
  // The first test keeps the cast to uLongf below exact. For example, with 100 compressed bytes a
  // claimed size of 200000 gives 200000 / 1032 = 193 > 100, so it is rejected before any
  // allocation.
  if (header->size > std::numeric_limits<uLongf>::max() ||
      header->size / kMaxInflateRatio > compressed_bytes) {
    return object_error(fmt::format("compressed section {} is too large", section));
  }
  std::vector<std::uint8_t> inflated(header->size);
  auto inflated_size = static_cast<uLongf>(header->size);
  // zlib's uncompress writes at most inflated_size bytes and, on success, sets inflated_size to
  // the number actually produced; a stream that needs more room fails.
  const int status = uncompress(inflated.data(), &inflated_size, raw + header->header_size,
                                static_cast<uLong>(compressed_bytes));
  if (status != Z_OK) {
    return object_error(fmt::format("cannot inflate section {}: {}", section, zError(status)));
  }
  // Trims the vector when the stream inflates to fewer bytes than the header claimed.
  inflated.resize(inflated_size);
  return inflated;
}

}  // namespace qel_elf
