// The link pipeline: parse, reach, place, copy, resolve, relocate, describe the segments. Each
// stage is its own call below, in the order the stages depend on each other.
#include "qel_elf/link.hpp"

#include <elf.h>
#include <fmt/format.h>

#include <string>
#include <utility>

#include "elf_object.hpp"
#include "link_error.hpp"
#include "link_layout.hpp"
#include "link_symbols.hpp"
#include "qel_elf/relocation.hpp"
#include "qel_support/checked.hpp"
#include "qel_support/log.hpp"

namespace qel_elf {
namespace {

// {"name": 123, "other": 456}
std::string describe_symbols(const std::map<std::string, std::uint32_t>& symbols) {
  std::string text = "{";
  for (const auto& [name, address] : symbols) {
    // The text is longer than one character once anything follows the opening brace, so every
    // entry but the first is preceded by a separator. The map iterates in key order, so names come
    // out sorted.
    if (text.size() > 1) text += ", ";
    text += fmt::format("\"{}\": {}", name, address);
  }
  return text + "}";
}

// Parses in input order and stops at the first failure. An object's position in the result equals
// its input position, which later stages use as object_index.
std::expected<std::vector<ElfObject>, ElfError> parse_objects(
    std::span<const std::vector<std::uint8_t>> objects) {
  std::vector<ElfObject> parsed;
  parsed.reserve(objects.size());
  for (const auto& bytes : objects) {
    auto object = ElfObject::parse(bytes);
    if (!object) return std::unexpected(object.error());
    parsed.push_back(std::move(*object));
  }
  return parsed;
}

// The address a relocation record refers to, before its addend.
std::expected<std::int64_t, ElfError> relocation_target(
    const ElfObject& object, std::size_t object_index, const ElfRelocation& relocation,
    std::span<const PlacedSection> placements,
    const std::map<std::string, std::uint32_t>& symbols) {
  // Symbol index 0 is the null symbol, meaning the record names no symbol; such absolute targets
  // are refused rather than resolved.
  if (relocation.symbol == 0) return link_error("unsupported relocation target Absolute");
  const auto found_symbol = object.symbol(relocation.symbol);
  if (!found_symbol) return std::unexpected(found_symbol.error());
  const ElfSymbol& symbol = **found_symbol;
  // An undefined symbol resolves by name through the final linked table, so its address may come
  // from another object or from options.externals.
  if (is_undefined(symbol)) {
    const auto name = required_name(symbol);
    if (!name) return std::unexpected(name.error());
    const auto found = symbols.find(*name);
    if (found == symbols.end()) return link_error(fmt::format("undefined symbol {}", *name));
    return found->second;
  }
  if (is_absolute(symbol)) return static_cast<std::int64_t>(symbol.value);
  // A section-relative symbol resolves to its section's placed address plus st_value: a section
  // placed at 0x1000 with st_value 0x24 gives 0x1024. A section that was never placed fails here
  // as "symbol refers to discarded section".
  if (const auto section = symbol_section(symbol)) {
    const auto placed = placement(placements, object_index, *section);
    if (!placed) return std::unexpected(placed.error());
    return std::int64_t{(*placed)->address} + static_cast<std::int64_t>(symbol.value);
  }
  // A defined, non-absolute symbol for which symbol_section yields nothing cannot be given an
  // address.
  return link_error("relocation symbol has no section");
}

// Patches every relocation record of every placed section. A field is confined to the bytes of
// its own section: one that would reach into the next section is an error, not a silent write.
std::expected<void, ElfError> apply_relocations(std::span<const ElfObject> objects,
                                                const Layout& layout,
                                                const std::map<std::string, std::uint32_t>& symbols,
                                                std::vector<std::uint8_t>& image) {
  for (std::size_t object_index = 0; object_index < objects.size(); ++object_index) {
    const ElfObject& object = objects[object_index];
    for (const ElfSection& section : object.sections()) {
      const auto placed = placement(layout.placements, object_index, section.index);
      // Relocations of sections that were not placed are skipped without being read or checked.
      if (!placed) continue;
      const auto relocations = object.relocations(section.index);
      if (!relocations) return std::unexpected(relocations.error());
      // The slice covers only this section's bytes in the image, so relocation.offset is taken
      // relative to the section start, and apply_relocation works within the section's own size.
      const std::span<std::uint8_t> field_bytes =
          std::span(image).subspan((*placed)->offset, (*placed)->size);
      for (const ElfRelocation& relocation : *relocations) {
        const auto target =
            relocation_target(object, object_index, relocation, layout.placements, symbols);
        if (!target) return std::unexpected(target.error());
        // The sum is computed in signed 64-bit arithmetic. A negative result is refused because
        // the value is passed on as unsigned.
        const auto value = qel_support::checked_add(*target, relocation.addend);
        if (!value) return link_error("relocation value overflow");
        if (*value < 0) return link_error("negative relocation value");
        const auto applied = apply_relocation(field_bytes, relocation.offset, relocation.type,
                                              static_cast<std::uint64_t>(*value), layout.base);
        if (!applied) return applied;
      }
    }
  }
  return {};
}

}  // namespace

std::expected<LinkedImage, ElfError> link(std::span<const std::vector<std::uint8_t>> objects,
                                          const LinkOptions& options) {
  // Stage order matters: placement needs reachability, image bytes and symbol addresses need
  // placement, and relocation needs both the image and the complete symbol table.
  QEL_INFO("qel_elf", "linking tile image", {"objects", objects.size()},
           {"base", fmt::format("0x{:x}", options.image_base)}, {"entry", options.entry_symbol});

  const auto parsed = parse_objects(objects);
  if (!parsed) return std::unexpected(parsed.error());

  // The entry symbol and the retained symbols are the roots; only sections reachable from them are
  // placed.
  std::vector<std::string> roots{options.entry_symbol};
  roots.insert(roots.end(), options.retained_symbols.begin(), options.retained_symbols.end());
  const auto reachable = reachable_sections(*parsed, roots);
  if (!reachable) return std::unexpected(reachable.error());
  QEL_DEBUG("qel_elf", "retained reachable sections", {"sections", reachable->size()});

  const auto layout = place_sections(*parsed, *reachable, options);
  if (!layout) return std::unexpected(layout.error());
  // From here on, every kept section has its final address and image offset.

  auto image = build_image(*parsed, *layout);
  if (!image) return std::unexpected(image.error());

  // Addresses come from the placements, so only symbols in placed sections get one.
  auto symbols = build_symbol_table(*parsed, layout->placements);
  if (!symbols) return std::unexpected(symbols.error());
  // operator[] lets an external overwrite an object's symbol of the same name.
  for (const auto& [name, address] : options.externals) (*symbols)[name] = address;
  QEL_DEBUG("qel_elf", "resolved linked symbols", {"symbols", describe_symbols(*symbols)});
  // The symbol table is final: relocations against undefined symbols see the externals too.

  const auto relocated = apply_relocations(*parsed, *layout, *symbols, *image);
  if (!relocated) return std::unexpected(relocated.error());

  // The entry is looked up in the final table, so it may be an object symbol or an external.
  const auto entry = symbols->find(options.entry_symbol);
  if (entry == symbols->end()) {
    return link_error(fmt::format("missing entry symbol {}", options.entry_symbol));
  }

  LinkedImage linked{
      .base = layout->base,
      .entry = entry->second,
      .bytes = std::move(*image),
      .segments = build_segments(layout->placements),
      .symbols = std::move(*symbols),
  };
  QEL_INFO("qel_elf", "tile image linked", {"bytes", linked.bytes.size()},
           {"symbols", linked.symbols.size()}, {"entry", fmt::format("0x{:x}", linked.entry)});
  return linked;
}

}  // namespace qel_elf
