// Writing and strictly reading the stand-in ".gp" container.
#include "qel_standin/gp_container.hpp"

#include <cstring>

#include "qel_support/bytes.hpp"

namespace qel_standin {
namespace {

// Takes one length-prefixed part off the front of `bytes`.
std::expected<std::span<const std::uint8_t>, std::string> take_part(
    std::span<const std::uint8_t>& bytes, const char* what) {
  // The length is read without consuming it, which is why the span is advanced by four bytes
  // separately below.
  const auto length = qel_support::read_le<std::uint32_t>(bytes);
  if (!length) return std::unexpected(std::string("truncated ") + what + " length");
  bytes = bytes.subspan(4);
  // The size check has to come before first(), which cannot take a count larger than the span.
  if (bytes.size() < *length) return std::unexpected(std::string("truncated ") + what);
  const auto part = bytes.first(*length);
  // The caller's span moves past the part, so repeated calls take the parts in their stored order.
  bytes = bytes.subspan(*length);
  return part;
}

}  // namespace

// Lays out the container as the magic bytes, a 4-byte little-endian metadata length, the metadata,
// a 4-byte little-endian object length, then the object; for example, metadata "abc" with an empty
// object gives the magic, 03 00 00 00, "abc", 00 00 00 00.
std::vector<std::uint8_t> write_gp(const GpContents& contents) {
  std::vector<std::uint8_t> out(std::begin(kGpMagic), std::end(kGpMagic));
  qel_support::append_le<std::uint32_t>(out, static_cast<std::uint32_t>(contents.metadata.size()));
  out.insert(out.end(), contents.metadata.begin(), contents.metadata.end());
  qel_support::append_le<std::uint32_t>(out, static_cast<std::uint32_t>(contents.object.size()));
  out.insert(out.end(), contents.object.begin(), contents.object.end());
  return out;
}

std::expected<GpContents, std::string> read_gp(std::span<const std::uint8_t> bytes) {
  // The size is checked before memcmp so that short input is never compared past its end.
  if (bytes.size() < sizeof kGpMagic || std::memcmp(bytes.data(), kGpMagic, sizeof kGpMagic) != 0) {
    return std::unexpected(std::string("not a .gp container"));
  }
  bytes = bytes.subspan(sizeof kGpMagic);
  // Metadata is taken before the object to match the order write_gp uses.
  auto metadata = take_part(bytes, "metadata");
  if (!metadata) return std::unexpected(metadata.error());
  auto object = take_part(bytes, "object");
  if (!object) return std::unexpected(object.error());
  // Any leftover byte is rejected, so only input laid out exactly as write_gp lays it out is
  // accepted.
  if (!bytes.empty()) return std::unexpected(std::string("trailing bytes after the object"));
  return GpContents{std::string(metadata->begin(), metadata->end()),
                    std::vector<std::uint8_t>(object->begin(), object->end())};
}

}  // namespace qel_standin
