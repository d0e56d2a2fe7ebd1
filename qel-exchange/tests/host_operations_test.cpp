/*
 * Tests the wrappers that place a host operation inside a multiplexer window. Each expected
 * program starts with a set-multiplexer word and a put, then the operation without its trailing
 * return, and ends with kClosing. The target, request and generic wrappers differ only in the
 * third word. The combined wrapper also splices a send of the request packet after a two-word
 * setup prefix. The error table fixes both the messages and the order in which inputs are checked.
 */
#include "qel_exchange/host_operations.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qel_exchange {
namespace {

using Words = std::vector<std::uint32_t>;

// Every wrapped body must end in this word; the wrappers drop it, and the last word of kClosing
// takes its place.
constexpr std::uint32_t kReturn = 0x43a00000;
constexpr std::uint32_t kA = 0x11111111;
constexpr std::uint32_t kB = 0x22222222;
constexpr std::uint32_t kC = 0x33333333;
// Releases the multiplexer of every wrapped operation.
const Words kClosing{0x41800007, 0x19800640, 0x438080a0, kReturn};

// Joins an expected prefix with kClosing, so each case lists only the words that come before the
// release.
Words concat(std::initializer_list<Words> parts) {
  Words out;
  for (const Words& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Turns a result into comparable text, "succeeded" for a value, so a case that is wrongly accepted
// shows up as a message mismatch.
std::string failure(const std::expected<Words, ExchangeError>& result) {
  return result ? std::string("succeeded") : result.error().message();
}

TEST(HostOperations, WrappingSelectsTheMultiplexerAndReleasesIt) {
  const Words operation{kA, kB, kReturn};
  // Tile 1409 has request tile 1 and multiplexer 1537, which is 0x601, the low bits of the first
  // word. The generic wrapper is handed 0x3d directly and gives 0x63d.
  EXPECT_EQ(wrap_host_target_operation(1409, operation),
            concat({{0x19800601, 0x438080a0, 0x41800007, kA, kB}, kClosing}));
  EXPECT_EQ(wrap_host_xreq_operation(1409, operation),
            concat({{0x19800601, 0x438080a0, 0x4180000f, kA, kB}, kClosing}));
  EXPECT_EQ(wrap_host_operation(0x3d, Words{kReturn}, 0x41800003),
            concat({{0x1980063d, 0x438080a0, 0x41800003}, kClosing}));
}

TEST(HostOperations, CombinedOperationSendsTheRequestAfterTheSetup) {
  // The send goes after the first two body words and before the rest. Moving the packet address
  // from 0x50000 to 0x50008 raises the send word from 0x782a0003 to 0x782a0013.
  EXPECT_EQ(wrap_combined_host_operation(1, Words{kA, kB, kC, kReturn}, 0x50000),
            concat({{0x19800601, 0x438080a0, 0x4180000f, kA, kB, 0x782a0003, kC}, kClosing}));
  EXPECT_EQ(wrap_combined_host_operation(0, Words{kA, kB, kReturn}, 0x50008),
            concat({{0x19800600, 0x438080a0, 0x4180000f, kA, kB, 0x782a0013}, kClosing}));
}

TEST(HostOperations, Errors) {
  struct Case {
    const char* name;
    std::expected<Words, ExchangeError> program;
    const char* message;
  };
  const char* kTargetReturn = "exchange schedule is not encodable: host target operation return";
  const char* kLocalReturn = "exchange schedule is not encodable: local host operation return";
  const char* kLocalPrefix = "exchange schedule is not encodable: local host operation prefix";
  const char* kHostPacket = "host exchange address or length is not encodable";
  // The combined cases fix the order of checks: the return first, then the two-word prefix and the
  // 8-byte packet alignment, then the tile, and the send operand last. So 0x50004 fails as a
  // prefix error, not as an address error.
  const Case cases[] = {
      {"target without return", wrap_host_target_operation(1409, Words{kA, kB}), kTargetReturn},
      {"request without return", wrap_host_xreq_operation(1409, Words{kReturn, kA}), kTargetReturn},
      {"empty target operation", wrap_host_target_operation(1409, Words{}), kTargetReturn},
      // The operation is checked before the tile.
      {"target above 4095 without return", wrap_host_target_operation(4096, Words{kA}),
       kTargetReturn},
      {"target above 4095", wrap_host_target_operation(4096, Words{kReturn}), kHostPacket},
      {"combined without return", wrap_combined_host_operation(1, Words{kA, kB}, 0x50000),
       kLocalReturn},
      {"combined empty", wrap_combined_host_operation(1, Words{}, 0x50000), kLocalReturn},
      {"combined body of one word", wrap_combined_host_operation(1, Words{kA, kReturn}, 0x50000),
       kLocalPrefix},
      {"combined packet address misaligned",
       wrap_combined_host_operation(1, Words{kA, kB, kReturn}, 0x50004), kLocalPrefix},
      {"combined tile above 4095", wrap_combined_host_operation(4096, Words{kA, kB, kReturn}, 0),
       kHostPacket},
      {"combined prefix before the tile",
       wrap_combined_host_operation(4096, Words{kA, kReturn}, 0x50000), kLocalPrefix},
      {"combined tile before the request send",
       wrap_combined_host_operation(4096, Words{kA, kB, kReturn}, 0x100000), kHostPacket},
      {"combined packet address beyond a send",
       wrap_combined_host_operation(1, Words{kA, kB, kReturn}, 0x100000),
       "exchange schedule is not encodable: send instruction operand"},
  };
  // Every call ran when the table was built, and SCOPED_TRACE attaches the case name to a failing
  // comparison.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(c.program), c.message);
  }
}

}  // namespace
}  // namespace qel_exchange
