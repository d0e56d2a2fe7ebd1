// Kernel object inspection: the byte-level header checks come first so that a wrong file is
// named precisely, then the linker's ELF object reader walks the sections, symbols and
// relocations.
#include "qel_elf/inspect.hpp"

#include <elf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "elf_object.hpp"
#include "link_symbols.hpp"
#include "qel_support/bytes.hpp"

namespace qel_elf {
namespace {

constexpr std::uint16_t kMarivane = 248;

// The linker's definition rule, except that a label without a type counts only with local,
// global or weak binding: other bindings are not definitions for inspection.
bool is_definition(const ElfSymbol& symbol) {
  if (!is_defined(symbol)) return false;
  if (symbol.type != STT_NOTYPE) return true;
  return symbol.binding == STB_LOCAL || symbol.binding == STB_GLOBAL || symbol.binding == STB_WEAK;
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
  const auto machine = qel_support::load_le<std::uint16_t>(bytes, 18);
  if (machine != kMarivane) {
    return std::unexpected(
        ElfError::link(fmt::format("ELF machine 0x{:x} is not Marivane", machine)));
  }

  const auto object = ElfObject::parse(bytes);
  if (!object) return std::unexpected(object.error());
  // libelf reads a section header table that lies past the end of the file as "no sections",
  // which would let a truncated object pass as an empty one; such a file is refused here.
  const SectionHeaderTable& table = object->section_header_table();
  if (table.offset != 0) {
    const std::uint64_t listed = std::max<std::uint64_t>(table.count, 1);
    if (table.entry_size != sizeof(Elf32_Shdr) || table.offset > bytes.size() ||
        (bytes.size() - table.offset) / sizeof(Elf32_Shdr) < listed) {
      return std::unexpected(ElfError::object("section header table lies outside the file"));
    }
  }

  ObjectSummary summary;
  summary.architecture = "Marivane";
  for (const ElfSection& section : object->sections()) {
    if (section.index == 0) continue;
    if (auto inside = object->contents_in_file(section.index); !inside) {
      return std::unexpected(inside.error());
    }
    if (section.name) summary.sections.push_back(*section.name);
  }

  for (const ElfSymbol& symbol : object->symbols()) {
    const std::string name = symbol.name.value_or("");
    if (name.empty() || symbol.type == STT_FILE) continue;
    if (is_undefined(symbol)) {
      summary.undefined_symbols.push_back(name);
    } else if (is_definition(symbol)) {
      summary.defined_symbols.push_back(name);
    }
  }

  for (const ElfSection& section : object->sections()) {
    const auto relocations = object->relocations(section.index);
    if (!relocations) return std::unexpected(relocations.error());
    for (const ElfRelocation& relocation : *relocations) {
      summary.relocation_types.push_back(relocation.type);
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
