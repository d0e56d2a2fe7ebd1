#include "qel_compiler/error.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qel_compiler
