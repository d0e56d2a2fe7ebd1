// Whole-file reads and writes through binary streams.
#include "qel_support_testing/files.hpp"

#include <fstream>
#include <iterator>

namespace qel_support_testing {

// The stream is a temporary, so the file is flushed and closed before the call returns; trunc
// replaces any earlier contents.
void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Binary mode keeps bytes as stored, with no newline translation. The istreambuf iterators copy up
// to end of file, so an empty file gives an empty vector.
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// This is the same read as read_bytes, into a string; CR-LF pairs come back unchanged.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace qel_support_testing
