// The shared, immutable block behind command metadata.
//
// Block layout: the entries in ascending key order, one after another. An entry is a key code
// byte, then for code 0 the key as a LEB128 length and its characters (codes 1 and up name
// the planners' own keys, kKnownKeys[code - 1]), then the value as a LEB128 length and its
// characters. Maps hold a dozen entries at most, so lookups scan.
#include "qel_compiler/metadata.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace qel_compiler {
namespace {

// Keys that the GEMM, MLP and GeLU planners give their commands; a key's code is its position
// plus one. Blocks never leave the process, so the table may change freely.
constexpr std::array<std::string_view, 13> kKnownKeys{
    "block_dimension",
    "bytes",
    "columns",
    "inner_block",
    "inner_block_dimension",
    "label",
    "layer",
    "output_block_column",
    "output_block_row",
    "output_bytes",
    "row_start",
    "rows",
    "wave",
};

[[nodiscard]] std::uint8_t key_code(std::string_view key) {
  const auto found = std::find(kKnownKeys.begin(), kKnownKeys.end(), key);
  return found == kKnownKeys.end() ? 0 : static_cast<std::uint8_t>(found - kKnownKeys.begin() + 1);
}

[[nodiscard]] std::size_t leb128_size(std::size_t value) {
  std::size_t bytes = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++bytes;
  }
  return bytes;
}

char* put_leb128(char* out, std::size_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<char>(value);
  return out;
}

[[nodiscard]] std::uint32_t get_leb128(const char* block, std::uint32_t& position) {
  std::uint32_t value = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto byte = static_cast<std::uint8_t>(block[position++]);
    value |= static_cast<std::uint32_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return value;
  }
}

// Sorts by key and keeps the last entry of every repeated key. Maps hold a dozen entries, so
// an insertion sort in place (stable, and without the buffer of a merge sort) does.
std::vector<Metadata::Entry> sorted_unique(std::vector<Metadata::Entry> entries) {
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const Metadata::Entry moving = entries[i];
    std::size_t j = i;
    for (; j > 0 && moving.key < entries[j - 1].key; --j) entries[j] = entries[j - 1];
    entries[j] = moving;
  }
  std::size_t kept = 0;
  for (const Metadata::Entry& e : entries) {
    if (kept != 0 && entries[kept - 1].key == e.key) {
      entries[kept - 1] = e;
    } else {
      entries[kept++] = e;
    }
  }
  entries.resize(kept);
  return entries;
}

}  // namespace

Metadata::Iterator::Iterator(const char* block, std::uint32_t position, std::uint32_t end)
    : block_(block), position_(position), next_(position), end_(end) {
  ++*this;
}

Metadata::Iterator& Metadata::Iterator::operator++() {
  position_ = next_;
  if (position_ >= end_) return *this;
  std::uint32_t at = position_;
  const auto code = static_cast<std::uint8_t>(block_[at++]);
  if (code != 0) {
    entry_.key = kKnownKeys[code - 1u];
  } else {
    const std::uint32_t length = get_leb128(block_, at);
    entry_.key = std::string_view(block_ + at, length);
    at += length;
  }
  const std::uint32_t length = get_leb128(block_, at);
  entry_.value = std::string_view(block_ + at, length);
  next_ = at + length;
  return *this;
}

Metadata::Metadata(std::initializer_list<Entry> entries)
    : Metadata(std::span<const Entry>(entries.begin(), entries.size())) {}

Metadata::Metadata(std::span<const Entry> entries) {
  assign_sorted(sorted_unique(std::vector<Entry>(entries.begin(), entries.end())));
}

Metadata::Metadata(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<Entry> views;
  views.reserve(entries.size());
  for (const auto& [key, value] : entries) views.push_back(Entry{key, value});
  assign_sorted(sorted_unique(std::move(views)));
}

std::optional<std::string_view> Metadata::find(std::string_view key) const {
  for (const Entry& e : *this) {
    if (e.key == key) return e.value;
    if (e.key > key) break;  // keys ascend
  }
  return std::nullopt;
}

void Metadata::insert_or_assign(std::string_view key, std::string_view value) {
  std::vector<Entry> entries;
  entries.reserve(count_ + 1u);
  bool placed = false;
  for (const Entry& e : *this) {
    if (!placed && key <= e.key) {
      entries.push_back(Entry{key, value});
      placed = true;
      if (key == e.key) continue;
    }
    entries.push_back(e);
  }
  if (!placed) entries.push_back(Entry{key, value});
  // The views may point into the current block; it stays alive until the new one is built.
  assign_sorted(entries);
}

void Metadata::assign_sorted(std::span<const Entry> sorted) {
  // Each key is looked up once, for the size and for the encoding; maps that fit the small
  // table (all that the planners make) need no allocation for it.
  std::array<std::uint8_t, 16> small_codes{};
  std::vector<std::uint8_t> large_codes;
  std::span<std::uint8_t> codes(small_codes.data(), sorted.size());
  if (sorted.size() > small_codes.size()) {
    large_codes.resize(sorted.size());
    codes = large_codes;
  }
  std::size_t total = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const Entry& e = sorted[i];
    codes[i] = key_code(e.key);
    total += 1 + leb128_size(e.value.size()) + e.value.size();
    if (codes[i] == 0) total += leb128_size(e.key.size()) + e.key.size();
  }
  if (total > std::numeric_limits<std::uint32_t>::max()) {
    // Kernel annotations of gigabytes are a bug in the caller, not an input to report.
    std::fputs("command metadata exceeds 4 GiB\n", stderr);
    std::abort();
  }
  if (sorted.empty()) {
    block_.reset();
    count_ = 0;
    block_bytes_ = 0;
    return;
  }

  auto block = std::make_shared_for_overwrite<char[]>(total);
  char* out = block.get();
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const Entry& e = sorted[i];
    const std::uint8_t code = codes[i];
    *out++ = static_cast<char>(code);
    if (code == 0) {
      out = put_leb128(out, e.key.size());
      out = std::copy(e.key.begin(), e.key.end(), out);
    }
    out = put_leb128(out, e.value.size());
    out = std::copy(e.value.begin(), e.value.end(), out);
  }

  block_ = std::move(block);
  count_ = static_cast<std::uint32_t>(sorted.size());
  block_bytes_ = static_cast<std::uint32_t>(total);
}

bool operator==(const Metadata& a, const Metadata& b) {
  if (a.count_ != b.count_) return false;
  if (a.block_ == b.block_) return true;
  return std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace qel_compiler
