// Display and debug texts of CompileError.
#include "qel_compiler/error.hpp"

#include <fmt/format.h>

#include "qel_support/debug_quoted.hpp"

namespace qel_compiler {

// The payload's string as a view, or an empty view when the payload holds no string.
std::string_view CompileError::text() const {
  const auto* text = std::get_if<std::string>(&payload_);
  return text != nullptr ? std::string_view(*text) : std::string_view();
}

// Graph and Memory errors prefix their own text, while Exchange errors wrap their source error's
// message; the empty result after the switch answers a kind outside the three cases.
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

// Texts are quoted through debug_quoted, and an Exchange error nests its source's debug text.
std::string CompileError::debug() const {
  switch (kind_) {
    case Kind::Graph:
      return fmt::format("Graph({})", qel_support::debug_quoted(text()));
    case Kind::Memory:
      return fmt::format("Memory({})", qel_support::debug_quoted(text()));
    case Kind::Exchange:
      return fmt::format("Exchange({})", source()->debug());
  }
  return {};
}

}  // namespace qel_compiler
