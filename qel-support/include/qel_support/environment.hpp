// Reading environment variables as raw bytes, the UTF-8 check that settings apply to them, and
// the system temporary directory.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qel_support {

// The variable's bytes, or absent when it is unset.
[[nodiscard]] std::optional<std::string> raw_env(const char* name);

[[nodiscard]] bool is_utf8(std::string_view bytes);

// The variable's text when it is set and valid UTF-8.
[[nodiscard]] std::optional<std::string> env_text(const char* name);

// The system temporary directory: TMPDIR when it is set and not empty, otherwise /tmp; no other
// variable is read. A TMPDIR that does not name a directory is refused with a message naming
// it, rather than replaced by /tmp behind the user's back.
[[nodiscard]] std::expected<std::filesystem::path, std::string> temporary_directory();

}  // namespace qel_support
