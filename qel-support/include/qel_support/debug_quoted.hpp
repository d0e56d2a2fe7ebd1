// Text as debug renderings of errors show it:
//
//   debug_quoted("say \"hi\"\n") == "\"say \\\"hi\\\"\\n\""
#pragma once

#include <string>
#include <string_view>

namespace qel_support {

// The text in double quotes, with quotes and backslashes escaped, newline, carriage return,
// tab and NUL as \n, \r, \t and \0, and other control characters as \u{hex}.
[[nodiscard]] std::string debug_quoted(std::string_view text);

}  // namespace qel_support
