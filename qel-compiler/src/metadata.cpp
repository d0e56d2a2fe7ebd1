// The shared, immutable block behind command metadata.
//
// Block layout: the entries in ascending key order, one after another. An entry is a key code
// byte, then for code 0 the key as a LEB128 length and its characters (codes 1 and up name
// the planners' own keys, kKnownKeys[code - 1]), then the value as a LEB128 length and its
// characters. Maps hold a dozen entries at most, so lookups scan.
#include "qel_compiler/metadata.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>

#include "qel_support/check.hpp"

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

// Codes follow key order, so two planner keys compare by their codes.
static_assert(std::ranges::is_sorted(kKnownKeys));

// The codes of the planners' keys by key length; no three share a length.
constexpr auto kCodesByLength = [] {
  std::array<std::array<std::uint8_t, 3>, 32> table{};
  for (std::size_t i = 0; i < kKnownKeys.size(); ++i) {
    auto& codes = table[kKnownKeys[i].size()];
    *std::ranges::find(codes, 0) = static_cast<std::uint8_t>(i + 1);
  }
  return table;
}();
static_assert(std::ranges::all_of(kKnownKeys, [](std::string_view k) { return k.size() < 32; }));

// Keys and values are a few characters each and a GEMM step's map has eleven of both, so
// their copies and comparisons would be mostly library calls: up to 16 characters move as two
// overlapping words instead, which touch no byte outside either range.
template <typename Word>
[[nodiscard]] Word load_word(const char* at) {
  Word word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

[[nodiscard]] bool same_characters(const char* a, const char* b, std::size_t size) {
  const auto same = [&]<typename Word>(Word, std::size_t offset) {
    return load_word<Word>(a + offset) == load_word<Word>(b + offset);
  };
  if (size >= 8 && size <= 16) {
    return same(std::uint64_t{}, 0) && same(std::uint64_t{}, size - 8);
  }
  if (size >= 4 && size < 8) return same(std::uint32_t{}, 0) && same(std::uint32_t{}, size - 4);
  return std::memcmp(a, b, size) == 0;
}

char* copy_characters(char* out, std::string_view text) {
  const char* in = text.data();
  const std::size_t size = text.size();
  if (size >= 8 && size <= 16) {
    std::memcpy(out, in, 8);
    std::memcpy(out + size - 8, in + size - 8, 8);
  } else if (size >= 4 && size < 8) {
    std::memcpy(out, in, 4);
    std::memcpy(out + size - 4, in + size - 4, 4);
  } else if (size > 0 && size < 4) {
    out[0] = in[0];
    out[size / 2] = in[size / 2];
    out[size - 1] = in[size - 1];
  } else if (size > 16) {
    std::memcpy(out, in, size);
  }
  return out + size;
}

// Every entry of every command is looked up once when its block is built, so the length picks
// the few candidates before any characters are compared.
[[nodiscard]] std::uint8_t key_code(std::string_view key) {
  if (key.size() >= kCodesByLength.size()) return 0;
  for (const std::uint8_t code : kCodesByLength[key.size()]) {
    if (code == 0) break;
    if (same_characters(kKnownKeys[code - 1u].data(), key.data(), key.size())) return code;
  }
  return 0;
}

// The key codes of a list of entries; lists of the planners' size need no allocation.
class KeyCodes {
 public:
  explicit KeyCodes(std::span<const Metadata::Entry> entries) {
    codes_ = std::span<std::uint8_t>(small_.data(), entries.size());
    if (entries.size() > small_.size()) {
      large_.resize(entries.size());
      codes_ = large_;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) codes_[i] = key_code(entries[i].key);
  }
  KeyCodes(const KeyCodes&) = delete;
  KeyCodes& operator=(const KeyCodes&) = delete;

  [[nodiscard]] std::span<const std::uint8_t> get() const { return codes_; }

 private:
  std::array<std::uint8_t, 16> small_;  // written before it is read
  std::vector<std::uint8_t> large_;
  std::span<std::uint8_t> codes_;
};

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

// Sorts by key in place and keeps the last entry of every repeated key; returns how many
// entries remain. Maps hold a dozen entries, so an insertion sort (stable, and without the
// buffer of a merge sort) does.
std::size_t sort_unique(std::span<Metadata::Entry> entries) {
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
  return kept;
}

// Planners list their entries in key order, so most maps need no sorting at all.
[[nodiscard]] bool strictly_ascending(std::span<const Metadata::Entry> entries,
                                      std::span<const std::uint8_t> codes) {
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const bool ascending = codes[i - 1] != 0 && codes[i] != 0 ? codes[i - 1] < codes[i]
                                                              : entries[i - 1].key < entries[i].key;
    if (!ascending) return false;
  }
  return true;
}

// A planner key and any other key compare by codes when both have one; the table's order is
// the keys' order.
[[nodiscard]] bool key_less(std::uint8_t a_code, std::string_view a, std::uint8_t b_code,
                            std::string_view b) {
  return a_code != 0 && b_code != 0 ? a_code < b_code : a < b;
}

