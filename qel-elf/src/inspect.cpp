// Kernel object inspection through libelf: the byte-level header checks come first so that a
// wrong file is named precisely, then libelf walks the sections, symbols and relocations.
#include "qel_elf/inspect.hpp"

#include <elf.h>
#include <fmt/format.h>
#include <gelf.h>
#include <libelf.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>

#include "qel_support/environment.hpp"

namespace qel_elf {
namespace {

constexpr std::uint16_t kMarivane = 248;

ElfError libelf_error() { return ElfError::object(elf_errmsg(-1)); }

// Owns a libelf descriptor over a private copy of the bytes (libelf wants them mutable).
class ElfReader {
 public:
  explicit ElfReader(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {
    elf_version(EV_CURRENT);
    elf_ = elf_memory(reinterpret_cast<char*>(bytes_.data()), bytes_.size());
  }
  ~ElfReader() {
    if (elf_ != nullptr) elf_end(elf_);
  }
  ElfReader(const ElfReader&) = delete;
  ElfReader& operator=(const ElfReader&) = delete;
  [[nodiscard]] Elf* get() const { return elf_; }

 private:
  std::vector<std::uint8_t> bytes_;
  Elf* elf_ = nullptr;
};

// A string from a string table, or nothing when it cannot be read as UTF-8 text.
std::optional<std::string> read_name(Elf* elf, std::size_t table, std::size_t offset) {
  const char* text = elf_strptr(elf, table, offset);
  if (text == nullptr || !qel_support::is_utf8(text)) return std::nullopt;
  return std::string(text);
}

bool is_definition(const GElf_Sym& symbol, std::string_view name) {
  const auto index = symbol.st_shndx;
  if (index == SHN_UNDEF || (index >= SHN_LORESERVE && index < SHN_XINDEX)) return false;
  const auto type = GELF_ST_TYPE(symbol.st_info);
  const auto binding = GELF_ST_BIND(symbol.st_info);
  if (type == STT_OBJECT || type == STT_FUNC) return true;
  if (type != STT_NOTYPE) return false;
  if (binding == STB_GLOBAL || binding == STB_WEAK) return true;
  // Local "$" names are mapping symbols, not labels.
  return binding == STB_LOCAL && !name.starts_with('$');
}

}  // namespace

std::expected<std::vector<std::uint8_t>, ElfError> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ElfError::io_from_errno());
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      auto error = ElfError::io_from_errno();
      ::close(fd);
      return std::unexpected(std::move(error));
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  ::close(fd);
  return bytes;
}

std::expected<ObjectSummary, ElfError> KernelArtifact::inspect() const {
  auto bytes = read_file(object);
  if (!bytes) return std::unexpected(bytes.error());
  return inspect_object(*bytes);
}

std::expected<ObjectSummary, ElfError> inspect_object(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 20 || bytes[0] != 0x7f || bytes[1] != 'E' || bytes[2] != 'L' ||
      bytes[3] != 'F' || bytes[4] != ELFCLASS32 || bytes[5] != ELFDATA2LSB) {
    return std::unexpected(ElfError::link("kernel object is not little-endian ELF32"));
  }
  const auto machine = static_cast<std::uint16_t>(bytes[18] | bytes[19] << 8);
  if (machine != kMarivane) {
    return std::unexpected(ElfError::link(fmt::format("ELF machine 0x{:x} is not Marivane", machine)));
  }

  ElfReader reader(bytes);
  Elf* elf = reader.get();
  if (elf == nullptr) return std::unexpected(libelf_error());
  if (elf_kind(elf) != ELF_K_ELF) return std::unexpected(ElfError::object("not an ELF file"));
  GElf_Ehdr header{};
  std::size_t section_count = 0;
  std::size_t names_index = 0;
  if (gelf_getehdr(elf, &header) == nullptr || elf_getshdrnum(elf, &section_count) != 0 ||
      elf_getshdrstrndx(elf, &names_index) != 0) {
    return std::unexpected(libelf_error());
  }
  // libelf reads a section header table that lies past the end of the file as "no sections",
  // which would let a truncated object pass as an empty one; such a file is refused here.
  if (header.e_shoff != 0) {
    const std::uint64_t listed = std::max<std::uint64_t>(header.e_shnum, 1);
    if (header.e_shentsize != sizeof(Elf32_Shdr) || header.e_shoff > bytes.size() ||
        (bytes.size() - header.e_shoff) / sizeof(Elf32_Shdr) < listed) {
      return std::unexpected(ElfError::object("section header table lies outside the file"));
    }
  }

  ObjectSummary summary;
  summary.architecture = "Marivane";
  for (std::size_t index = 1; index < section_count; ++index) {
    Elf_Scn* section = elf_getscn(elf, index);
    GElf_Shdr shdr{};
    if (section == nullptr || gelf_getshdr(section, &shdr) == nullptr) {
      return std::unexpected(libelf_error());
    }
    if (shdr.sh_type != SHT_NOBITS &&
        (shdr.sh_offset > bytes.size() || bytes.size() - shdr.sh_offset < shdr.sh_size)) {
      return std::unexpected(
          ElfError::object(fmt::format("section {} lies outside the file", index)));
    }
    if (auto name = read_name(elf, names_index, shdr.sh_name)) summary.sections.push_back(*name);

    if (shdr.sh_type == SHT_SYMTAB) {
      Elf_Data* data = elf_getdata(section, nullptr);
      if (data == nullptr) return std::unexpected(libelf_error());
      const std::size_t count = shdr.sh_entsize == 0 ? 0 : shdr.sh_size / shdr.sh_entsize;
      for (std::size_t i = 0; i < count; ++i) {
        GElf_Sym symbol{};
        if (gelf_getsym(data, static_cast<int>(i), &symbol) == nullptr) {
          return std::unexpected(libelf_error());
        }
        const auto name = read_name(elf, shdr.sh_link, symbol.st_name).value_or("");
        if (name.empty() || GELF_ST_TYPE(symbol.st_info) == STT_FILE) continue;
        if (symbol.st_shndx == SHN_UNDEF) {
          summary.undefined_symbols.push_back(name);
        } else if (is_definition(symbol, name)) {
          summary.defined_symbols.push_back(name);
        }
      }
    } else if (shdr.sh_type == SHT_REL || shdr.sh_type == SHT_RELA) {
      Elf_Data* data = elf_getdata(section, nullptr);
      if (data == nullptr) return std::unexpected(libelf_error());
      const std::size_t count = shdr.sh_entsize == 0 ? 0 : shdr.sh_size / shdr.sh_entsize;
      for (std::size_t i = 0; i < count; ++i) {
        GElf_Rela rela{};
        GElf_Rel rel{};
        const bool ok = shdr.sh_type == SHT_RELA
                            ? gelf_getrela(data, static_cast<int>(i), &rela) != nullptr
                            : gelf_getrel(data, static_cast<int>(i), &rel) != nullptr;
        if (!ok) return std::unexpected(libelf_error());
        const auto info = shdr.sh_type == SHT_RELA ? rela.r_info : rel.r_info;
        summary.relocation_types.push_back(static_cast<std::uint32_t>(GELF_R_TYPE(info)));
      }
    }
  }

  std::sort(summary.defined_symbols.begin(), summary.defined_symbols.end());
  std::sort(summary.undefined_symbols.begin(), summary.undefined_symbols.end());
  std::sort(summary.relocation_types.begin(), summary.relocation_types.end());
  summary.relocation_types.erase(
      std::unique(summary.relocation_types.begin(), summary.relocation_types.end()),
      summary.relocation_types.end());
  return summary;
}

}  // namespace qel_elf
