/*
 * Tests for link, which takes ELF32 object files and LinkOptions (image base, executable regions,
 * entry symbol, retained symbols and external addresses). It returns a LinkedImage with a base, an
 * entry, the image bytes, the segments that hold section contents, and a symbol table. Objects are
 * built record by record through the Object helper, written with the standin ELF writer, and
 * linked through link_objects; link_failure reduces an outcome to one comparable string. The tests
 * cover placement into regions, reachability from roots, symbol resolution, relocation patching,
 * reader errors and log events. The last fixture links the assembled device kernel sources.
 */
#include "qel_elf/link.hpp"

#include <elf.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qel_exchange/words.hpp"
#include "qel_standin/assembler.hpp"
#include "qel_standin/elf_writer.hpp"
#include "qel_support/bytes.hpp"
#include "qel_support_testing/captured_log.hpp"

namespace qel_elf {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Segments = std::vector<LinkedSegment>;
using Symbols = std::map<std::string, std::uint32_t>;
namespace sa = qel_standin;

// Flags of an ordinary code section and of a writable data section.
constexpr std::uint32_t kCode = SHF_ALLOC | SHF_EXECINSTR;
constexpr std::uint32_t kData = SHF_ALLOC | SHF_WRITE;

// One fixture object, built record by record; every adder returns the number that symbols and
// relocations use to refer to what it added.
class Object {
 public:
  // Header index of the new section.
  std::uint16_t section(std::string name, Bytes bytes, std::uint32_t alignment = 4,
                        std::uint32_t flags = kCode, std::uint32_t type = SHT_PROGBITS) {
    // The returned size is the header index because the written file puts the null section at
    // index 0.
    object_.sections.push_back({.name = std::move(name),
                                .type = type,
                                .flags = flags,
                                .alignment = alignment,
                                .bytes = std::move(bytes)});
    return static_cast<std::uint16_t>(object_.sections.size());
  }
  std::uint16_t bss(std::string name, std::uint32_t size, std::uint32_t alignment = 4) {
    object_.sections.push_back({.name = std::move(name),
                                .type = SHT_NOBITS,
                                .flags = kData,
                                .alignment = alignment,
                                .nobits_size = size});
    return static_cast<std::uint16_t>(object_.sections.size());
  }
  void set_flags(std::uint16_t section, std::uint32_t flags) {
    // Converts a header index back to the position in the sections vector.
    object_.sections.at(section - 1U).flags = flags;
  }
  // A writable data section flagged for compression; the writer is expected to compress its bytes.
  std::uint16_t compressed(std::string name, Bytes bytes, std::uint32_t alignment) {
    const auto index = section(std::move(name), std::move(bytes), alignment, kData);
    object_.sections.back().compress = true;
    return index;
  }
  // 1-based position of the new symbol.
  std::uint32_t symbol(std::string name, std::uint16_t section, std::uint32_t value = 0,
                       std::uint8_t binding = STB_GLOBAL, std::uint8_t type = STT_FUNC) {
    object_.symbols.push_back({.name = std::move(name),
                               .binding = binding,
                               .type = type,
                               .section = section,
                               .value = value});
    // Symbol 0 is the null entry, so the count is the new symbol's index; a relocation given 0 has
    // no symbol.
    return static_cast<std::uint32_t>(object_.symbols.size());
  }
  std::uint32_t undefined(std::string name) {
    return symbol(std::move(name), SHN_UNDEF, 0, STB_GLOBAL, STT_NOTYPE);
  }
  // A section symbol lets a relocation name the section itself, and a relocation from a kept
  // section keeps the target section too.
  std::uint32_t section_symbol(std::uint16_t section) {
    return symbol("", section, 0, STB_LOCAL, STT_SECTION);
  }
  void relocate(std::uint16_t section, std::uint32_t offset, std::uint32_t symbol,
                std::uint32_t type, std::int32_t addend = 0) {
    // The addend is stored with every record; whether it reaches the file depends on use_rel.
    object_.relocations.push_back({section, offset, symbol, type, addend});
  }
  // Switches the whole object to REL records, which carry no addend.
  void use_rel() { object_.rela = false; }

  // A writer failure is recorded as a test failure, and empty bytes are returned so the link then
  // fails.
  Bytes bytes() const {
    auto written = sa::write_elf32(object_);
    EXPECT_TRUE(written.has_value()) << written.error().message();
    return written.value_or(Bytes{});
  }

