// Quoting of texts for debug renderings.
#include "qel_support/debug_quoted.hpp"

#include <fmt/format.h>

namespace qel_support {

// Wraps the text in double quotes and writes quotes, backslashes, newline, return, tab and NUL in
// backslash form.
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
      default: {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(byte));
        } else {
          out += c;
        }
      }
    }
  }
  out += '"';
  return out;
}

}  // namespace qel_support