[[nodiscard]] std::size_t encoded_size(const Metadata::Entry& e, std::uint8_t code) {
  std::size_t size = 1 + leb128_size(e.value.size()) + e.value.size();
  if (code == 0) size += leb128_size(e.key.size()) + e.key.size();
  return size;
}

char* put_entry(char* out, const Metadata::Entry& e, std::uint8_t code) {
  *out++ = static_cast<char>(code);
  if (code == 0) {
    out = put_leb128(out, e.key.size());
    out = copy_characters(out, e.key);
  }
  out = put_leb128(out, e.value.size());
  return copy_characters(out, e.value);
}

void check_block_size(std::size_t total, std::size_t count) {
  // Kernel annotations of gigabytes, or of more keys than a map counts, are a bug in the
  // caller, not an input to report.
  QEL_CHECK(total <= std::numeric_limits<std::uint32_t>::max() &&
                count <= std::numeric_limits<std::uint16_t>::max(),
            "command metadata exceeds 4 GiB or 65535 entries", total, count);
}

// The reference count in front of a block of its own, and at the start of an arena chunk.
using References = std::atomic<std::uint32_t>;
constexpr std::size_t kHeaderBytes = 8;  // keeps the entries after a count of their own aligned
static_assert(sizeof(References) <= kHeaderBytes);

[[nodiscard]] References& references_at(char* header) {
  return *std::launder(reinterpret_cast<References*>(header));
}

// A block of its own for `bytes`, holding one reference.
[[nodiscard]] char* new_block(std::size_t bytes) {
  auto* header = static_cast<char*>(::operator new(kHeaderBytes + bytes));
  new (header) References(1);
  return header + kHeaderBytes;
}

void release_header(char* header) {
  // Packaging's workers release copies concurrently; the last one frees the block.
  if (references_at(header).fetch_sub(1, std::memory_order_acq_rel) == 1) {
    references_at(header).~References();
    ::operator delete(static_cast<void*>(header));
  }
}

// A copy of a list of entries sorted by key, keeping the last value of a repeated key; lists
// of the planners' size need no allocation.
class SortedCopy {
 public:
  explicit SortedCopy(std::span<const Metadata::Entry> entries) {
    std::span<Metadata::Entry> copy(small_.data(), entries.size());
    if (entries.size() > small_.size()) {
      large_.assign(entries.begin(), entries.end());
      copy = large_;
    } else {
      std::ranges::copy(entries, copy.begin());
    }
    sorted_ = copy.first(sort_unique(copy));
  }
  SortedCopy(const SortedCopy&) = delete;
  SortedCopy& operator=(const SortedCopy&) = delete;

  [[nodiscard]] std::span<const Metadata::Entry> get() const { return sorted_; }

 private:
  std::array<Metadata::Entry, 16> small_;
  std::vector<Metadata::Entry> large_;
  std::span<const Metadata::Entry> sorted_;
};

}  // namespace

MetadataArena::~MetadataArena() {
  if (chunk_ != nullptr) release_header(chunk_);
}

MetadataArena::Room MetadataArena::allocate(std::size_t bytes) {
  if (bytes > kChunkBytes / 4) return {};
  if (chunk_ == nullptr || kChunkBytes - used_ < bytes) {
    if (chunk_ != nullptr) release_header(chunk_);
    chunk_ = static_cast<char*>(::operator new(kChunkBytes));
    new (chunk_) References(1);
    used_ = kHeaderBytes;
  }
  references_at(chunk_).fetch_add(1, std::memory_order_relaxed);
  const Room room{chunk_ + used_, static_cast<std::uint16_t>(used_)};
  used_ += bytes;
  return room;
}

void Metadata::retain() const {
  if (block_ != nullptr) {
    references_at(const_cast<char*>(block_) - header_offset_)
        .fetch_add(1, std::memory_order_relaxed);
  }
}

void Metadata::release() const {
  if (block_ != nullptr) release_header(const_cast<char*>(block_) - header_offset_);
}

void Metadata::adopt(const char* block, std::uint16_t header_offset, std::size_t count,
                     std::size_t bytes) {
  release();
  block_ = block;
  header_offset_ = header_offset;
  count_ = static_cast<std::uint16_t>(count);
  block_bytes_ = static_cast<std::uint32_t>(bytes);
}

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
  const KeyCodes codes(entries);
  if (strictly_ascending(entries, codes.get())) {
    assign_coded(entries, codes.get());
    return;
  }
  assign_sorted(SortedCopy(entries).get());
}

Metadata::Metadata(std::span<const Entry> entries, MetadataArena& arena) {
  const KeyCodes codes(entries);
  if (strictly_ascending(entries, codes.get())) {
    assign_coded(entries, codes.get(), &arena);
    return;
  }
  const SortedCopy sorted(entries);
  const KeyCodes sorted_codes(sorted.get());
  assign_coded(sorted.get(), sorted_codes.get(), &arena);
}

Metadata::Metadata(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<Entry> views;
  views.reserve(entries.size());
  for (const auto& [key, value] : entries) views.push_back(Entry{key, value});
  assign_sorted(std::span<const Entry>(views).first(sort_unique(views)));
}

