// CompileError, the error of every fallible operation of the graph compiler.
//
//   CompileError::memory("invalid allocation constraint").message()
//     == "SRAM allocation failed: invalid allocation constraint"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace qel_compiler {

class CompileError {
 public:
  enum class Kind : std::uint8_t {
    Graph,   // malformed inputs or schedules, most arithmetic overflows
    Memory,  // tile memory does not suffice, or allocations conflict
  };

  [[nodiscard]] static CompileError graph(std::string text) {
    return CompileError(Kind::Graph, std::move(text));
  }
  [[nodiscard]] static CompileError memory(std::string text) {
    return CompileError(Kind::Memory, std::move(text));
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The payload text of Graph and Memory.
  [[nodiscard]] const std::string& text() const { return text_; }

  // "invalid graph: {}", "SRAM allocation failed: {}".
  [[nodiscard]] std::string message() const;
  // The variant name and the payload's debug form: Memory("invalid allocation constraint").
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const CompileError&, const CompileError&) = default;

 private:
  CompileError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

// A text in double quotes with quotes, backslashes and control characters escaped, as debug
// forms show text payloads.
[[nodiscard]] std::string debug_quoted(std::string_view text);

}  // namespace qel_compiler
