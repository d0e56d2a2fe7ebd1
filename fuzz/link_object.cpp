// Fuzzes the tile image linker on one fuzzed object. The object's first defined symbol is the
// entry, every defined symbol is retained and every undefined one is an external, so that as
// much of the object as possible is placed and relocated. A linked image must keep its segments
// inside its bytes and inside tile memory, and every relocation record of the object, applied to
// its own section, may change only the bytes of its field.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "check.hpp"
#include "elf_object.hpp"
#include "qel_elf/inspect.hpp"
#include "qel_elf/link.hpp"
#include "qel_elf/relocation.hpp"
#include "qel_support/tile_memory_map.hpp"
#include "trace_events.hpp"

namespace {

namespace tm = qel_support::tile_memory;

// The most bytes a relocation of this type may touch at its offset.
std::uint64_t field_bytes(std::uint32_t type) {
  switch (type) {
    case 1:
      return 1;
    case 5:
      return 8;
    default:
      return 4;
  }
}

void check_image(const qel_elf::LinkedImage& image, const qel_elf::LinkOptions& options) {
  QEL_FUZZ_CHECK(image.base == tm::kBase);
  QEL_FUZZ_CHECK(image.symbols.at(options.entry_symbol) == image.entry);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const qel_elf::LinkedSegment& segment : image.segments) {
    QEL_FUZZ_CHECK(segment.offset <= image.bytes.size() &&
                   image.bytes.size() - segment.offset >= segment.size);
    QEL_FUZZ_CHECK(segment.address >= tm::kBase && segment.size <= tm::kEnd - segment.address);
    if (segment.size != 0) ranges.emplace_back(segment.address, segment.address + segment.size);
  }
  std::ranges::sort(ranges);
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    QEL_FUZZ_CHECK(ranges[i - 1].second <= ranges[i].first);
  }
}

// Each relocation of the object, applied alone to a copy of its section's contents.
void check_relocations(std::span<const std::uint8_t> bytes) {
  const auto object = qel_elf::ElfObject::parse(bytes);
  if (!object) return;
  for (const qel_elf::ElfSection& section : object->sections()) {
    const auto relocations = object->relocations(section.index);
    if (!relocations || relocations->empty()) continue;
    const auto contents = object->contents(section.index);
    if (!contents) continue;
    for (const qel_elf::ElfRelocation& relocation : *relocations) {
      std::vector<std::uint8_t> patched = *contents;
      const auto value = tm::kBase + static_cast<std::uint64_t>(relocation.addend);
      const auto applied =
          qel_elf::apply_relocation(patched, relocation.offset, relocation.type, value, tm::kBase);
      for (std::size_t i = 0; i < patched.size(); ++i) {
        if (patched[i] == (*contents)[i]) continue;
        QEL_FUZZ_CHECK(applied.has_value());
        QEL_FUZZ_CHECK(i >= relocation.offset &&
                       i - relocation.offset < field_bytes(relocation.type));
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qel_fuzz::trace_every_event();
  const std::vector<std::vector<std::uint8_t>> objects{{data, data + size}};

  qel_elf::LinkOptions options;
  options.regions = {{tm::kBase, tm::kEnd}};
  options.entry_symbol = "entry";
  if (const auto summary = qel_elf::inspect_object(objects[0])) {
    if (!summary->defined_symbols.empty()) options.entry_symbol = summary->defined_symbols[0];
    options.retained_symbols = summary->defined_symbols;
    for (const std::string& name : summary->undefined_symbols) options.externals[name] = tm::kBase;
  }
  if (const auto image = qel_elf::link(objects, options)) {
    check_image(*image, options);
  } else {
    QEL_FUZZ_CHECK(!image.error().message().empty());
  }
  check_relocations(objects[0]);
  return 0;
}
