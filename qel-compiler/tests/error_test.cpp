/*
 * Checks CompileError's texts and sources: message() puts each kind's description before the text,
 * debug() shows the kind with the text quoted and escaped, and an exchange error converts
 * unchanged and is kept as the source.
 */
#include "qel_compiler/error.hpp"

#include <gtest/gtest.h>

#include <expected>

namespace qel_compiler {
namespace {

TEST(CompileError, DisplayAndDebugTexts) {
  struct Case {
    CompileError error;
    const char* message;
    const char* debug;
  };
  const Case cases[] = {
      {CompileError::memory("invalid allocation constraint"),
       "SRAM allocation failed: invalid allocation constraint",
       "Memory(\"invalid allocation constraint\")"},
      {CompileError::graph("row block 0"), "invalid graph: row block 0", "Graph(\"row block 0\")"},
      {CompileError::graph("say \"hi\"\\\n"), "invalid graph: say \"hi\"\\\n",
       "Graph(\"say \\\"hi\\\"\\\\\\n\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(CompileError, ExchangeErrorsPassThroughUnchangedAsTheSource) {
  const auto inner = qel_exchange::ExchangeError::count(5000);
  // The ExchangeError converts into a CompileError of kind Exchange whose message adds a prefix to
  // the inner one.
  const std::expected<int, CompileError> failed = std::unexpected<CompileError>(inner);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), CompileError::Kind::Exchange);
  ASSERT_NE(failed.error().source(), nullptr);
  EXPECT_EQ(*failed.error().source(), inner);
  EXPECT_EQ(failed.error().message(), "exchange lowering failed: " + inner.message());
  // Memory and graph errors carry no source, and text() gives the bare text without any prefix.
  EXPECT_EQ(CompileError::memory("x").source(), nullptr);
  EXPECT_EQ(CompileError::graph("x").text(), "x");
}

}  // namespace
}  // namespace qel_compiler
