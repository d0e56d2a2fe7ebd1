// Incremental SHA-256 over OpenSSL's EVP interface, for build keys and package digests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qel_support {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Not copyable: it owns an OpenSSL digest context. finish() may be called once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;

  Sha256& update(std::span<const std::uint8_t> bytes);
  Sha256& update(std::string_view text);
  [[nodiscard]] Sha256Digest finish();

  [[nodiscard]] static Sha256Digest digest(std::span<const std::uint8_t> bytes);

 private:
  void* ctx_;  // EVP_MD_CTX, kept opaque so users need no OpenSSL headers
};

// The 64 lower-case hexadecimal digits of a digest.
[[nodiscard]] std::string to_hex(const Sha256Digest& digest);

}  // namespace qel_support
