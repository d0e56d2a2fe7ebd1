/*
 * Tests Sha256 against known digests of the empty string, "abc" and a 56-byte message whose
 * padding spills into a second block. It also checks that hashing split across calls and across a
 * move gives the same digest as the one-shot Sha256::digest.
 */
#include "qel_support/sha256.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel_support {
namespace {

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string input;
    std::string hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Sha256 hasher;
    hasher.update(c.input);
    EXPECT_EQ(to_hex(hasher.finish()), c.hex);
  }
}

TEST(Sha256, IncrementalUpdatesEqualOneShot) {
  std::vector<std::uint8_t> bytes(1000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  Sha256 hasher;
  // The splits fall at 1 and 501, off any 64-byte block boundary, so partial blocks are carried
  // from call to call. update returns the hasher, which allows the chain.
  hasher.update(std::span(bytes).first(1)).update(std::span(bytes).subspan(1, 500));
  // The moved-to hasher must carry the buffered partial block and the running state.
  Sha256 moved = std::move(hasher);
  moved.update(std::span(bytes).subspan(501));
  EXPECT_EQ(moved.finish(), Sha256::digest(bytes));
}

}  // namespace
}  // namespace qel_support
