// QEL_CHECK: the one check for a broken invariant, that is a bug in this program and never bad
// input or a device failure (those are errors). It stays in every build type, prints where it
// failed, the condition, why it matters and the values involved, and aborts:
//
//   QEL_CHECK(end >= base, "tile memory range ends before it starts", base, end);
//
//   tile_memory.cpp:12: check failed: end >= base: tile memory range ends before it starts;
//   base = 4096, end = 16
//
// (one line on stderr). Each value is printed with fmt's "{}", so it must be formattable.
// QEL_FAIL(why, values...) is the same stop on a path that a check already ruled out.
#pragma once

#include <fmt/format.h>

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace qel_support::check_detail {

// Prints the failure and aborts. `condition` is the failed condition's source text, none for
// QEL_FAIL; `names` is the values' source text as the preprocessor gives it, one comma-separated
// item per value.
[[noreturn]] void failed(const char* file, int line, const char* condition, std::string_view why,
                         const char* names, std::span<const std::string> values) noexcept;

// The values' texts are made only once the check has failed, so a passing check costs the
// comparison alone.
template <typename... Values>
[[noreturn, gnu::cold, gnu::noinline]] void failed_with(const char* file, int line,
                                                        const char* condition, std::string_view why,
                                                        const char* names,
                                                        const Values&... values) noexcept {
  const std::array<std::string, sizeof...(Values)> texts{fmt::format("{}", values)...};
  failed(file, line, condition, why, names, texts);
}

}  // namespace qel_support::check_detail

#define QEL_CHECK(condition, why, ...)                                                   \
  do {                                                                                   \
    if (!(condition)) [[unlikely]] {                                                     \
      ::qel_support::check_detail::failed_with(__FILE__, __LINE__, #condition, why,      \
                                               #__VA_ARGS__ __VA_OPT__(, ) __VA_ARGS__); \
    }                                                                                    \
  } while (false)

#define QEL_FAIL(why, ...)                                                   \
  ::qel_support::check_detail::failed_with(__FILE__, __LINE__, nullptr, why, \
                                           #__VA_ARGS__ __VA_OPT__(, ) __VA_ARGS__)
