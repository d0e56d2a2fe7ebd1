// One tile's memory for the stand-in card: a tile address range in one reservation of address
// space whose 4 KiB pages the system backs only once they are written, so that a card of 1472
// tiles costs what its tiles hold rather than 0.9 GB. Bytes never written read as a fixed word
// pattern, zero unless the owner chooses another (the card model's poison). Accesses outside the
// range, and word accesses off word alignment, are refused.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "qel_support/bytes.hpp"
#include "qel_support/tile_memory_map.hpp"

namespace qel_standin {

class TileMemory {
 public:
  static constexpr std::uint32_t kPageBytes = 4096;

  // The system would not give the address space: how many bytes were asked for, and why not.
  struct Refused {
    std::size_t bytes;
    std::error_code error;
  };

  // Memory for tile addresses base up to, not including, end, in which every word-aligned word
  // that nothing wrote reads as `unwritten` (little-endian, so its bytes repeat by address
  // modulo 4); or the system's refusal of its address space, which a host with strict
  // overcommit or an address-space limit may give.
  [[nodiscard]] static std::expected<TileMemory, Refused> reserve(
      std::uint32_t base = qel_support::tile_memory::kBase,
      std::uint32_t end = qel_support::tile_memory::kEnd, std::uint32_t unwritten = 0);
  // The same for tests and tools, which stop when the system refuses.
  explicit TileMemory(std::uint32_t base = qel_support::tile_memory::kBase,
                      std::uint32_t end = qel_support::tile_memory::kEnd,
                      std::uint32_t unwritten = 0);
  ~TileMemory();
  TileMemory(TileMemory&& other) noexcept;
  TileMemory& operator=(TileMemory&& other) noexcept;
  TileMemory(const TileMemory&) = delete;
  TileMemory& operator=(const TileMemory&) = delete;

  [[nodiscard]] std::uint32_t base() const { return base_; }
  [[nodiscard]] std::uint32_t end() const { return end_; }
  [[nodiscard]] std::uint32_t unwritten() const { return unwritten_; }
  // True when address .. address + size lies inside the memory.
  [[nodiscard]] bool contains(std::uint32_t address, std::uint64_t size) const {
    // Written so that nothing can overflow: offset >= count || count - offset < size.
    if (address < base_) return false;
    const std::uint64_t offset = address - base_;
    const std::uint64_t count = end_ - base_;
    return offset <= count && count - offset >= size;
  }

  // Absent when the word lies outside the memory or the address is not a multiple of 4.
  // Inline: every instruction fetch comes here, and a word inside one page is read in place.
  [[nodiscard]] std::optional<std::uint32_t> read32(std::uint32_t address) const {
    if (address % 4 != 0 || !contains(address, 4)) return std::nullopt;
    const std::size_t offset = address - base_;
    if (offset % kPageBytes > kPageBytes - 4) return read32_across_pages(address);
    const std::size_t page = offset / kPageBytes;
    if (stored_[page] == 0) return unwritten_;
    return qel_support::load_le<std::uint32_t>(
        std::span<const std::uint8_t>(storage_ + page * kPageBytes, kPageBytes),
        offset % kPageBytes);
  }
  // False, with nothing written, in the same cases.
  [[nodiscard]] bool write32(std::uint32_t address, std::uint32_t value);
  // Copies bytes to address; false, with nothing written, when they do not fit.
  [[nodiscard]] bool write(std::uint32_t address, std::span<const std::uint8_t> bytes);
  // Copies bytes from address into `out`; false, with `out` untouched, when they do not fit.
  [[nodiscard]] bool read(std::uint32_t address, std::span<std::uint8_t> out) const;

  // Pages that hold storage (written at least once).
  [[nodiscard]] std::size_t resident_pages() const;

  // Equal ranges that read the same everywhere, whichever pages hold storage.
  friend bool operator==(const TileMemory& a, const TileMemory& b);

 private:
  using Page = std::array<std::uint8_t, kPageBytes>;

  // The range and its pattern, without storage yet.
  struct Unreserved {};
  TileMemory(Unreserved, std::uint32_t base, std::uint32_t end, std::uint32_t unwritten);

  // Calls visit(page index, offset in page, length, offset in the caller's buffer) for each
  // page piece of an access already known to lie inside the memory.
  template <class Visit>
  void for_each_piece(std::uint32_t address, std::size_t size, Visit&& visit) const;
  // The page's storage, marked written; `whole`: the caller writes every byte of it, so a page
  // written for the first time is not filled with the unwritten pattern first.
  std::uint8_t* page_for_write(std::size_t index, bool whole);
  // Only a base that is not word aligned lets an aligned word straddle two pages.
  [[nodiscard]] std::uint32_t read32_across_pages(std::uint32_t address) const;

  // The byte that reads at `address` when nothing wrote it.
  [[nodiscard]] std::uint8_t unwritten_byte(std::size_t address) const {
    return qel_support::le_bytes(unwritten_)[address % 4];
  }
  // Writes what `out.size()` bytes from `address` read as when nothing wrote them.
  void fill_unwritten(std::size_t address, std::span<std::uint8_t> out) const;
  // What page `index` reads as.
  [[nodiscard]] Page page_contents(std::size_t index) const;
  void release();

  std::uint32_t base_;
  std::uint32_t end_;
  std::uint32_t unwritten_;
  // Whole pages from base_; only the pages marked in stored_ were ever written (and touched).
  std::uint8_t* storage_ = nullptr;
  std::size_t storage_bytes_ = 0;
  std::vector<std::uint8_t> stored_;
};

}  // namespace qel_standin
