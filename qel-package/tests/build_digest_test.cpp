// The build digest against a byte sequence assembled here, field by field, from the format's
// layout; and what does or does not change it.
#include <gtest/gtest.h>

#include <string_view>

#include "qel_package/application.hpp"
#include "qel_package/digest.hpp"
#include "qel_support/bytes.hpp"
#include "test_support.hpp"

namespace qel_package {
namespace {

// Little-endian byte sequence built independently of the library's own hashing helpers.
class Bytes {
 public:
  // Fixed-width fields go in least significant byte first: u32 appends 4 bytes and u64 appends 8,
  // so u32(0x0102) gives 02 01 00 00.
  Bytes& u32(std::uint32_t v) { return le(v, 4); }
  Bytes& u64(std::uint64_t v) { return le(v, 8); }
  // Every count and length is fed as an 8-byte value, so count(2) adds 02 followed by seven zero
  // bytes.
  Bytes& count(std::size_t n) { return u64(n); }
  // A text is its byte length followed by its bytes, with no terminator: text("ab") is 02 00 00 00
  // 00 00 00 00 61 62.
  Bytes& text(std::string_view s) {
    count(s.size());
    return raw(s);
  }
  // Raw bytes carry no length prefix. They are used for digests and for marker texts that the
  // format writes bare.
  Bytes& raw(std::string_view s) {
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  Bytes& raw(std::span<const std::uint8_t> s) {
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  [[nodiscard]] qel_support::Sha256Digest digest() const {
    return qel_support::Sha256::digest(bytes_);
  }
  [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  // Grows the buffer by width bytes first and then fills only those last bytes, so earlier
  // contents are never touched.
  Bytes& le(std::uint64_t v, int width) {
    bytes_.resize(bytes_.size() + static_cast<std::size_t>(width));
    qel_support::store_le_bytes(std::span(bytes_).last(static_cast<std::size_t>(width)), v);
    return *this;
  }
  std::vector<std::uint8_t> bytes_;
};

TEST(BuildDigestTest, EqualsTheDigestOfTheDocumentedByteSequence) {
  Application app = testing::valid_package();
  app.outputs.clear();  // an empty list still feeds its count

  Bytes b;
  b.u32(2).text("qel21").u32(0x4c000).u32(0x9c000).text("0.1.0");
  // Each blob goes in as its 32-byte digest, raw, after the blob count. The sequence holds no blob
  // contents.
  b.count(2).raw(app.blobs[0].digest).raw(app.blobs[1].digest);
  b.count(2);
  // Each of these records is four u32 fields and a count, followed by that many sub-records of two
  // u32, two u64 and two u32.
  b.u32(7).u32(0x4c010).u32(0).u32(0x4c100).count(2);
  b.u32(0x4c000).u32(0x100).u64(0).u64(0).u32(8).u32(5);
  b.u32(0x60000).u32(0x40).u64(1).u64(0).u32(64).u32(3);
  b.u32(9).u32(0x4c010).u32(0).u32(0x4c100).count(1);
  b.u32(0x4c000).u32(0x10).u64(0).u64(4).u32(4).u32(5);
  // inputs, outputs (empty), weights
  b.count(1).text("x").text("f32").count(2).u32(2).u32(4).count(1);
  b.u32(7).u32(0x70000).u64(0).u64(32);
  b.count(0);
  b.count(1).text("w").text("f32").count(2).u32(4).u32(4).count(2);
  b.u32(7).u32(0x71000).u64(0).u64(32);
  b.u32(9).u32(0x71000).u64(32).u64(32);
  // host exchange
  b.u32(0x17).u32(0).u64(0);
  b.count(2).u32(0).u64(4096).u32(1).u64(4096);
  b.count(2).u32(0).u32(1);
  b.count(2);
  b.text("initialize").u32(1).u32(1).u32(1);
  b.count(1).u32(1).u64(0).u64(0).u64(128);
  b.count(0);
  b.text("graph").u32(2).u32(2).u32(2);
  b.count(1).u32(1).u64(0).u64(0).u64(32);
  b.count(1).u32(1).u64(64).u64(0).u64(32);
  // entry points: only the second one has external synchronisations
  b.count(2).text("graph").u32(2);
  // An entry with external synchronisations adds the bare marker and then its u32 count after the
  // command. The first entry, which has none, stops at its command.
  b.text("sync").u32(3).raw("external-syncs").u32(1);
  b.count(2).u32(0x100).u32(1).u32(0x104).u32(0xdeadbeef);

  // Comparing hex strings makes a failure print both digests in readable form.
  EXPECT_EQ(hex_digest(app.build_digest()), hex_digest(b.digest()));
}

TEST(BuildDigestTest, FollowsTheMeaningOfThePackage) {
  const Application base = testing::valid_package();
  const auto digest = base.build_digest();
  // A second, separately built package must hash the same, which is what lets every case below
  // compare against one base digest.
  EXPECT_EQ(testing::valid_package().build_digest(), digest);

  struct Case {
    const char* name;
    void (*change)(Application&);
  };
  const Case changes[] = {
      {"compiler version", [](Application& a) { a.compiler_version = "0.1.1"; }},
      {"external syncs 0 to 1", [](Application& a) { a.entry_points[0].external_syncs = 1; }},
      {"segment flags", [](Application& a) { a.tiles[0].segments[0].flags = 7; }},
      {"invocations", [](Application& a) { a.host_exchange.calls[1].invocations = 3; }},
      {"attach order",
       [](Application& a) {
         a.host_exchange.attach_order = {1, 0};
       }},
      {"binding moved between lists",
       [](Application& a) {
         // The binding's own bytes stay the same, but each list is fed separately with its own
         // count, so moving the binding between lists changes the sequence.
         a.inputs.push_back(a.weights.back());
         a.weights.pop_back();
       }},
      {"configuration value", [](Application& a) { a.device_config_writes[0].value = 2; }},
      {"blob content",
       [](Application& a) {
         // The build digest takes each blob through its stored digest, so the digest is recomputed
         // to carry the flipped bit into it.
         a.blobs[1].bytes[0] ^= 1;
         a.blobs[1].digest = qel_support::Sha256::digest(a.blobs[1].bytes);
       }},
  };
  // Each case starts from a fresh package so changes never stack, and the trace names the case
  // that failed to move the digest.
  for (const Case& c : changes) {
    SCOPED_TRACE(c.name);
    Application changed = testing::valid_package();
    c.change(changed);
    EXPECT_NE(changed.build_digest(), digest);
  }
}

TEST(BuildDigestTest, EntryWithoutExternalSyncsFeedsOnlyNameAndCommand) {
  Application app;
  app.entry_points.push_back(EntryPoint{"graph", 2, 0});
  Bytes b;
  // A default Application feeds the same header values as the valid package. After that it feeds
  // an empty count for each list and zeroed host exchange fields.
  b.u32(2).text("qel21").u32(0x4c000).u32(0x9c000).text("0.1.0");
  b.count(0).count(0).count(0).count(0).count(0);
  b.u32(0).u32(0).u64(0).count(0).count(0).count(0);
  // With zero external syncs, the entry adds nothing after its command: no marker and no count.
  b.count(1).text("graph").u32(2);
  // The closing list is empty here, yet it still contributes its zero count.
  b.count(0);
  EXPECT_EQ(app.build_digest(), b.digest());
}

TEST(BuildDigestTest, HexDigestIsSixtyFourLowercaseDigits) {
  qel_support::Sha256Digest digest{};
  // Each byte becomes two lowercase digits with its leading zero kept: 0x0f gives 0f, 0xa0 gives
  // a0, and the 29 zero bytes in between give 58 zeros.
  digest[0] = 0x0f;
  digest[1] = 0xa0;
  digest[31] = 0xff;
  const std::string hex = hex_digest(digest);
  EXPECT_EQ(hex, "0fa0" + std::string(58, '0') + "ff");
}

TEST(BuildDigestTest, HashHelpersFeedLittleEndianLengths) {
  qel_support::Sha256 hash;
  // hash_len feeds 0x0102 as eight little-endian bytes. hash_string feeds the length 2 the same
  // way before its bytes, matching Bytes::count and Bytes::text.
  hash_len(hash, 0x0102);
  hash_string(hash, "ab");
  Bytes b;
  b.u64(0x0102).u64(2).raw("ab");
  EXPECT_EQ(hash.finish(), b.digest());
}

}  // namespace
}  // namespace qel_package
