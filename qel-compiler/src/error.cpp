// Display and debug texts of CompileError.
#include "qel_compiler/error.hpp"

#include <fmt/format.h>

namespace qel_compiler {

std::string_view CompileError::text() const {
  const auto* text = std::get_if<std::string>(&payload_);
  return text != nullptr ? std::string_view(*text) : std::string_view();
}

std::string CompileError::message() const {
  switch (kind_) {
    case Kind::Graph:
      return fmt::format("invalid graph: {}", text());
    case Kind::Memory:
      return fmt::format("SRAM allocation failed: {}", text());
    case Kind::Exchange:
      return fmt::format("exchange lowering failed: {}", source()->message());
  }
  return {};
}

std::string CompileError::debug() const {
  switch (kind_) {
    case Kind::Graph:
      return fmt::format("Graph({})", debug_quoted(text()));
    case Kind::Memory:
      return fmt::format("Memory({})", debug_quoted(text()));
    case Kind::Exchange:
      return fmt::format("Exchange({})", source()->debug());
  }
  return {};
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace qel_compiler
