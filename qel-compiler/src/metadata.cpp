// The shared, immutable block behind command metadata.
//
// Block layout: 2 * count + 1 unsigned 32-bit offsets from the block start, then the
// characters. Entry i has its key in [offset(2i), offset(2i+1)) and its value in
// [offset(2i+1), offset(2i+2)).
#include "qel_compiler/metadata.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace qel_compiler {
namespace {

// Sorts by key and keeps the last entry of every repeated key.
std::vector<Metadata::Entry> sorted_unique(std::vector<Metadata::Entry> entries) {
  std::stable_sort(
      entries.begin(), entries.end(),
      [](const Metadata::Entry& a, const Metadata::Entry& b) { return a.key < b.key; });
  std::vector<Metadata::Entry> out;
  out.reserve(entries.size());
  for (const Metadata::Entry& e : entries) {
    if (!out.empty() && out.back().key == e.key) {
      out.back() = e;
    } else {
      out.push_back(e);
    }
  }
  return out;
}

}  // namespace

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
  // Binary search over the sorted keys; maps are small, but lookups run per command.
  std::size_t low = 0;
  std::size_t high = count_;
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    const Entry e = entry(mid);
    if (e.key == key) return e.value;
    if (e.key < key) {
      low = mid + 1;
    } else {
      high = mid;
    }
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
  if (sorted.empty()) {
    block_.reset();
    count_ = 0;
    block_bytes_ = 0;
    return;
  }
  const std::size_t table_bytes = (2 * sorted.size() + 1) * sizeof(std::uint32_t);
  std::size_t total = table_bytes;
  for (const Entry& e : sorted) total += e.key.size() + e.value.size();
  if (total > std::numeric_limits<std::uint32_t>::max()) {
    // Kernel annotations of gigabytes are a bug in the caller, not an input to report.
    std::fputs("command metadata exceeds 4 GiB\n", stderr);
    std::abort();
  }

  auto block = std::make_shared_for_overwrite<char[]>(total);
  std::size_t cursor = table_bytes;
  std::size_t slot = 0;
  auto put_offset = [&](std::size_t value) {
    const auto v = static_cast<std::uint32_t>(value);
    std::memcpy(block.get() + slot * sizeof(std::uint32_t), &v, sizeof v);
    ++slot;
  };
  for (const Entry& e : sorted) {
    put_offset(cursor);
    std::memcpy(block.get() + cursor, e.key.data(), e.key.size());
    cursor += e.key.size();
    put_offset(cursor);
    std::memcpy(block.get() + cursor, e.value.data(), e.value.size());
    cursor += e.value.size();
  }
  put_offset(cursor);

  block_ = std::move(block);
  count_ = static_cast<std::uint32_t>(sorted.size());
  block_bytes_ = static_cast<std::uint32_t>(total);
}

std::uint32_t Metadata::offset(std::size_t slot) const {
  std::uint32_t v = 0;
  std::memcpy(&v, block_.get() + slot * sizeof(std::uint32_t), sizeof v);
  return v;
}

Metadata::Entry Metadata::entry(std::size_t index) const {
  const std::uint32_t key_start = offset(2 * index);
  const std::uint32_t value_start = offset(2 * index + 1);
  const std::uint32_t value_end = offset(2 * index + 2);
  const char* base = block_.get();
  return Entry{std::string_view(base + key_start, value_start - key_start),
               std::string_view(base + value_start, value_end - value_start)};
}

bool operator==(const Metadata& a, const Metadata& b) {
  if (a.count_ != b.count_) return false;
  if (a.block_ == b.block_) return true;
  return std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace qel_compiler
