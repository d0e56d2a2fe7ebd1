// Command metadata: an ordered map from text key to text value, iterated in ascending key
// order, that copies in constant time.
//
// The default MLP carries about 340,000 kernel commands with up to eleven entries each, and
// lowering copies every one into its tile program. A node-based map would cost about a
// kilobyte per command and again per copy; here all entries of one map sit in one immutable
// block that copies share. In the block the planners' own keys ("label", "rows", ...) take
// one byte, other keys and all values a length byte or two and their characters, so a GEMM
// step's eleven entries take about 110 bytes and a copy takes none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel_compiler {

class Metadata;

// Blocks for many maps built one after another, carved out of large shared chunks instead of
// one heap block each: the GEMM planner builds a map per command, and a block of its own
// would cost an allocation, a reference count and a header per map. A chunk is freed with the
// last map (or copy) built in it, so a single surviving map keeps its whole chunk alive. One
// thread at a time builds through an arena; the maps themselves are shared like any others.
class MetadataArena {
 public:
  MetadataArena() = default;
  MetadataArena(const MetadataArena&) = delete;
  MetadataArena& operator=(const MetadataArena&) = delete;
  ~MetadataArena();

 private:
  friend class Metadata;
  // Room for a block of `bytes` in the current chunk, counted as one reference to the chunk,
  // and the block's distance from the chunk's reference count; nothing for a block larger
  // than a quarter chunk, which gets a block of its own.
  struct Room {
    char* block = nullptr;
    std::uint16_t header_offset = 0;
  };
  [[nodiscard]] Room allocate(std::size_t bytes);

  // Holds some six hundred GEMM maps; offsets within it fit 16 bits.
  static constexpr std::size_t kChunkBytes = 64 * 1024;
  char* chunk_ = nullptr;  // holds a reference of the arena's own while it is current
  std::size_t used_ = 0;
};

// The keys of many maps built one after another with the same keys in the same order, looked
// up once: the GEMM planner builds some 330,000 maps of the same eleven keys, and finding each
// key's code and checking their order per map took longer than writing the map. The keys'
// characters must outlive the object (literals, say).
class MetadataKeys {
 public:
  explicit MetadataKeys(std::span<const std::string_view> keys);

  [[nodiscard]] std::size_t size() const { return keys_.size(); }

 private:
  friend class Metadata;
  std::vector<std::string_view> keys_;
  std::vector<std::uint8_t> codes_;
  bool ascending_ = false;  // strictly, so that the keys' order is the map's
};

class Metadata {
 public:
  struct Entry {
    std::string_view key;
    std::string_view value;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // Yields entries in ascending key order; the views stay valid while any copy of the map
  // that shares the block is alive.
  class Iterator {
   public:
    using value_type = Entry;
    using reference = Entry;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;

    Iterator() = default;
    [[nodiscard]] Entry operator*() const { return entry_; }
    Iterator& operator++();
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) {
      return a.position_ == b.position_;
    }

   private:
    friend class Metadata;
    Iterator(const char* block, std::uint32_t position, std::uint32_t end);
    const char* block_ = nullptr;
    std::uint32_t position_ = 0;  // start of the current entry; `end_` when done
    std::uint32_t next_ = 0;      // start of the next entry
    std::uint32_t end_ = 0;
    Entry entry_;
  };

  Metadata() = default;
  Metadata(const Metadata& other) noexcept
      : block_(other.block_),
        block_bytes_(other.block_bytes_),
        count_(other.count_),
        header_offset_(other.header_offset_) {
    retain();
  }
  Metadata(Metadata&& other) noexcept
      : block_(std::exchange(other.block_, nullptr)),
        block_bytes_(std::exchange(other.block_bytes_, 0)),
        count_(std::exchange(other.count_, 0)),
        header_offset_(std::exchange(other.header_offset_, 0)) {}
  Metadata& operator=(Metadata other) noexcept {
    std::swap(block_, other.block_);
    std::swap(block_bytes_, other.block_bytes_);
    std::swap(count_, other.count_);
    std::swap(header_offset_, other.header_offset_);
    return *this;
  }
  ~Metadata() { release(); }

  // When a key repeats, the later value wins, as with repeated insert_or_assign.
  Metadata(std::initializer_list<Entry> entries);
  explicit Metadata(std::span<const Entry> entries);
  // The same, with the block taken from `arena`.
  Metadata(std::span<const Entry> entries, MetadataArena& arena);
  explicit Metadata(const std::vector<std::pair<std::string, std::string>>& entries);
  // The map of `keys` with `values`, the value of each key at its position, its block taken
  // from `arena`; the same map as one built from those entries.
  Metadata(const MetadataKeys& keys, std::span<const std::string_view> values,
           MetadataArena& arena);

  [[nodiscard]] std::size_t size() const { return count_; }
  [[nodiscard]] bool empty() const { return count_ == 0; }
  [[nodiscard]] std::optional<std::string_view> find(std::string_view key) const;
  [[nodiscard]] bool contains(std::string_view key) const { return find(key).has_value(); }

  // Adds the entry or replaces the value of an existing key. Builds a new block, so copies
  // taken before keep their old contents.
  void insert_or_assign(std::string_view key, std::string_view value);
  // The same for several entries at once, building one block: entries already in the map are
  // copied as they are, and a key repeated in `entries` takes its last value.
  void insert_or_assign(std::span<const Entry> entries);

  [[nodiscard]] Iterator begin() const { return Iterator(block_, 0, block_bytes_); }
  [[nodiscard]] Iterator end() const { return Iterator(block_, block_bytes_, block_bytes_); }

  // Bytes of the shared block, for memory accounting.
  [[nodiscard]] std::size_t block_bytes() const { return block_bytes_; }

  friend bool operator==(const Metadata& a, const Metadata& b);

 private:
  // Builds the block from entries already sorted by key with no key repeated.
  void assign_sorted(std::span<const Entry> sorted);
  // The same, with every entry's key code (0 for a key outside the planners' table) known.
  void assign_coded(std::span<const Entry> sorted, std::span<const std::uint8_t> codes,
                    MetadataArena* arena = nullptr);

  // Makes this map the block's, whose reference count lies `header_offset` bytes before it,
  // taking over one reference, and lets the old block go.
  void adopt(const char* block, std::uint16_t header_offset, std::size_t count, std::size_t bytes);
  void retain() const;
  void release() const;  // frees the block (or its chunk) with its last reference

  // Every kernel command and its lowered copy hold a map, so a map is a pointer and three
  // numbers: 16 bytes. A block is the entries' bytes behind a reference count, which is either
  // the block's own or its arena chunk's.
  const char* block_ = nullptr;  // null for the empty map
  std::uint32_t block_bytes_ = 0;
  std::uint16_t count_ = 0;
  std::uint16_t header_offset_ = 0;
};
static_assert(sizeof(Metadata) == 16);

}  // namespace qel_compiler
