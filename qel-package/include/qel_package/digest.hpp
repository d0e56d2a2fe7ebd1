// The pieces of the package build digest: lengths and texts fed into a running SHA-256, and
// the digest as hexadecimal text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qel_support/sha256.hpp"

namespace qel_package {

// A count or length, as an unsigned 64-bit little-endian integer.
void hash_len(qel_support::Sha256& hash, std::uint64_t length);

// The text's byte length (as hash_len) followed by its bytes.
void hash_string(qel_support::Sha256& hash, std::string_view value);

// 64 lowercase hexadecimal digits.
[[nodiscard]] std::string hex_digest(const qel_support::Sha256Digest& digest);

}  // namespace qel_package
