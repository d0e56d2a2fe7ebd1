#include "qel_standin/assembler.hpp"

#include <elf.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel_support/bytes.hpp"

namespace qel_standin {
namespace {

// Checks success without aborting and prints the assembler's message on failure; it then returns
// an empty AssembledObject, so the caller's own expectations fail instead of the test crashing.
AssembledObject assembled(std::string_view source,
                          std::map<std::string, std::string> defines = {}) {
  auto result = assemble(source, {.file_name = "test.S", .defines = std::move(defines)});
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message());
  return result.value_or(AssembledObject{});
}

// Reads the section bytes as little-endian 32-bit words, matching how the expected encodings are
// written.
std::vector<std::uint32_t> words(const ElfSection& section) {
  return qel_support::le_words(section.bytes);
}

const ElfSymbol* find_symbol(const ElfObject& object, std::string_view name) {
  for (const auto& symbol : object.symbols) {
    if (symbol.name == name) return &symbol;
  }
  return nullptr;
}

TEST(Assembler, EncodesTheTileWordsThroughTheSystemEncoders) {
  struct Case {
    const char* line;
    std::uint32_t word;
  };
  // Each line is assembled on its own and must yield a one-word .text section with no relocations;
  // the last case shows that a leading label and a trailing '#' comment add no bytes.
  const Case cases[] = {
      {"setzi $m8, 1600", 0x19800640},
      {"setzi $m0, 0xfffff", 0x190fffff},
      {"call $m10, 0x4c000", 0x18a13000},
      {"brz $m0, 0x1ffffc", 0x1307ffff},
      {"br $m10", 0x43a00000},
      {"put $c167, $m15", 0x43f080a7},
      {"ld32 $m0, $m11, $m15, 0", 0x01b0f000},
      {"st32 $m7, $m11, $m15, 3", 0x4fb7f003},
      {"add $m11, $m11, -16", 0x22bbfff0},
      {"svc 0x24", 0xf0000024},
      {"  SETZI_LIKE: svc 1 # a label and a comment", 0xf0000001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto out = assembled(c.line);
    ASSERT_EQ(out.object.sections.size(), 1u);
    EXPECT_EQ(out.object.sections[0].name, ".text");
    EXPECT_EQ(out.object.sections[0].flags, static_cast<std::uint32_t>(SHF_ALLOC | SHF_EXECINSTR));
    EXPECT_EQ(words(out.object.sections[0]), (std::vector<std::uint32_t>{c.word}));
    EXPECT_TRUE(out.object.relocations.empty());
  }
}

// References become relocations: globals and undefined names by their own symbol, local
// labels through their section's symbol with the label's offset in the addend.
TEST(Assembler, SymbolReferencesBecomeRelocations) {
  const auto out = assembled(R"(
    .section .text.a, "ax"
    .globl entry
    .type entry, @function
entry:
    setzi $m2, buffer+8
    call $m10, helper
    brz $m0, later
    .reloc 9, table
    setzi $m3, 0
later:
    br $m10
    .section .data.t, "aw"
    .p2align 3
table:
    .word entry, external_thing-4
    .half later
    .byte buffer
    .quad 0x123456789abcdef0
    .reloc 17, 12
    .word 7
    .section .bss.b, "aw", @nobits
buffer:
    .zero 64
)");
  const auto& object = out.object;
  // The three sections are .text.a, .data.t and .bss.b in source order; ".p2align 3" gives 2^3 =
  // 8-byte alignment, and .zero in a nobits section only grows nobits_size.
  ASSERT_EQ(object.sections.size(), 3u);
  EXPECT_EQ(object.sections[1].alignment, 8u);
  EXPECT_EQ(object.sections[2].type, static_cast<std::uint32_t>(SHT_NOBITS));
  EXPECT_EQ(object.sections[2].nobits_size, 64u);

  // Symbol list: file, three section symbols, then globals; no local label name appears.
  std::vector<std::string> names;
  for (const auto& s : object.symbols) names.push_back(s.name);
  // The globals are not in reference order: helper is used before external_thing is, yet it comes
  // after it in the list.
  EXPECT_EQ(names,
            (std::vector<std::string>{"test.S", "", "", "", "entry", "external_thing", "helper"}));
  const auto* entry = find_symbol(object, "entry");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->binding, STB_GLOBAL);
  EXPECT_EQ(entry->type, STT_FUNC);
  // Section numbers count from 1, so 1 is .text.a.
  EXPECT_EQ(entry->section, 1);
  EXPECT_EQ(find_symbol(object, "helper")->section, SHN_UNDEF);
  EXPECT_EQ(out.defined_globals, (std::vector<std::string>{"entry"}));

  struct Expected {
    std::uint16_t section;
    std::uint32_t offset;
    std::uint32_t symbol;
    std::uint32_t type;
    std::int32_t addend;
  };
  // Symbol numbers count the null symbol: 1 is test.S, 2 to 4 are the .text.a, .data.t and .bss.b
  // section symbols, and 5 to 7 are entry, external_thing and helper. Offsets follow the bytes:
  // later is the fifth instruction at 4 * 4 = 16. In .data.t the words sit at 0 and 4, the half at
  // 8 and the byte at 10. The quad covers 11 to 18, so the datum after ".reloc 17, 12" starts at
  // 19.
  const Expected expected[] = {
      {1, 0, 4, kRelocSetziImmediate, 8},  // buffer: .bss section symbol
      {1, 4, 7, kRelocBranchTarget, 0},    // helper: undefined global
      {1, 8, 2, kRelocBranchTarget, 16},   // later: .text.a + 16
      {1, 12, 3, 9, 0},                    // .reloc 9, table: .data.t + 0
      {2, 0, 5, kRelocWord, 0},            // entry
      {2, 4, 6, kRelocWord, -4},           // external_thing-4
      {2, 8, 2, kRelocHalf, 16},           // later
      {2, 10, 4, kRelocByte, 0},           // buffer
      {2, 19, 0, 17, 12},                  // .reloc with a constant target: no symbol
  };
  ASSERT_EQ(object.relocations.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const auto& r = object.relocations[i];
    EXPECT_EQ(r.section, expected[i].section);
    EXPECT_EQ(r.offset, expected[i].offset);
    EXPECT_EQ(r.symbol, expected[i].symbol);
    EXPECT_EQ(r.type, expected[i].type);
    EXPECT_EQ(r.addend, expected[i].addend);
  }
  // Relocated fields hold zero; constants and the field after .reloc keep their value.
  EXPECT_EQ(
      words(object.sections[0]),
      (std::vector<std::uint32_t>{0x19200000, 0x18a00000, 0x13000000, 0x19300000, 0x43a00000}));
  const auto& data = object.sections[1].bytes;
  // 4 + 4 + 2 + 1 + 8 + 4 = 23 bytes. The quad is little-endian, so its low byte 0xf0 lands at 11
  // and its high byte 0x12 at 18, and the word 7 begins at 19.
  ASSERT_EQ(data.size(), 23u);
  EXPECT_EQ(data[11], 0xf0);
  EXPECT_EQ(data[18], 0x12);
  EXPECT_EQ(data[19], 7);
}

// The implicit .text that the first datum opens is no section change between a .reloc and it.
TEST(Assembler, RelocBeforeAnySectionBelongsToTheFirstDatum) {
  // With no section directive yet, the .word opens .text, and the pending .reloc still attaches to
  // it at offset 0.
  const auto out = assembled(".reloc 4, x\n.word 5\n");
  const auto& object = out.object;
  ASSERT_EQ(object.sections.size(), 1u);
  EXPECT_EQ(object.sections[0].name, ".text");
  EXPECT_EQ(words(object.sections[0]), (std::vector<std::uint32_t>{5}));
  ASSERT_EQ(object.relocations.size(), 1u);
  const auto& r = object.relocations[0];
  EXPECT_EQ(r.section, 1);
  EXPECT_EQ(r.offset, 0u);
  EXPECT_EQ(r.type, 4u);
  // Symbol indices count the null symbol, which the list leaves out.
  ASSERT_TRUE(r.symbol >= 1 && r.symbol <= object.symbols.size());
  // Subtracting 1 turns the ELF symbol number into an index into symbols, which omits the null
  // entry.
  EXPECT_EQ(object.symbols[r.symbol - 1].name, "x");
}

TEST(Assembler, ConditionalsDefinesAndEquates) {
  const std::string source = R"(
.ifdef FAST
    .equ ROWS, 8
.else
  .ifndef ROWS_OVERRIDE
    .equ ROWS, 16
  .else
    .equ ROWS, ROWS_OVERRIDE
  .endif
.endif
    setzi $m1, ROWS
    setzi $m0, INNER+1
)";
  struct Case {
    std::map<std::string, std::string> defines;
    std::uint32_t rows;
  };
  // Without FAST or ROWS_OVERRIDE, ROWS is 16; FAST selects 8; ROWS_OVERRIDE=48 gives 48. INNER as
  // "63" or "0x3f" gives INNER+1 = 64 either way, so defines take decimal and hex and the second
  // word stays 0x19000040.
  const Case cases[] = {
      {{{"INNER", "63"}}, 16},
      {{{"INNER", "0x3f"}, {"FAST", "1"}}, 8},
      {{{"INNER", "63"}, {"ROWS_OVERRIDE", "48"}}, 48},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    const auto out = assembled(source, c.defines);
    EXPECT_EQ(words(out.object.sections.at(0)),
              (std::vector<std::uint32_t>{0x19100000 | c.rows, 0x19000040}));
  }
}

