// Content-addressed blob storage of the application package.
#include "qel_package/application.hpp"

#include <cstring>
#include <utility>

#include "qel_support/check.hpp"

namespace qel_package {

std::size_t Application::DigestHash::operator()(
    const qel_support::Sha256Digest& digest) const noexcept {
  // The digest is already uniformly distributed; any eight of its bytes make a good hash.
  std::size_t out = 0;
  std::memcpy(&out, digest.data(), sizeof out);
  return out;
}

Blob Blob::of(std::vector<std::uint8_t> bytes) {
  const qel_support::Sha256Digest digest = qel_support::Sha256::digest(bytes);
  return Blob{digest, std::move(bytes)};
}

std::size_t Application::add_blob(std::vector<std::uint8_t> bytes) {
  return add_digested_blob(Blob::of(std::move(bytes)));
}

std::size_t Application::add_digested_blob(Blob blob) {
  if (const auto found = blob_indices_.find(blob.digest); found != blob_indices_.end()) {
    // Two contents under one digest would silently swap tile memory contents: stop here.
    QEL_CHECK(blobs[found->second].bytes == blob.bytes, "blob and new content share a digest",
              found->second, qel_support::to_hex(blob.digest));
    return found->second;
  }
  const std::size_t index = blobs.size();
  blob_indices_.emplace(blob.digest, index);
  blobs.push_back(std::move(blob));
  return index;
}

bool operator==(const Application& a, const Application& b) {
  return a.compiler_version == b.compiler_version && a.blobs == b.blobs && a.tiles == b.tiles &&
         a.inputs == b.inputs && a.outputs == b.outputs && a.weights == b.weights &&
         a.host_exchange == b.host_exchange && a.entry_points == b.entry_points &&
         a.device_config_writes == b.device_config_writes;
}

}  // namespace qel_package
