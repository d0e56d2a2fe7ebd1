// Settings of qel-mlp-e2e that stop the program when they are wrong.
#pragma once

#include <cstdint>
#include <string>

#include "qel_runtime/error.hpp"

namespace qel_mlp_e2e {

// The variable as an unsigned 16-bit decimal, or `fallback` when it is unset or not UTF-8.
[[nodiscard]] qel_runtime::Result<std::uint16_t> env_u16(const char* name, std::uint16_t fallback);

// The variable's text; an error when it is unset or not UTF-8.
[[nodiscard]] qel_runtime::Result<std::string> required_env(const char* name);

}  // namespace qel_mlp_e2e
