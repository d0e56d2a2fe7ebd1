// Reading environment variables as raw bytes, and the UTF-8 check that settings apply to them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qel_support {

// The variable's bytes, or absent when it is unset.
[[nodiscard]] std::optional<std::string> raw_env(const char* name);

[[nodiscard]] bool is_utf8(std::string_view bytes);

// The variable's text when it is set and valid UTF-8.
[[nodiscard]] std::optional<std::string> env_text(const char* name);

}  // namespace qel_support
