// Symbol classification, reachability and the linked symbol table.
#include "link_symbols.hpp"

#include <elf.h>
#include <fmt/format.h>

#include <unordered_map>
#include <utility>
#include <vector>

#include "link_error.hpp"

namespace qel_elf {
namespace {

// st_shndx as written in the symbol table, before the extended-index escape is resolved.
std::uint32_t raw_section_index(const ElfSymbol& symbol) {
  // Gives the value as it was stored. With extended_index set, section_index already holds the
  // real index from the extended table, so the stored field was the escape SHN_XINDEX.
  return symbol.extended_index ? SHN_XINDEX : symbol.section_index;
}

// The range is half-open, so it covers SHN_ABS and SHN_COMMON but not SHN_XINDEX. A symbol whose
// index lives in the extended table is therefore still treated as having a section.
bool is_reserved_index(std::uint32_t index) { return index >= SHN_LORESERVE && index < SHN_XINDEX; }

}  // namespace

// A definition needs a real section index and a data, function or untyped type. Section and file
// symbols reach the default branch. Example: an SHN_ABS symbol is not defined here, while an
// SHN_XINDEX global label is.
bool is_defined(const ElfSymbol& symbol) {
  const std::uint32_t index = raw_section_index(symbol);
  if (index == SHN_UNDEF || is_reserved_index(index)) return false;
  switch (symbol.type) {
    case STT_OBJECT:
    case STT_FUNC:
      return true;
    case STT_NOTYPE:
      // Local "$" names are mapping symbols; a local whose name cannot be read still counts.
      return symbol.binding != STB_LOCAL || !symbol.name || !symbol.name->starts_with("$");
    default:
      return false;
  }
}

bool is_absolute(const ElfSymbol& symbol) {
  return raw_section_index(symbol) == SHN_ABS && symbol.type != STT_FILE;
}

bool is_undefined(const ElfSymbol& symbol) { return raw_section_index(symbol) == SHN_UNDEF; }

// An extended index is taken as it is, even when it lies at or above SHN_LORESERVE. Only an
// extended index of 0 gives no section.
std::optional<std::size_t> symbol_section(const ElfSymbol& symbol) {
  if (symbol.extended_index) {
    if (symbol.section_index == 0) return std::nullopt;
    return symbol.section_index;
  }
  if (symbol.section_index == SHN_UNDEF || symbol.section_index >= SHN_LORESERVE) {
    return std::nullopt;
  }
  return symbol.section_index;
}

// Works in two passes: first it maps every non-local defined name to its (object, section), then
// it walks relocations from the root sections. A section's own relocations can pull in further
// sections, either through a symbol in the same object or through a name resolved by the map.
std::expected<std::set<SectionKey>, ElfError> reachable_sections(
    std::span<const ElfObject> objects, std::span<const std::string> root_symbols) {
  // Every non-local definition counts, reachable or not, so a clash is found whatever the roots.
  std::unordered_map<std::string, SectionKey> definitions;
  for (std::size_t object_index = 0; object_index < objects.size(); ++object_index) {
    for (const ElfSymbol& symbol : objects[object_index].symbols()) {
      if (!is_defined(symbol) || symbol.binding == STB_LOCAL || !symbol.name) continue;
      const auto section = symbol_section(symbol);
      if (!section) continue;
      // try_emplace keeps the first definition. A second definition with the same name fails the
      // whole call, weak bindings included.
      if (!definitions.try_emplace(*symbol.name, object_index, *section).second) {
        return link_error(fmt::format("duplicate symbol {}", *symbol.name));
      }
    }
  }

  // Used as a stack, so the walk is depth first. Order does not matter because the result is a
  // set.
  std::vector<SectionKey> pending;
  for (const std::string& root : root_symbols) {
    const auto found = definitions.find(root);
    if (found == definitions.end())
      return link_error(fmt::format("missing retained symbol {}", root));
    pending.push_back(found->second);
  }

  std::set<SectionKey> kept;
  while (!pending.empty()) {
    const SectionKey key = pending.back();
    pending.pop_back();
    // A section that is already kept is skipped. This stops cycles and repeated references from
    // walking the same section again.
    if (!kept.insert(key).second) continue;
    const ElfObject& object = objects[key.first];
    const auto relocations = object.relocations(key.second);
    if (!relocations) return std::unexpected(relocations.error());
    for (const ElfRelocation& relocation : *relocations) {
      // Index 0 is the null symbol, so a relocation that refers to it adds no dependency.
      if (relocation.symbol == 0) continue;
      const auto symbol = object.symbol(relocation.symbol);
      if (!symbol) return std::unexpected(symbol.error());
      // A symbol with a section, including locals and section symbols, keeps a section of the same
      // object.
      if (const auto section = symbol_section(**symbol)) {
        pending.emplace_back(key.first, *section);
        continue;
      }
      const auto name = required_name(**symbol);
      if (!name) return std::unexpected(name.error());
      // A name that has no definition, such as an undefined or absolute symbol, adds nothing and
      // is not an error here.
      if (const auto found = definitions.find(*name); found != definitions.end()) {
        pending.push_back(found->second);
      }
    }
  }
  return kept;
}

// Unlike reachable_sections, this keeps locals too, and it rejects any name seen twice, so the
// same local label in two objects is an error.
std::expected<std::map<std::string, std::uint32_t>, ElfError> build_symbol_table(
    std::span<const ElfObject> objects, std::span<const PlacedSection> placements) {
  std::map<std::string, std::uint32_t> table;
  for (std::size_t object_index = 0; object_index < objects.size(); ++object_index) {
    for (const ElfSymbol& symbol : objects[object_index].symbols()) {
      const bool absolute = is_absolute(symbol);
      if (!absolute && !is_defined(symbol)) continue;
      // Unnamed symbols, such as section symbols, are dropped.
      const std::string name = symbol.name.value_or("");
      if (name.empty()) continue;

      std::uint64_t address = 0;
      if (absolute) {
        // Local absolute symbols are skipped. Non-local ones keep their raw value, which must fit
        // in 32 bits.
        if (symbol.binding == STB_LOCAL) continue;
        if (symbol.value > 0xFFFFFFFFu) return link_error("absolute symbol value overflow");
        address = symbol.value;
      } else {
        const auto section = symbol_section(symbol);
        if (!section) continue;
        // Labels of discarded or empty sections have no address; that is not an error here.
        const auto placed = placement(placements, object_index, *section);
        if (!placed) continue;
        // Only the low 32 bits of the value are used as an offset. Example: a section placed at
        // 0x1000 and a value of 4 give 0x1004.
        address = std::uint64_t{(*placed)->address} + (symbol.value & 0xFFFFFFFFu);
        if (address > 0xFFFFFFFFu) return link_error("symbol address overflow");
      }
      if (!table.emplace(name, static_cast<std::uint32_t>(address)).second) {
        return link_error(fmt::format("duplicate symbol {}", name));
      }
    }
  }
  return table;
}

}  // namespace qel_elf