MetadataKeys::MetadataKeys(std::span<const std::string_view> keys)
    : keys_(keys.begin(), keys.end()) {
  std::vector<Metadata::Entry> entries;
  for (const std::string_view key : keys) entries.push_back({key, {}});
  const KeyCodes codes(entries);
  codes_.assign(codes.get().begin(), codes.get().end());
  ascending_ = strictly_ascending(entries, codes_);
}

Metadata::Metadata(const MetadataKeys& keys, std::span<const std::string_view> values,
                   MetadataArena& arena) {
  QEL_CHECK(values.size() == keys.size(), "a map takes one value per key", values.size(),
            keys.size());
  // Lists of the planners' size stay on the stack.
  std::array<Entry, 16> small;
  std::vector<Entry> large;
  std::span<Entry> entries(small.data(), values.size());
  if (values.size() > small.size()) {
    large.resize(values.size());
    entries = large;
  }
  for (std::size_t i = 0; i < values.size(); ++i) entries[i] = {keys.keys_[i], values[i]};
  if (keys.ascending_) {
    assign_coded(entries, keys.codes_, &arena);
  } else {
    *this = Metadata(entries, arena);
  }
}

std::optional<std::string_view> Metadata::find(std::string_view key) const {
  for (const Entry& e : *this) {
    if (e.key == key) return e.value;
    if (e.key > key) break;  // keys ascend
  }
  return std::nullopt;
}

void Metadata::insert_or_assign(std::string_view key, std::string_view value) {
  const Entry entry{key, value};
  insert_or_assign(std::span<const Entry>(&entry, 1));
}

void Metadata::insert_or_assign(std::span<const Entry> entries) {
  // Callers mostly list their changes in key order; only others are sorted in a copy.
  const KeyCodes entry_codes(entries);
  const bool ascending = strictly_ascending(entries, entry_codes.get());
  std::optional<SortedCopy> sorted;
  std::optional<KeyCodes> sorted_codes;
  if (!ascending) {
    sorted.emplace(entries);
    sorted_codes.emplace(sorted->get());
  }
  const std::span<const Entry> changes = ascending ? entries : sorted->get();
  const std::span<const std::uint8_t> codes = ascending ? entry_codes.get() : sorted_codes->get();
  // Walks the kept entries and the changes in key order, giving `keep` each byte range of
  // kept entries that follow one another and `add` the position of each change and whether it
  // replaces an entry. Kept entries are copied as they are encoded, so only the changes are
  // encoded anew.
  const auto merge = [&](auto keep, auto add) {
    std::size_t c = 0;
    std::uint32_t kept_from = 0;  // start of the kept entries not yet handed to `keep`
    const Iterator last = end();
    for (Iterator it = begin(); it != last && c < changes.size(); ++it) {
      const auto code = static_cast<std::uint8_t>(block_[it.position_]);
      const std::string_view key = it.entry_.key;
      if (key_less(code, key, codes[c], changes[c].key)) continue;  // no change before it
      keep(kept_from, it.position_);
      while (c < changes.size() && key_less(codes[c], changes[c].key, code, key)) add(c++, false);
      if (c < changes.size() && !key_less(code, key, codes[c], changes[c].key)) {
        add(c++, true);
        kept_from = it.next_;
      } else {
        kept_from = it.position_;
      }
    }
    keep(kept_from, block_bytes_);
    while (c < changes.size()) add(c++, false);
  };

  std::size_t total = 0;
  std::uint32_t count = count_;
  merge([&](std::uint32_t from, std::uint32_t to) { total += to - from; },
        [&](std::size_t c, bool replaces) {
          total += encoded_size(changes[c], codes[c]);
          if (!replaces) ++count;
        });
  check_block_size(total, count);
  if (count == 0) return;  // nothing before and nothing added

  // The changes may view the current block; it stays alive until the new one is built.
  char* const block = new_block(total);
  char* out = block;
  merge([&](std::uint32_t from,
            std::uint32_t to) { out = std::copy(block_ + from, block_ + to, out); },
        [&](std::size_t c, bool) { out = put_entry(out, changes[c], codes[c]); });
  adopt(block, kHeaderBytes, count, total);
}

void Metadata::assign_sorted(std::span<const Entry> sorted) {
  const KeyCodes codes(sorted);
  assign_coded(sorted, codes.get());
}

void Metadata::assign_coded(std::span<const Entry> sorted, std::span<const std::uint8_t> codes,
                            MetadataArena* arena) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) total += encoded_size(sorted[i], codes[i]);
  check_block_size(total, sorted.size());
  if (sorted.empty()) {
    adopt(nullptr, 0, 0, 0);
    return;
  }

  MetadataArena::Room room = arena != nullptr ? arena->allocate(total) : MetadataArena::Room{};
  if (room.block == nullptr) room = {new_block(total), kHeaderBytes};
  char* out = room.block;
  for (std::size_t i = 0; i < sorted.size(); ++i) out = put_entry(out, sorted[i], codes[i]);
  adopt(room.block, room.header_offset, sorted.size(), total);
}

bool operator==(const Metadata& a, const Metadata& b) {
  if (a.count_ != b.count_) return false;
  if (a.block_ == b.block_) return true;
  return std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace qel_compiler
