/*
 * Reads environment variables as owned strings, checks them for valid UTF-8, and picks the
 * temporary directory from TMPDIR. env_text builds on raw_env and is_utf8, and treats a value that
 * is not UTF-8 the same as an unset one.
 */
#include "qel_support/environment.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <system_error>

namespace qel_support {

std::optional<std::string> raw_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool is_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<std::uint8_t>(bytes[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xe0) == 0xc0) {
      length = 2;
      code = lead & 0x1fu;
    } else if ((lead & 0xf0) == 0xe0) {
      length = 3;
      code = lead & 0x0fu;
    } else if ((lead & 0xf8) == 0xf0) {
      length = 4;
      code = lead & 0x07u;
    } else {
      return false;
    }
    // A lead byte that announces more continuation bytes than remain makes the text invalid.
    if (bytes.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(bytes[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = (code << 6) | (next & 0x3fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMinimum is indexed by sequence length: C3 A9 decodes to 0xE9, which is at least 0x80 and
    // passes, while the overlong C0 80 decodes to 0 and fails.
    if (code < kMinimum[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
      return false;
    }
    i += length;
  }
  return true;
}

std::optional<std::string> env_text(const char* name) {
  auto value = raw_env(name);
  if (!value || !is_utf8(*value)) return std::nullopt;
  return value;
}

std::expected<std::filesystem::path, std::string> temporary_directory() {
  const auto named = raw_env("TMPDIR");
  // An unset or empty TMPDIR gives /tmp without any check; a named one must be an existing
  // directory, and an error from the check counts as not a directory.
  if (!named || named->empty()) return std::filesystem::path("/tmp");
  std::filesystem::path directory(*named);
  std::error_code ignored;
  if (!std::filesystem::is_directory(directory, ignored)) {
    return std::unexpected(fmt::format("TMPDIR {} is not a directory", *named));
  }
  return directory;
}

}  // namespace qel_support