TEST(Assembler, ReportsTheLineAndTheFault) {
  struct Case {
    const char* source;
    std::string message;
  };
  const Case cases[] = {
      {"nop", "test.S:1: unknown instruction nop"},
      {"\n  setzi $m16, 1", "test.S:2: exchange schedule is not encodable: setzi operand"},
      {"setzi $m1, 0x100000", "test.S:1: exchange schedule is not encodable: setzi operand"},
      {"call $m10, 0x4c002", "test.S:1: exchange schedule is not encodable: call operand"},
      {"add $m1, $m1, 32768",
       "test.S:1: exchange schedule is not encodable: add immediate operand"},
      {"br m10", "test.S:1: expected a $mN register, found m10"},
      {"br $m256", "test.S:1: bad register $m256"},
      {"put $c256, $m8", "test.S:1: bad register $c256"},
      {".frob 1", "test.S:1: unknown directive .frob"},
      {".ifdef X\n", "test.S:1: missing .endif"},
      {".endif", "test.S:1: .endif without .ifdef"},
      {".reloc 4, x", "test.S:1: .reloc without a following datum"},
      {".reloc 4, x\n.section .data", "test.S:2: .reloc without a following datum"},
      {".reloc 4, x\n.word y", "test.S:2: a datum after .reloc must be constant"},
      {".section .bss\n.word 1", "test.S:2: data in nobits section .bss"},
      {"a:\na:", "test.S:2: symbol a is already defined"},
      {".byte 1\nsvc 1", "test.S:2: instruction at an offset that is not a multiple of 4"},
      {".byte 256", "test.S:1: value 256 does not fit 1 bytes"},
      {"setzi $m1, N", "test.S:1: -DN=many is not a number"},
      {".word a-b", "test.S:1: expression a-b must add at most one symbol"},
      {".section .x, \"q\"", "test.S:1: unknown section flag q"},
      {".p2align x", "test.S:1: x is not a constant"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    // Every case gets the define N=many; only "setzi $m1, N" uses it, to show a define that does
    // not parse as a number.
    const auto result = assemble(c.source, {.file_name = "test.S", .defines = {{"N", "many"}}});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
  }
}

}  // namespace
}  // namespace qel_standin
