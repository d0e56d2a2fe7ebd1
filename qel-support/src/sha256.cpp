/*
 * Wraps an OpenSSL EVP digest context: the constructor allocates it and sets it up for SHA-256,
 * update feeds in bytes or text, and finish writes the 32-byte result. Every EVP step goes through
 * require, so a failed call ends in QEL_CHECK instead of returning an error. digest hashes one
 * span in a single call, and to_hex renders a digest as text.
 */
#include "qel_support/sha256.hpp"

#include <openssl/evp.h>

#include <utility>

#include "qel_support/check.hpp"

namespace qel_support {
namespace {

// The EVP calls fail only when OpenSSL cannot allocate or is misconfigured; there is no
// sensible way to continue hashing after that, so it is treated like an allocation failure.
void require(int ok, const char* what) { QEL_CHECK(ok == 1, "sha256 step failed", what); }

EVP_MD_CTX* context(void* ctx) { return static_cast<EVP_MD_CTX*>(ctx); }

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  require(ctx_ != nullptr ? 1 : 0, "EVP_MD_CTX_new");
  require(EVP_DigestInit_ex(context(ctx_), EVP_sha256(), nullptr), "EVP_DigestInit_ex");
}

Sha256::~Sha256() { EVP_MD_CTX_free(context(ctx_)); }

// The moved-from object is left with a null context.
Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // Swapping hands this object's old context to other, which frees it when it is destroyed.
  std::swap(ctx_, other.ctx_);
  return *this;
}

Sha256& Sha256::update(std::span<const std::uint8_t> bytes) {
  require(EVP_DigestUpdate(context(ctx_), bytes.data(), bytes.size()), "EVP_DigestUpdate");
  return *this;
}

Sha256& Sha256::update(std::string_view text) {
  require(EVP_DigestUpdate(context(ctx_), text.data(), text.size()), "EVP_DigestUpdate");
  return *this;
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int length = 0;
  require(EVP_DigestFinal_ex(context(ctx_), out.data(), &length), "EVP_DigestFinal_ex");
  return out;
}

Sha256Digest Sha256::digest(std::span<const std::uint8_t> bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finish();
}

std::string to_hex(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (std::uint8_t byte : digest) {
    // The high nibble comes first, so 0xa5 becomes "a5".
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0xf]);
  }
  return out;
}

}  // namespace qel_support
