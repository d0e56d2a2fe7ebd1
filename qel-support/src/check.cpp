// The failure path of QEL_CHECK: one line on stderr, then abort.
#include "qel_support/check.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace qel_support::check_detail {
namespace {

// A quote after a letter or digit is a digit separator (1'000), not a character literal.
bool after_alnum(std::string_view text, std::size_t i) {
  return i > 0 && std::isalnum(static_cast<unsigned char>(text[i - 1])) != 0;
}

// The next item of the values' source text: up to the first comma outside brackets, quotes and
// character literals, which is where the preprocessor split the macro's arguments.
std::string_view next_name(std::string_view& names) {
  int depth = 0;
  char quote = 0;
  std::size_t i = 0;
  for (; i < names.size(); ++i) {
    const char c = names[i];
    if (quote != 0) {
      if (c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || (c == '\'' && !after_alnum(names, i))) {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      break;
    }
  }
  std::string_view name = names.substr(0, i);
  names.remove_prefix(i < names.size() ? i + 1 : names.size());
  while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  return name;
}

}  // namespace

void failed(const char* file, int line, const char* condition, std::string_view why,
            const char* names, std::span<const std::string> values) noexcept {
  // Only the file's own name: the build directory says nothing about the bug.
  std::string_view where(file);
  if (const auto slash = where.rfind('/'); slash != std::string_view::npos) {
    where.remove_prefix(slash + 1);
  }
  std::string text = condition == nullptr
                         ? fmt::format("{}:{}: check failed: {}", where, line, why)
                         : fmt::format("{}:{}: check failed: {}: {}", where, line, condition, why);
  std::string_view rest(names);
  for (std::size_t i = 0; i < values.size(); ++i) {
    text += i == 0 ? "; " : ", ";
    text += fmt::format("{} = {}", next_name(rest), values[i]);
  }
  text += '\n';
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace qel_support::check_detail
