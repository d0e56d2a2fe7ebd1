// The empty package and content-addressed blob storage.
#include "qel_package/application.hpp"

#include <gtest/gtest.h>

namespace qel_package {
namespace {

// A default package has version "0.1.0", no blobs, tiles, bindings, entry points or configuration
// writes, and a zero host exchange; validate then fails on its first check, the missing tiles.
TEST(ApplicationTest, DefaultIsAnEmptyPackageThatFailsValidation) {
  const Application app;
  EXPECT_EQ(app.compiler_version, "0.1.0");
  EXPECT_TRUE(app.blobs.empty());
  EXPECT_TRUE(app.tiles.empty());
  EXPECT_TRUE(app.inputs.empty() && app.outputs.empty() && app.weights.empty());
  EXPECT_TRUE(app.entry_points.empty());
  EXPECT_TRUE(app.device_config_writes.empty());
  EXPECT_EQ(app.host_exchange, HostExchange{});
  EXPECT_EQ(app.host_exchange.startup_mark, 0u);
  EXPECT_EQ(app.host_exchange.command_page, 0u);
  EXPECT_EQ(app.host_exchange.command_offset, 0u);
  EXPECT_TRUE(app.host_exchange.pages.empty() && app.host_exchange.attach_order.empty() &&
              app.host_exchange.calls.empty());
  EXPECT_EQ(app.validate(), std::unexpected(PackageError::invalid("application has no tiles")));
}

// Adding the same bytes again returns the first index; b differs from a only in its last byte and
// gets index 1, and empty content is a blob of its own, stored once at 2.
TEST(ApplicationTest, AddBlobStoresEachContentOnce) {
  Application app;
  const std::vector<std::uint8_t> a{1, 2, 3};
  const std::vector<std::uint8_t> b{1, 2, 4};
  EXPECT_EQ(app.add_blob(a), 0u);
  EXPECT_EQ(app.add_blob(b), 1u);
  EXPECT_EQ(app.add_blob(a), 0u);
  EXPECT_EQ(app.add_blob({}), 2u);
  EXPECT_EQ(app.add_blob({}), 2u);
  ASSERT_EQ(app.blobs.size(), 3u);
  EXPECT_EQ(app.blobs[0].bytes, a);
  EXPECT_EQ(app.blobs[1].bytes, b);
  EXPECT_TRUE(app.blobs[2].bytes.empty());
  for (const Blob& blob : app.blobs) {
    EXPECT_EQ(blob.digest, qel_support::Sha256::digest(blob.bytes));
  }
}

// Each copy dedups against its own blobs: adding {2} to the copy leaves the original untouched,
// and once both have added {2} they hold the same two blobs in the same order and compare equal.
TEST(ApplicationTest, CopiesKeepTheirOwnBlobIndex) {
  Application original;
  original.add_blob({1});
  Application copy = original;
  EXPECT_EQ(copy.add_blob({2}), 1u);
  EXPECT_EQ(copy.add_blob({1}), 0u);
  EXPECT_EQ(original.add_blob({2}), 1u);
  EXPECT_EQ(original.blobs.size(), 2u);
  EXPECT_EQ(copy, original);
}

}  // namespace
}  // namespace qel_package
