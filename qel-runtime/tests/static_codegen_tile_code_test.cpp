/*
 * Checks TileCode's instruction encoders, its byte output, exact-name runtime symbol lookup and
 * generated_address arithmetic. Each encoder either appends its encoded words or, when an operand
 * does not fit, appends nothing and returns an error naming that operand.
 */
#include "qel_runtime/static_codegen_tile_code.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace qel_runtime::static_codegen;

// Each case starts from a one-word program. This shows the emitter appends after existing words
// and, on failure, leaves them untouched.
TEST(TileCode, EmittersAppendTheirWordsOrNothing) {
  struct Case {
    const char* name;
    std::function<qel_runtime::Result<void>(TileCode&)> emit;
    std::vector<std::uint32_t> words;  // empty: fails with `error`
    std::string error;
  };
  const auto text = [](const char* t) {
    return std::string("exchange schedule is not encodable: ") + t;
  };
  // Limits the cases probe: setzi holds up to 0xfffff, so setzi and jump fail at 0x100000. Call
  // and brz targets must be multiples of 4, and call rejects 0x200000. ld32 rejects offset 4096.
  // Register 16 is rejected for st32, add, put and branch. add takes -16 but not -32769. Worked
  // example: brz(0, 0x60010) is 0x13000000 | 0x60010 / 4 = 0x13018004.
  const Case cases[] = {
      {"jump", [](TileCode& c) { return c.jump(0x4c100); }, {0x1904c100, 0x43000000}, ""},
      {"jump beyond setzi",
       [](TileCode& c) { return c.jump(0x100000); },
       {},
       text("setzi operand")},
      {"call", [](TileCode& c) { return c.call(0x4c000, 10); }, {0x18a13000}, ""},
      {"call unaligned", [](TileCode& c) { return c.call(0x4c002, 10); }, {}, text("call operand")},
      {"call too far", [](TileCode& c) { return c.call(0x200000, 10); }, {}, text("call operand")},
      {"ld32", [](TileCode& c) { return c.ld32(0, 11, 15, 0); }, {0x01b0f000}, ""},
      {"ld32 offset",
       [](TileCode& c) { return c.ld32(0, 11, 15, 4096); },
       {},
       text("ld32 operand")},
      {"st32", [](TileCode& c) { return c.st32(7, 11, 15, 3); }, {0x4fb7f003}, ""},
      {"st32 register",
       [](TileCode& c) { return c.st32(16, 11, 15, 3); },
       {},
       text("st32 operand")},
      {"add", [](TileCode& c) { return c.add_immediate(11, 11, -16); }, {0x22bbfff0}, ""},
      {"add immediate",
       [](TileCode& c) { return c.add_immediate(11, 11, -32769); },
       {},
       text("add immediate operand")},
      {"add register",
       [](TileCode& c) { return c.add_immediate(16, 11, 8); },
       {},
       text("add register operand")},
      {"put", [](TileCode& c) { return c.put_special(167, 15); }, {0x43f080a7}, ""},
      {"put register",
       [](TileCode& c) { return c.put_special(167, 16); },
       {},
       text("put source register")},
      {"setzi", [](TileCode& c) { return c.setzi(8, 1600); }, {0x19800640}, ""},
      {"setzi immediate",
       [](TileCode& c) { return c.setzi(8, 0x100000); },
       {},
       text("setzi operand")},
      {"brz", [](TileCode& c) { return c.brz(0, 0x60010); }, {0x13018004}, ""},
      {"brz unaligned", [](TileCode& c) { return c.brz(0, 0x60011); }, {}, text("brz operand")},
      {"branch", [](TileCode& c) { return c.branch(10); }, {0x43a00000}, ""},
      {"branch register", [](TileCode& c) { return c.branch(16); }, {}, text("branch register")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TileCode code;
    code.instruction(0x41800003);
    const auto result = c.emit(code);
    // Expected words are the prefix followed by the case's words. An empty list means the program
    // must still be just the prefix.
    std::vector<std::uint32_t> expected{0x41800003};
    expected.insert(expected.end(), c.words.begin(), c.words.end());
    EXPECT_EQ(code.words(), expected);
    if (c.words.empty()) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.error);
    } else {
      EXPECT_TRUE(result.has_value());
    }
  }
}

// overwrite(0, ...) replaces the first word in place. bytes() writes each word least significant
// byte first, so 0x19000002 becomes 02 00 00 19.
TEST(TileCode, BytesAreLittleEndianWordsInOrder) {
  TileCode code;
  code.instruction(0x19000001);
  code.instruction(0x43000000);
  code.overwrite(0, 0x19000002);
  EXPECT_EQ(code.bytes(), (std::vector<std::uint8_t>{2, 0, 0, 0x19, 0, 0, 0, 0x43}));
}

// Lookup needs the exact name: a different case and a name one letter short both fail. The error
// names the spelling that was requested. kernel_symbol prefixes the operation with qel_stack_.
TEST(RuntimeSymbol, LooksUpExactNamesOnly) {
  const RuntimeSymbols symbols{{"qel_stack_static_complete", 0x4d000}};
  EXPECT_EQ(symbol(symbols, "qel_stack_static_complete"), 0x4d000u);
  const auto wrong_case = symbol(symbols, "QEL_stack_static_complete");
  ASSERT_FALSE(wrong_case.has_value());
  EXPECT_EQ(wrong_case.error().message(), "static runtime has no QEL_stack_static_complete symbol");
  EXPECT_FALSE(symbol(symbols, "qel_stack_static_complet").has_value());
  EXPECT_EQ(kernel_symbol("gelu_c16_to_a8"), "qel_stack_gelu_c16_to_a8");
}

// generated_address is base + 4 * word, so 0x50000 + 12 = 0x5000c, and 0xfffffff8 + 4 = 0xfffffffc
// still fits. The failures separate three checks: the sum passing 2^32, 4 * word passing 2^32
// (0x40000000 * 4), and a word count that does not fit 32 bits at all.
TEST(GeneratedAddress, ChecksEveryStep) {
  EXPECT_EQ(generated_address(0x50000, 3), 0x5000cu);
  EXPECT_EQ(generated_address(0xfffffff8, 1), 0xfffffffcu);
  struct Case {
    std::uint32_t base;
    std::uint64_t word;
    const char* message;
  };
  const Case cases[] = {
      {0xfffffffc, 1, "generated code address overflow"},
      {0, 0x40000000, "generated code offset overflow"},
      {0, 0x100000000, "out of range integral type conversion attempted"},
  };
  for (const Case& c : cases) {
    const auto address = generated_address(c.base, c.word);
    ASSERT_FALSE(address.has_value()) << c.message;
    EXPECT_EQ(address.error().message(), c.message);
  }
}

}  // namespace
