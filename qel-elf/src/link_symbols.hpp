// Symbols as the linker sees them: which are definitions, which sections the roots reach
// through relocations, and the table of linked symbol addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "elf_object.hpp"
#include "link_layout.hpp"
#include "qel_elf/error.hpp"

namespace qel_elf {

// A data object, function or label in a section; never a section, file or local "$" symbol.
[[nodiscard]] bool is_defined(const ElfSymbol& symbol);
// SHN_ABS, and not a file symbol.
[[nodiscard]] bool is_absolute(const ElfSymbol& symbol);
[[nodiscard]] bool is_undefined(const ElfSymbol& symbol);
// The section a symbol lives in; none for absolute, common, undefined and reserved indices.
[[nodiscard]] std::optional<std::size_t> symbol_section(const ElfSymbol& symbol);

// The (object, section) pairs that `root_symbols` reach through relocations. Every root must
// be a non-local symbol defined in a section; such names must be unique across all objects.
[[nodiscard]] std::expected<std::set<SectionKey>, ElfError> reachable_sections(
    std::span<const ElfObject> objects, std::span<const std::string> root_symbols);

// Every named defined symbol of a placed section, locals included, and every non-local
// absolute symbol. A name may appear only once, across all objects.
[[nodiscard]] std::expected<std::map<std::string, std::uint32_t>, ElfError> build_symbol_table(
    std::span<const ElfObject> objects, std::span<const PlacedSection> placements);

}  // namespace qel_elf