 private:
  sa::ElfObject object_;
};

// With no regions, placement uses a default region that starts at image_base, as the placement
// tests show.
LinkOptions options(std::string entry, std::vector<std::pair<std::uint32_t, std::uint32_t>> regions,
                    std::uint32_t image_base = 0x4c010) {
  LinkOptions result;
  result.image_base = image_base;
  result.regions = std::move(regions);
  result.entry_symbol = std::move(entry);
  return result;
}

// Each object is serialized separately, so the objects reach link in the order given.
std::expected<LinkedImage, ElfError> link_objects(const std::vector<Object>& objects,
                                                  const LinkOptions& link_options) {
  std::vector<Bytes> files;
  for (const Object& object : objects) files.push_back(object.bytes());
  return link(files, link_options);
}

// Success turns into the literal string "linked", so success and each failure can be compared the
// same way.
std::string link_failure(const std::vector<Object>& objects, const LinkOptions& link_options) {
  const auto linked = link_objects(objects, link_options);
  if (linked) return "linked";
  return linked.error().message();
}

Bytes filled(std::size_t size, std::uint8_t byte) { return Bytes(size, byte); }

// The default region starts at the image base; whatever the first alignment skips is part of
// the image but of no segment.
TEST(LinkPlacement, DefaultRegionStartsAtTheImageBase) {
  struct Case {
    std::uint32_t alignment;
    std::uint32_t address;
    std::uint64_t offset;
  };
  // With alignment 8, 0x4c010 is already aligned and the section sits at offset 0. With alignment
  // 32, the next multiple is 0x4c020, which leaves 16 zero bytes at the front of the image that
  // belong to no segment.
  for (const Case c : {Case{8, 0x4c010, 0}, Case{32, 0x4c020, 16}}) {
    SCOPED_TRACE(c.alignment);
    Object object;
    object.symbol("start", object.section(".text", filled(8, 0xAA), c.alignment));
    const auto image = link_objects({object}, options("start", {}));
    ASSERT_TRUE(image.has_value()) << image.error().message();
    EXPECT_EQ(image->base, 0x4c010u);
    EXPECT_EQ(image->entry, c.address);
    EXPECT_EQ(image->segments, (Segments{{c.address, c.offset, 8}}));
    Bytes expected(c.offset, 0);
    expected.insert(expected.end(), 8, 0xAA);
    EXPECT_EQ(image->bytes, expected);
  }
}

TEST(LinkPlacement, RegionsAreSortedAndTheLowestIsTheBase) {
  Object object;
  const auto text = object.section(".text", filled(4, 1));
  // Base-relative: (0x50008 - base) / 4, which reads 2 only when the base is 0x50000.
  object.relocate(text, 0, object.symbol("start", text), 6, 8);
  // The regions are given out of order and image_base is 0x70000, yet the base becomes the lowest
  // region start. The expected bytes show that only the low 16 bits receive the value 2, while the
  // upper two bytes keep the section's fill of 1.
  const auto image =
      link_objects({object}, options("start", {{0x60000, 0x80000}, {0x50000, 0x58000}}, 0x70000));
  ASSERT_TRUE(image.has_value()) << image.error().message();
  EXPECT_EQ(image->base, 0x50000u);
  EXPECT_EQ(image->entry, 0x50000u);
  EXPECT_EQ(image->bytes, (Bytes{2, 0, 1, 1}));

  // An empty region (start equal to end) and a reversed one are both rejected, even when listed
  // after a valid region.
  for (const auto& bad : {std::pair<std::uint32_t, std::uint32_t>{0x50000, 0x50000},
                          std::pair<std::uint32_t, std::uint32_t>{0x60000, 0x50000}}) {
    EXPECT_EQ(link_failure({object}, options("start", {{0x70000, 0x80000}, bad})),
              "link error: invalid executable region");
  }
}

// 6 bytes at an 8-aligned address, then 4 bytes aligned to 8: a gap of 2 zero bytes.
TEST(LinkPlacement, AlignmentGapsAreZeroAndSplitSegments) {
  Object object;
  const auto first = object.section(".text", filled(6, 0x11), 8);
  const auto second = object.section(".text.b", filled(4, 0x22), 8);
  object.symbol("start", first);
  // The expected bytes show that this relocation type leaves the field's 0x11 bytes untouched; it
  // only keeps the target section.
  object.relocate(first, 0, object.section_symbol(second), 0);  // keeps the second section
  const auto image = link_objects({object}, options("start", {{0x50000, 0x51000}}));
  ASSERT_TRUE(image.has_value()) << image.error().message();
  EXPECT_EQ(image->bytes,
            (Bytes{0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0, 0, 0x22, 0x22, 0x22, 0x22}));
  EXPECT_EQ(image->segments, (Segments{{0x50000, 0, 6}, {0x50008, 8, 4}}));
}

// Placement is first fit and never returns to an earlier region.
TEST(LinkPlacement, SeveralRegions) {
  Object object;
  // Region 0 is 0x20 bytes. a takes 0x18 and leaves 8, so b (0x10) goes to region 1 at 0x60000. c
  // then goes to 0x60010 even though it would fit in region 0's remainder. d runs from 0x60014 to
  // 0x60034, exactly the region's end.
  const auto a = object.section(".text.a", filled(0x18, 0xA1));
  const auto b = object.section(".text.b", filled(0x10, 0xB2));  // too big for what is left
  const auto c = object.section(".text.c", filled(0x4, 0xC3));   // would fit in region 0
  const auto d = object.section(".text.d", filled(0x20, 0xD4));  // fills region 1 to its end
  object.symbol("start", a);
  for (const auto kept : {b, c, d}) object.relocate(a, 0, object.section_symbol(kept), 0);
  const auto image =
      link_objects({object}, options("start", {{0x50000, 0x50020}, {0x60000, 0x60034}}));
  ASSERT_TRUE(image.has_value()) << image.error().message();
  // The image bytes are not indexed by address across regions: region 1's contents follow a's
  // bytes at offset 0x18 directly.
  EXPECT_EQ(image->segments, (Segments{{0x50000, 0, 0x18}, {0x60000, 0x18, 0x34}}));
  Bytes expected = filled(0x18, 0xA1);
  for (const auto& [size, byte] : {std::pair{0x10, 0xB2}, {0x4, 0xC3}, {0x20, 0xD4}}) {
    expected.insert(expected.end(), static_cast<std::size_t>(size),
                    static_cast<std::uint8_t>(byte));
  }
  EXPECT_EQ(image->bytes, expected);

  // With region 1 one byte shorter, d's last byte would pass the end, so the region end is
  // exclusive.
  EXPECT_EQ(link_failure({object}, options("start", {{0x50000, 0x50020}, {0x60000, 0x60033}})),
            "link error: retained section .text.d cannot fit executable regions");
}

TEST(LinkPlacement, SectionLargerThanEveryRegion) {
  Object object;
  object.symbol("start", object.section(".text.big", filled(0x101, 0)));
  EXPECT_EQ(link_failure({object}, options("start", {{0x50000, 0x50100}, {0x60000, 0x60100}})),
            "link error: retained section .text.big cannot fit executable regions");
  // A single region of 0x101 bytes holds the section exactly.
  EXPECT_EQ(link_failure({object}, options("start", {{0x50000, 0x50101}})), "linked");
}

TEST(LinkPlacement, BadAlignmentEndsTheLink) {
  Object object;
  object.symbol("start", object.section(".text", filled(4, 0), 12));
  EXPECT_EQ(link_failure({object}, options("start", {})),
            "link error: non-power-of-two section alignment");
  Object high;
  high.symbol("start", high.section(".text", filled(4, 0), 16));
  // Aligning 0xFFFFFFF1 up to 16 gives 0x100000000, which does not fit in 32 bits.
  EXPECT_EQ(link_failure({high}, options("start", {{0xFFFFFFF1, 0xFFFFFFFF}})),
            "link error: aligned address overflow");
}

TEST(LinkPlacement, NobitsSectionsAreZeroBytesOfTheImage) {
  Object object;
  const auto text = object.section(".text", filled(4, 0x5A));
  const auto bss = object.bss(".bss", 12, 4);
  object.symbol("start", text);
  object.symbol("stack_top", bss, 12, STB_GLOBAL, STT_OBJECT);
  // Worked trace: text occupies 0x50000 to 0x50004 and the 12-byte bss follows at 0x50004. The
  // section symbol plus addend 12 is 0x50010, written as 10 00 05 00. The bss adds 12 zero bytes
  // to the image and extends the same segment.
  object.relocate(text, 0, object.section_symbol(bss), 4, 12);
  const auto image = link_objects({object}, options("start", {{0x50000, 0x51000}}));
  ASSERT_TRUE(image.has_value()) << image.error().message();
  EXPECT_EQ(image->bytes, (Bytes{0x10, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(image->segments, (Segments{{0x50000, 0, 16}}));
  EXPECT_EQ(image->symbols.at("stack_top"), 0x50010u);
}

// Reachable is not enough: only code, data, read-only data and bss take tile memory.
TEST(LinkPlacement, OnlyCodeDataAndBssArePlaced) {
  // The table shows that any NOBITS section is placed even without SHF_ALLOC, unless it is
  // thread-local. Thread-local code is placed but thread-local data is not, and notes and init
  // arrays never are.
  struct Kind {
    const char* name;
    std::uint32_t type;
    std::uint32_t flags;
    bool placed;
  };
  const Kind kinds[] = {
      {"code", SHT_PROGBITS, kCode, true},
      {"thread_local_code", SHT_PROGBITS, kCode | SHF_TLS, true},
      {"rodata", SHT_PROGBITS, SHF_ALLOC, true},
      {"thread_local_data", SHT_PROGBITS, kData | SHF_TLS, false},
      {"unallocated", SHT_PROGBITS, 0, false},
      {"bss", SHT_NOBITS, kData, true},
      {"unallocated_bss", SHT_NOBITS, 0, true},
      {"thread_local_bss", SHT_NOBITS, kData | SHF_TLS, false},
      {"note", SHT_NOTE, SHF_ALLOC, false},
      {"init_array", SHT_INIT_ARRAY, kData, false},
  };
  Object object;
  object.symbol("start", object.section(".text.start", filled(4, 0)));
  LinkOptions link_options = options("start", {{0x50000, 0x51000}});
  Symbols expected{{"start", 0x50000}};
  // Every placed section is 4 bytes with 4-byte alignment, so each placed kind takes the next
  // 4-byte slot after start.
  std::uint32_t address = 0x50004;
  for (const Kind& kind : kinds) {
    const auto index = kind.type == SHT_NOBITS
                           ? object.bss(kind.name, 4)
                           : object.section(kind.name, filled(4, 0x11), 4, kind.flags, kind.type);
    if (kind.type == SHT_NOBITS) {
      // `bss` makes an allocated, writable section; this one gets the kind's own flags.
      object.set_flags(index, kind.flags);
    }
    object.symbol(kind.name, index, 0, STB_GLOBAL, STT_OBJECT);
    // Each kind is made a root, so reachability never hides the placement rule; symbols in
    // unplaced sections are then missing from the table.
    link_options.retained_symbols.emplace_back(kind.name);
    if (kind.placed) {
      expected[kind.name] = address;
      address += 4;
    }
  }
  const auto image = link_objects({object}, link_options);
  ASSERT_TRUE(image.has_value()) << image.error().message();
  EXPECT_EQ(image->symbols, expected);
  // Unplaced sections add no bytes, so the image length is exactly the placed bytes.
  EXPECT_EQ(image->bytes.size(), address - 0x50000);
}

// SHT_NOBITS has no contents to inflate: a compression flag on one is ignored and the section
// takes its own size and alignment, as every other bss does.
TEST(LinkPlacement, CompressionFlagOnNobitsIsIgnored) {
  // Built directly as an ElfObject because the Object helper cannot put SHF_COMPRESSED on a NOBITS
  // section.
  sa::ElfObject object;
  object.sections = {
      {.name = ".text", .flags = kCode, .alignment = 4, .bytes = filled(4, 0x5A)},
      {.name = ".bss",
       .type = SHT_NOBITS,
       .flags = kData | SHF_COMPRESSED,
       .alignment = 8,
       .nobits_size = 64},
  };
  object.symbols = {{.name = "start", .binding = STB_GLOBAL, .type = STT_FUNC, .section = 1},
                    {.name = "stack", .binding = STB_GLOBAL, .type = STT_OBJECT, .section = 2}};
  const std::vector<Bytes> files{sa::write_elf32(object).value()};
  LinkOptions link_options = options("start", {{0x50000, 0x51000}});
  link_options.retained_symbols = {"stack"};
  const auto image = link(files, link_options);
  ASSERT_TRUE(image.has_value()) << image.error().message();
  // The 4-byte text ends at 0x50004 and the bss's 8-byte alignment moves it to 0x50008. The 4
  // skipped bytes belong to no segment.
  EXPECT_EQ(image->symbols.at("stack"), 0x50008u);
  Bytes expected(8 + 64, 0);
  std::ranges::fill_n(expected.begin(), 4, 0x5A);
  EXPECT_EQ(image->bytes, expected);
  EXPECT_EQ(image->segments, (Segments{{0x50000, 0, 4}, {0x50008, 8, 64}}));
}

// A compressed section occupies its inflated size: its own bytes, the sections after it and
// the relocations into it all depend on that.
TEST(LinkPlacement, CompressedSectionsAreInflated) {
  Bytes table(40);
  // The i % 7 pattern keeps the table from being uniform, so a wrong copy or offset shows up.
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<std::uint8_t>(i % 7);
  Object object;
  const auto text = object.section(".text", filled(4, 0));
  const auto data = object.compressed(".data.table", table, 16);
  const auto tail = object.section(".text.tail", filled(4, 0xEE));
  object.symbol("start", text);
  object.symbol("table", data, 0, STB_GLOBAL, STT_OBJECT);
  object.symbol("tail", tail);
  // Worked trace: text sits at 0x50000 and the 40-byte table, aligned to 16, at 0x50010, ending at
  // 0x50038. tail follows at 0x50038, so the image is 0x3C bytes. The first relocation writes
  // 0x50010 into text. The second writes 0x50038 at offset 8 of the inflated table.
  object.relocate(text, 0, object.section_symbol(data), 4);
  object.relocate(data, 8, object.section_symbol(tail), 4);
  const auto image = link_objects({object}, options("start", {{0x50000, 0x51000}}));
  ASSERT_TRUE(image.has_value()) << image.error().message();
  EXPECT_EQ(image->symbols.at("table"), 0x50010u);
  EXPECT_EQ(image->symbols.at("tail"), 0x50038u);
  ASSERT_EQ(image->bytes.size(), 0x3Cu);
  Bytes expected(0x3C, 0);
  std::ranges::copy(Bytes{0x10, 0, 0x05, 0}, expected.begin());
  std::ranges::copy(table, expected.begin() + 16);
  // The relocation overwrites table bytes 8 to 11, which lie at image offset 16 + 8.
  std::ranges::copy(Bytes{0x38, 0, 0x05, 0}, expected.begin() + 16 + 8);
  std::ranges::copy(filled(4, 0xEE), expected.begin() + 0x38);
  EXPECT_EQ(image->bytes, expected);
}

// The inflated size comes from the compression header; a stream that inflates to fewer bytes
// than the header promises, or to more, is not copied into the image.
TEST(LinkPlacement, CompressedSectionWhoseHeaderLies) {
  Object object;
  object.symbol("start", object.compressed(".data.table", filled(40, 0x3C), 4));
  Bytes file = object.bytes();
  // Reads a little-endian 32-bit word from the written file at a byte offset.
  auto u32_at = [&](std::size_t at) { return qel_support::load_le<std::uint32_t>(file, at); };
  // ch_size is the second word of the section's contents; section 1's header follows the null
  // one in the table at e_shoff.
  const std::size_t ch_size = u32_at(u32_at(32) + 40 + 16) + 4;
  struct Case {
    std::uint8_t claimed;
    std::string error;
  };
  for (const Case& c : {Case{48, "link error: section data size mismatch"},
                        Case{32, "object error: cannot inflate section 1: buffer error"}}) {
    SCOPED_TRACE(c.claimed);
    Bytes lying = file;
    // Only the low byte of ch_size changes, which works because the true size, 40, is below 256. A
    // claim of 48 inflates short and fails the size check, while 32 overflows the inflate buffer.
    lying[ch_size] = c.claimed;
    const auto linked = link(std::vector<Bytes>{lying}, options("start", {{0x50000, 0x51000}}));
    ASSERT_FALSE(linked.has_value());
    EXPECT_EQ(linked.error().message(), c.error);
  }
}

TEST(LinkReachability, OnlyWhatTheRootsReach) {
  Object runtime;
  const auto start = runtime.section(".text.start", filled(8, 0));
  const auto helper = runtime.section(".text.helper", filled(4, 0x11));
  const auto unused = runtime.section(".text.unused", filled(4, 0x99));
  // An unallocated debug section with alignment 1; retaining it still places nothing.
  const auto debug = runtime.section(".debug_info", filled(8, 0x77), 1, 0);
  runtime.symbol("start", start);
  runtime.symbol("unused", unused);
  runtime.relocate(start, 0, runtime.symbol("local_helper", helper, 0, STB_LOCAL), 4);
  // kernel is undefined here and resolves to the definition in the second object, which pulls that
  // object's section in.
  runtime.relocate(start, 4, runtime.undefined("kernel"), 4);
  // The debug section is retained, but never placed; its relocations are never applied, so
  // this unresolvable one does no harm.
  runtime.symbol("debug_root", debug, 0, STB_GLOBAL, STT_OBJECT);
  runtime.relocate(debug, 0, runtime.undefined("nowhere"), 4);

  Object kernels;
  const auto kernel = kernels.section(".text.kernel", filled(4, 0x22));
  const auto retained = kernels.section(".text.retained", filled(4, 0x33));
  kernels.symbol("kernel", kernel);
  kernels.symbol("retained", retained);
  kernels.symbol("not_retained", kernels.section(".text.other", filled(4, 0x44)));

  LinkOptions link_options = options("start", {{0x50000, 0x51000}});
  link_options.retained_symbols = {"retained", "debug_root"};
  // Layout follows object order, then section order: start at 0x50000, the local helper at
  // 0x50008, kernel at 0x5000C, retained at 0x50010. start's two words receive 0x50008 and
  // 0x5000C. unused, not_retained and debug_root are not in the table.
  const auto image = link_objects({runtime, kernels}, link_options);
  ASSERT_TRUE(image.has_value()) << image.error().message();
  EXPECT_EQ(image->symbols, (Symbols{{"kernel", 0x5000C},
                                     {"local_helper", 0x50008},
                                     {"retained", 0x50010},
                                     {"start", 0x50000}}));
  EXPECT_EQ(image->bytes, (Bytes{0x08, 0,    0x05, 0,    0x0C, 0,    0x05, 0,    0x11, 0x11,
                                 0x11, 0x11, 0x22, 0x22, 0x22, 0x22, 0x33, 0x33, 0x33, 0x33}));
}

TEST(LinkReachability, RootsMustBeNonLocalDefinitions) {
  Object object;
  const auto text = object.section(".text", filled(4, 0));
  object.symbol("start", text);
  // Any binding but local makes a label a definition, not only global and weak.
  object.symbol("unique", text, 0, STB_GNU_UNIQUE, STT_NOTYPE);
  // An STB_GNU_UNIQUE symbol works as the entry, so it counts as a definition.
  LinkOptions unique = options("unique", {{0x50000, 0x51000}});
  ASSERT_TRUE(link_objects({object}, unique).has_value());
  object.symbol("local", text, 0, STB_LOCAL);
  object.undefined("imported");
  // A name that is absent, local or only undefined fails the same way as a retained root.
  for (const std::string missing : {"absent", "local", "imported"}) {
    SCOPED_TRACE(missing);
    LinkOptions link_options = options("start", {});
    link_options.retained_symbols = {missing};
    EXPECT_EQ(link_failure({object}, link_options),
              "link error: missing retained symbol " + missing);
  }
  // The entry is the first root: missing, it fails reachability rather than the entry look-up.
  EXPECT_EQ(link_failure({object}, options("absent", {})),
            "link error: missing retained symbol absent");
}

TEST(LinkSymbols, DuplicateNames) {
  Object first;
  first.symbol("start", first.section(".text", filled(4, 0)));
  Object clash;
  clash.symbol("shared", clash.section(".text.unused", filled(4, 0)));
  Object other = clash;
  // The duplicate is reported even though .text.unused is never reached: global names clash
  // whether or not their section is kept.
  EXPECT_EQ(link_failure({first, clash, other}, options("start", {})),
            "link error: duplicate symbol shared");

  // Locals clash too once their sections are linked; mapping and section symbols never do.
  auto with_local = [](std::string entry) {
    Object object;
    const auto text = object.section(".text", filled(4, 0));
    object.symbol(std::move(entry), text);
    object.symbol("helper", text, 0, STB_LOCAL);
    object.symbol("$x", text, 0, STB_LOCAL, STT_NOTYPE);
    object.section_symbol(text);
    return object;
  };
  // With both a and b as roots both helper sections are linked, and the two local helpers clash.
  // With only a as the root, the second helper is never linked and the link succeeds.
  LinkOptions both = options("a", {});
  both.retained_symbols = {"b"};
  EXPECT_EQ(link_failure({with_local("a"), with_local("b")}, both),
            "link error: duplicate symbol helper");
  EXPECT_EQ(link_failure({with_local("a"), with_local("b")}, options("a", {})), "linked");

  Object mapping;
  const auto text = mapping.section(".text", filled(4, 0));
  mapping.symbol("start", text);
  mapping.symbol("$d", text, 0, STB_LOCAL, STT_NOTYPE);
  LinkOptions start_and_b = options("start", {});
  start_and_b.retained_symbols = {"b"};
  const auto image = link_objects({mapping, with_local("b")}, start_and_b);
  ASSERT_TRUE(image.has_value()) << image.error().message();
  // Mapping symbols such as $d and $x never reach the table, even from a kept section.
  EXPECT_FALSE(image->symbols.contains("$d"));
  EXPECT_FALSE(image->symbols.contains("$x"));
}

TEST(LinkSymbols, UndefinedSymbolsAndExternals) {
  Object object;
  const auto text = object.section(".text", filled(8, 0));
  object.symbol("start", text);
  object.symbol("own", text, 4);
  object.relocate(text, 0, object.undefined("outside"), 4);
  // An undefined reference to own resolves by name to the definition in the same object.
  object.relocate(text, 4, object.undefined("own"), 4);

  EXPECT_EQ(link_failure({object}, options("start", {})), "link error: undefined symbol outside");

  LinkOptions link_options = options("start", {{0x50000, 0x51000}});
  link_options.externals = {{"outside", 0x1234}, {"own", 0x60000}};
  // Externals supply outside and also override own. The expected bytes hold 0x1234 at offset 0 and
  // 0x60000 at offset 4, not own's section address of 0x50004.
  const auto image = link_objects({object}, link_options);
  ASSERT_TRUE(image.has_value()) << image.error().message();
  // An external replaces the object's own definition, for the table and for references.
  EXPECT_EQ(image->symbols, (Symbols{{"outside", 0x1234}, {"own", 0x60000}, {"start", 0x50000}}));
  EXPECT_EQ(image->bytes, (Bytes{0x34, 0x12, 0, 0, 0, 0, 0x06, 0}));
}

TEST(LinkSymbols, AbsoluteSymbols) {
  Object object;
  const auto text = object.section(".text", filled(8, 0));
  object.symbol("start", text);
  object.symbol("limit", SHN_ABS, 0xE8000, STB_GLOBAL, STT_NOTYPE);
  const auto hidden = object.symbol("hidden", SHN_ABS, 0x40, STB_LOCAL, STT_NOTYPE);
  // hidden is local and absolute: it never reaches the table but still resolves, giving 0x40 + 4 =
  // 0x44.
  object.relocate(text, 0, hidden, 4, 4);
  object.relocate(text, 4, object.undefined("limit"), 4);
  // limit reaches the table with its absolute value and patches 0xE8000 as 00 80 0E 00; absolute
  // symbols are not moved by placement.
  const auto image = link_objects({object}, options("start", {{0x50000, 0x51000}}));
  ASSERT_TRUE(image.has_value()) << image.error().message();
  EXPECT_EQ(image->symbols, (Symbols{{"limit", 0xE8000}, {"start", 0x50000}}));
  EXPECT_EQ(image->bytes, (Bytes{0x44, 0, 0, 0, 0, 0x80, 0x0E, 0}));
}

TEST(LinkSymbols, AddressPastTheAddressSpace) {
  Object object;
  const auto text = object.section(".text", filled(4, 0));
  object.symbol("start", text);
  object.symbol("beyond", text, 0x100);
  // The section fits at 0xFFFFFF00, but beyond sits 0x100 bytes past it, at 0x100000000.
  EXPECT_EQ(link_failure({object}, options("start", {{0xFFFFFF00, 0xFFFFFFFF}})),
            "link error: symbol address overflow");
}

// A label in an empty section has no address, and neither does the entry placed there.
TEST(LinkSymbols, EmptySectionsAreDiscarded) {
  Object object;
  const auto text = object.section(".text", filled(4, 0));
  const auto empty = object.section(".text.empty", {});
  object.symbol("start", text);
  object.symbol("empty_entry", empty);
  const auto label = object.symbol("label", empty);
  LinkOptions link_options = options("start", {});
  // The empty section is dropped silently, and only labels inside it lose their address.
  const auto image = link_objects({object}, link_options);
  ASSERT_TRUE(image.has_value()) << image.error().message();
  EXPECT_FALSE(image->symbols.contains("label"));

  EXPECT_EQ(link_failure({object}, options("empty_entry", {})),
            "link error: missing entry symbol empty_entry");

  // The relocation is added to the same object after the earlier links, so only this link sees it.
  object.relocate(text, 0, label, 4);
  EXPECT_EQ(link_failure({object}, link_options), "link error: symbol refers to discarded section");
}

TEST(LinkRelocations, Failures) {
  struct Case {
    const char* name;
    std::uint32_t offset;
    bool with_symbol;
    std::uint32_t type;
    std::int32_t addend;
    std::string error;
  };
  // Every case links two 8-byte sections: text at 0x50000 and next at 0x50008. In the negative
  // case, 0x50000 - 0x50001 gives -1. The two bounds cases place a field that runs past, or starts
  // at, text's 8-byte end.
  const Case cases[] = {
      {"no symbol", 0, false, 4, 0, "link error: unsupported relocation target Absolute"},
      {"negative value", 0, true, 4, -0x50001, "link error: negative relocation value"},
      {"unrepresentable", 0, true, 1, 0,
       "link error: unrepresentable relocation type 1 value 0x50000"},
      {"unknown type", 0, true, 12, 0, "link error: unknown Marivane relocation 12"},
      // The field would patch the first bytes of the next section.
      {"field past its section", 6, true, 4, 0, "link error: relocation outside section"},
      {"field starting past its section", 8, true, 5, 0, "link error: relocation outside section"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Object object;
    const auto text = object.section(".text", filled(8, 0));
    object.section(".text.next", filled(8, 0));
    const auto start = object.symbol("start", text);
    // Section 2 is .text.next's header index; it is made a root so the next section really is
    // placed after text.
    object.symbol("next", 2);
    object.relocate(text, c.offset, c.with_symbol ? start : 0, c.type, c.addend);
    LinkOptions link_options = options("start", {{0x50000, 0x51000}});
    link_options.retained_symbols = {"next"};
    EXPECT_EQ(link_failure({object}, link_options), c.error);
  }

  // A common symbol has no section and no address.
  Object object;
  // The symbol's value here is 4; as a common symbol it still gets no address.
  const auto text = object.section(".text", filled(8, 0));
  object.symbol("start", text);
  object.relocate(text, 0, object.symbol("common", SHN_COMMON, 4, STB_GLOBAL, STT_OBJECT), 4);
  EXPECT_EQ(link_failure({object}, options("start", {})),
            "link error: relocation symbol has no section");
}

// A field that ends exactly at the end of its section is inside it.
TEST(LinkRelocations, FieldAtTheEndOfItsSection) {
  Object object;
  const auto text = object.section(".text", filled(8, 0xFF));
  const auto start = object.symbol("start", text);
  object.relocate(text, 4, start, 3, 0x20);
  object.relocate(text, 0, start, 7, 8);
  const auto image = link_objects({object}, options("start", {{0x50000, 0x51000}}));
  // Bits outside each field keep the 0xFF fill, so the expected bytes show which bits each type
  // writes. The type 3 field at offset 4 ends exactly at byte 8.
  ASSERT_TRUE(image.has_value()) << image.error().message();
  // type 7: (0x50008 / 4) = 0x14002 in bits 17:0; type 3: 0x50020 in bits 19:0.
  EXPECT_EQ(image->bytes, (Bytes{0x02, 0x40, 0xFD, 0xFF, 0x20, 0x00, 0xF5, 0xFF}));
}

// A REL record has no addend, and the bytes already in its field are not one either.
TEST(LinkRelocations, RelRecordsHaveNoAddend) {
  Object object;
  object.use_rel();
  // The field starts as 0x10 and the record's addend is 0x100, but the result is exactly 0x50000:
  // neither 0x50010 nor 0x50100.
  const auto text = object.section(".text", Bytes{0x10, 0, 0, 0});
  const auto start = object.symbol("start", text);
  object.relocate(text, 0, start, 4, 0x100);
  const auto image = link_objects({object}, options("start", {{0x50000, 0x51000}}));
  ASSERT_TRUE(image.has_value()) << image.error().message();
  EXPECT_EQ(image->bytes, (Bytes{0x00, 0x00, 0x05, 0x00}));
}

TEST(LinkObjects, ReaderFailuresAreObjectErrors) {
  const std::vector<Bytes> garbage{Bytes{'n', 'o', 't', ' ', 'e', 'l', 'f'}};
  const auto linked = link(garbage, options("start", {}));
  ASSERT_FALSE(linked.has_value());
  // A file that is not ELF is reported with the Object kind rather than a link error.
  EXPECT_EQ(linked.error().kind(), ElfError::Kind::Object);

  Object object;
  const auto text = object.section(".text", filled(4, 0));
  object.symbol("start", text);
  // No symbol 99 exists, and the reader rejects the index before any resolution.
  object.relocate(text, 0, 99, 4);
  const auto out_of_table = link_objects({object}, options("start", {}));
  ASSERT_FALSE(out_of_table.has_value());
  EXPECT_EQ(out_of_table.error().message(),
            "object error: symbol index 99 is outside the symbol table");
}

TEST(LinkEvents, LinkingIsLogged) {
  const qel_support_testing::CapturedLog captured("qel_elf=debug");

  Object object;
  const auto text = object.section(".text", filled(8, 0), 32);
  object.symbol("start", text);
  object.symbol("also", text, 4);
  object.section(".text.unused", filled(4, 0));
  ASSERT_TRUE(link_objects({object}, options("start", {})).has_value());
  std::vector<nlohmann::json> events;
  // Only each record's fields object is compared, which leaves out timestamps and other record
  // metadata.
  for (nlohmann::json& record : captured.records()) events.push_back(std::move(record["fields"]));
  // Four events are expected: link start, retained sections, resolved symbols and the finished
  // image. .text.unused is unreached, so one section is retained.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], nlohmann::json::parse(
                           R"({"message":"linking tile image","objects":1,"base":"0x4c010",
                               "entry":"start"})"));
  EXPECT_EQ(events[1],
            nlohmann::json::parse(R"({"message":"retained reachable sections","sections":1})"));
  // The symbols field is a string holding JSON with decimal addresses: 311328 is 0x4c020 (start
  // after 32-byte alignment) and 311332 is also, 4 bytes later. The image is 16 alignment bytes
  // plus 8 of code, which gives 24.
  EXPECT_EQ(events[2], nlohmann::json::parse(R"({"message":"resolved linked symbols",
                           "symbols":"{\"also\": 311332, \"start\": 311328}"})"));
  EXPECT_EQ(events[3], nlohmann::json::parse(R"({"message":"tile image linked","bytes":24,
                           "symbols":2,"entry":"0x4c020"})"));
}

// The three stand-in kernel objects, assembled as the stand-in kernel compiler does, in the
// order the end-to-end program hands them to packaging: runtime, GEMM, GELU.
class LinkDeviceKernels : public ::testing::Test {
 protected:
  // Reads a source file from QEL_DEVICE_DIR, assembles it with the given -D values and writes
  // ELF32 bytes. Any failure is recorded and returns empty bytes.
  static Bytes assemble(const char* source, std::map<std::string, std::string> defines = {}) {
    std::ifstream file(std::filesystem::path(QEL_DEVICE_DIR) / source);
    const std::string text{std::istreambuf_iterator<char>(file), {}};
    EXPECT_FALSE(text.empty()) << source;
    const auto assembled = sa::assemble(text, {.file_name = source, .defines = std::move(defines)});
    EXPECT_TRUE(assembled.has_value()) << (assembled ? "" : assembled.error().message());
    if (!assembled) return {};
    auto written = sa::write_elf32(assembled->object);
    EXPECT_TRUE(written.has_value());
    return written.value_or(Bytes{});
  }

  // The offset is address minus base, which is valid only while everything lies in one contiguous
  // run from the base.
  static std::uint32_t word(const LinkedImage& image, std::uint32_t address) {
    const std::size_t offset = address - image.base;  // the first region holds everything here
    return qel_support::load_le<std::uint32_t>(image.bytes, offset);
  }

  // Built in fixture construction, in this order, and the link layout follows this order.
  std::vector<Bytes> objects_ = {
      assemble("static_runtime.S"),
      assemble("gemm_f32_64_amp.S", {{"GEMM_INNER_BLOCK_DIMENSION", "64"},
                                     {"GEMM_SMALL_ROWS", "48"},
                                     {"GEMM_LARGE_ROWS", "64"}}),
      assemble("gelu_relayout_f32.S"),
  };
};

const std::vector<std::string> kRoutines = {
    "qel_stack_static_worker_barrier", "qel_stack_static_complete",
    "qel_stack_static_host_run",       "qel_stack_static_repeat_call",
    "qel_stack_static_sample_cycle",   "qel_stack_static_sample_cycle_next",
    "qel_stack_static_template_patch", "qel_stack_static_exchange_compute_run"};
const std::vector<std::string> kKernels = {"qel_stack_gemm_f32_init_small_rows",
                                           "qel_stack_gemm_f32_init_large_rows",
                                           "qel_stack_gemm_f32_accumulate_small_rows",
                                           "qel_stack_gemm_f32_accumulate_large_rows",
                                           "qel_stack_copy_u64",
                                           "qel_stack_gelu_c16_to_a8"};
const std::vector<std::string> kPatchedLabels = {
    "qel_stack_static_completion_address",      "qel_stack_static_worker_base",
    "qel_stack_static_host_staging_address",    "qel_stack_static_worker_sync_context_base",
    "qel_stack_static_prng_seed_base",          "qel_stack_static_sample_worker_base",
    "qel_stack_static_sample_next_worker_base", "qel_stack_static_program_address"};

// The preliminary link of packaging: no regions, base 0x4c010, every routine and kernel kept.
TEST_F(LinkDeviceKernels, SupportImageWithEveryRoutineAndKernel) {
  // An empty region list places everything from 0x4c010 upward, so the base and the entry are both
  // 0x4c010.
  LinkOptions link_options = options("qel_stack_static_start", {}, 0x4c010);
  link_options.retained_symbols = kRoutines;
  link_options.retained_symbols.insert(link_options.retained_symbols.end(), kKernels.begin(),
                                       kKernels.end());
  const auto image = link(objects_, link_options);
  ASSERT_TRUE(image.has_value()) << image.error().message();
  const Symbols& symbols = image->symbols;

  EXPECT_EQ(image->base, 0x4c010u);
  EXPECT_EQ(image->entry, 0x4c010u);
  EXPECT_EQ(symbols.at("qel_stack_static_start"), 0x4c010u);
  // Starting at 1 counts qel_stack_static_start itself; every listed name must be present and
  // 4-byte aligned.
  std::size_t expected_symbols = 1;
  for (const auto* list : {&kRoutines, &kKernels, &kPatchedLabels}) {
    for (const std::string& name : *list) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(symbols.contains(name));
      EXPECT_EQ(symbols.at(name) % 4, 0u);
      ++expected_symbols;
    }
  }
  // Local labels travel as section symbols and addends; none reaches the table.
  EXPECT_EQ(symbols.size(), expected_symbols);

  // Each patched label is one setzi word; the last one holds the program address, then br $m0.
  EXPECT_EQ(word(*image, symbols.at("qel_stack_static_completion_address")),
            qel_exchange::setzi_m(8, 0));
  // setzi $m0 with 0 is the placeholder that packaging overwrites with the program address.
  EXPECT_EQ(word(*image, symbols.at("qel_stack_static_program_address")),
            qel_exchange::setzi_m(0, 0));
  EXPECT_EQ(word(*image, symbols.at("qel_stack_static_program_address") + 4),
            qel_exchange::br_m(0));

  // Runtime sections in source order, the 256-byte stack after the last routine, then the
  // GEMM kernels and GELU: the unreferenced service table in between is dropped.
  const std::uint32_t stack = (symbols.at("qel_stack_static_exchange_compute_run") + 8 + 7) & ~7u;
  // The stack is 8-aligned after the last routine, which is taken to be 8 bytes long, and runs 256
  // bytes. The first GEMM kernel starts exactly at the stack's top.
  const std::uint32_t stack_top = stack + 256;
  EXPECT_EQ(symbols.at("qel_stack_gemm_f32_init_small_rows"), stack_top);
  // The image ends 12 bytes after the GELU routine's address, so GELU is the last kept section and
  // is 12 bytes long.
  EXPECT_EQ(image->bytes.size(), symbols.at("qel_stack_gelu_c16_to_a8") + 12 - image->base);
  // The stack contributes only zero words to the image.
  for (std::uint32_t at = stack; at < stack_top; at += 4) ASSERT_EQ(word(*image, at), 0u);

  // Relocated words: the stack top in setzi $m11 (20-bit immediate), the spin of
  // qel_stack_static_complete branching to itself (word address).
  EXPECT_EQ(word(*image, 0x4c014), qel_exchange::setzi_m(11, stack_top));
  // The word 4 bytes into qel_stack_static_complete branches to its own address. value() throws if
  // the encoder rejects the target, which also fails the test.
  const std::uint32_t spin = symbols.at("qel_stack_static_complete") + 4;
  EXPECT_EQ(word(*image, spin), qel_exchange::encode_brz_m_immediate(15, spin).value());

  // The GEMM build constants came through the -D values.
  EXPECT_EQ(word(*image, symbols.at("qel_stack_gemm_f32_init_small_rows") + 4),
            qel_exchange::setzi_m(1, 48));

  // Every kept section follows its predecessor without a gap: one segment.
  EXPECT_EQ(image->segments, (Segments{{0x4c010, 0, image->bytes.size()}}));
}

// A final link into executable regions keeps only what the tile calls.
TEST_F(LinkDeviceKernels, OnlyCalledKernelsAreKept) {
  // Regions are given out of order, so the base is the lower region's start, 0x50000. Only the
  // entry and the two named routines act as roots.
  LinkOptions link_options =
      options("qel_stack_static_start", {{0x60000, 0x64000}, {0x50000, 0x50060}}, 0x4c010);
  link_options.retained_symbols = {"qel_stack_static_complete", "qel_stack_gelu_c16_to_a8"};
  const auto image = link(objects_, link_options);
  ASSERT_TRUE(image.has_value()) << image.error().message();
  EXPECT_EQ(image->base, 0x50000u);
  EXPECT_EQ(image->entry, 0x50000u);
  for (const auto* list : {&kRoutines, &kKernels}) {
    for (const std::string& name : *list) {
      SCOPED_TRACE(name);
      const bool retained =
          name == "qel_stack_static_complete" || name == "qel_stack_gelu_c16_to_a8";
      EXPECT_EQ(image->symbols.contains(name), retained);
    }
  }
  // The start routine fills most of the small region; the stack does not fit after it.
  EXPECT_LT(image->symbols.at("qel_stack_static_complete"), 0x50060u);
  // GELU does not fit in the 0x60-byte region after the start code, so it lands in the region at
  // 0x60000.
  EXPECT_GE(image->symbols.at("qel_stack_gelu_c16_to_a8"), 0x60000u);
}

}  // namespace
}  // namespace qel_elf
