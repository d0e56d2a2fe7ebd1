// Paged storage and word access of the stand-in tile memory.
#include "qel_standin/tile_memory.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "qel_support/bytes.hpp"
#include "qel_support/check.hpp"

namespace qel_standin {

// The page count rounds up to whole pages. For example, base 0x4c000 and end 0x4d001 span 4097
// bytes and need 2 pages. No storage is mapped yet.
TileMemory::TileMemory(Unreserved, std::uint32_t base, std::uint32_t end, std::uint32_t unwritten)
    : base_(base), end_(end), unwritten_(unwritten) {
  QEL_CHECK(end >= base, "tile memory range ends before it starts", base, end);
  // The `std::size_t` widening keeps `end - base + 4095` from wrapping in 32 bits.
  const std::size_t pages = (std::size_t{end} - base + kPageBytes - 1) / kPageBytes;
  stored_.assign(pages, 0);
  storage_bytes_ = pages * kPageBytes;
}

std::expected<TileMemory, TileMemory::Refused> TileMemory::reserve(std::uint32_t base,
                                                                   std::uint32_t end,
                                                                   std::uint32_t unwritten) {
  TileMemory memory(Unreserved{}, base, end, unwritten);
  // An empty range (base equal to end) maps nothing and leaves storage null. Every access to it is
  // either refused or has size 0, so no page is ever touched.
  if (memory.storage_bytes_ == 0) return memory;
  // Address space only: the system backs a page when it is first written, by whichever thread
  // writes it, and takes everything back when the memory goes. No allocator keeps pages
  // around that the tiles no longer need.
  void* mapped = mmap(nullptr, memory.storage_bytes_, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // `errno` is read straight after `mmap` fails, before any other call can change it.
  if (mapped == MAP_FAILED) {
    return std::unexpected(
        Refused{memory.storage_bytes_, std::error_code(errno, std::system_category())});
  }
  memory.storage_ = static_cast<std::uint8_t*>(mapped);
  return memory;
}

namespace {

// The throwing-free constructor path: it converts a refusal into a `QEL_FAIL` carrying the range,
// the bytes asked for and the system's reason.
TileMemory reserved_or_stop(std::uint32_t base, std::uint32_t end, std::uint32_t unwritten) {
  auto memory = TileMemory::reserve(base, end, unwritten);
  if (!memory) {
    const std::size_t bytes = memory.error().bytes;
    const std::string error = memory.error().error.message();
    QEL_FAIL("the system refused the address space of a tile memory", base, end, bytes, error);
  }
  return std::move(*memory);
}

}  // namespace

TileMemory::TileMemory(std::uint32_t base, std::uint32_t end, std::uint32_t unwritten)
    : TileMemory(reserved_or_stop(base, end, unwritten)) {}

TileMemory::~TileMemory() { release(); }

// The moved-from memory keeps its range but loses its mapping, so its destructor unmaps nothing.
TileMemory::TileMemory(TileMemory&& other) noexcept
    : base_(other.base_),
      end_(other.end_),
      unwritten_(other.unwritten_),
      storage_(std::exchange(other.storage_, nullptr)),
      storage_bytes_(std::exchange(other.storage_bytes_, 0)),
      stored_(std::move(other.stored_)) {
  // The page flags are cleared explicitly, because a moved-from vector's contents are not
  // specified.
  other.stored_.clear();
}

TileMemory& TileMemory::operator=(TileMemory&& other) noexcept {
  // Self-assignment returns early; otherwise `release` would unmap the storage it is about to
  // keep.
  if (this == &other) return *this;
  release();
  base_ = other.base_;
  end_ = other.end_;
  unwritten_ = other.unwritten_;
  storage_ = std::exchange(other.storage_, nullptr);
  storage_bytes_ = std::exchange(other.storage_bytes_, 0);
  stored_ = std::move(other.stored_);
  other.stored_.clear();
  return *this;
}

void TileMemory::release() {
  // `storage_bytes_` is the exact length passed to `mmap`, as `munmap` requires.
  if (storage_ != nullptr) munmap(storage_, storage_bytes_);
  storage_ = nullptr;
  storage_bytes_ = 0;
}

template <class Visit>
void TileMemory::for_each_piece(std::uint32_t address, std::size_t size, Visit&& visit) const {
  // The caller has already checked `contains`, so `offset` fits and every piece stays inside the
  // mapped pages.
  std::size_t offset = address - base_;
  std::size_t done = 0;
  while (done < size) {
    const std::size_t in_page = offset % kPageBytes;
    // Each piece ends at the page boundary or at the end of the access. For example, offset 4094
    // and size 6 give pieces (page 0, 4094, 2) and (page 1, 0, 4).
    const std::size_t length = std::min(size - done, kPageBytes - in_page);
    visit(offset / kPageBytes, in_page, length, done);
    offset += length;
    done += length;
  }
}

void TileMemory::fill_unwritten(std::size_t address, std::span<std::uint8_t> out) const {
  // The all-zero pattern is the default, and a plain memset covers it.
  if (unwritten_ == 0) {
    std::memset(out.data(), 0, out.size());
    return;
  }
  // The pattern repeats every four bytes of address.
  std::array<std::uint8_t, 4> groups{};
  // The four bytes start at `address`'s own phase. With pattern 0x11223344 and an address ≡ 2 (mod
  // 4), the repeating group is 22 11 44 33.
  for (std::size_t i = 0; i < groups.size(); ++i) groups[i] = unwritten_byte(address + i);
  std::size_t i = 0;
  for (; i + 4 <= out.size(); i += 4) std::memcpy(out.data() + i, groups.data(), 4);
  for (; i < out.size(); ++i) out[i] = groups[i % 4];
}

TileMemory::Page TileMemory::page_contents(std::size_t index) const {
  Page page;
  if (stored_[index] != 0) {
    std::memcpy(page.data(), storage_ + index * kPageBytes, kPageBytes);
  } else {
    fill_unwritten(std::size_t{base_} + index * kPageBytes, page);
  }
  return page;
}

// The first write to a page marks it as stored. Until then its bytes exist only as the pattern,
// and the mapping is never read for that page.
std::uint8_t* TileMemory::page_for_write(std::size_t index, bool whole) {
  std::uint8_t* page = storage_ + index * kPageBytes;
  if (stored_[index] == 0) {
    stored_[index] = 1;
    // The bytes of the page that this write does not reach still read as never written; a write
    // of the whole page (a tile image, a block of data) leaves none.
    if (!whole) fill_unwritten(std::size_t{base_} + index * kPageBytes, {page, kPageBytes});
  }
  return page;
}

std::uint32_t TileMemory::read32_across_pages(std::uint32_t address) const {
  std::array<std::uint8_t, 4> bytes{};
  [[maybe_unused]] const bool inside = read(address, bytes);
  return qel_support::load_le<std::uint32_t>(bytes);
}

bool TileMemory::write32(std::uint32_t address, std::uint32_t value) {
  // Refused writes never reach `write`, so no page is marked or filled.
  if (address % 4 != 0 || !contains(address, 4)) return false;
  return write(address, qel_support::le_bytes(value));
}

bool TileMemory::write(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  // A rejected write returns before touching anything, so a partly fitting write leaves memory
  // unchanged.
  if (!contains(address, bytes.size())) return false;
  for_each_piece(address, bytes.size(),
                 [&](std::size_t page, std::size_t in_page, std::size_t length, std::size_t from) {
                   // A piece covers a whole page only when its length is 4096, and only then is
                   // the pattern fill skipped.
                   std::memcpy(page_for_write(page, length == kPageBytes) + in_page,
                               bytes.data() + from, length);
                 });
  return true;
}

bool TileMemory::read(std::uint32_t address, std::span<std::uint8_t> out) const {
  if (!contains(address, out.size())) return false;
  for_each_piece(address, out.size(),
                 [&](std::size_t page, std::size_t in_page, std::size_t length, std::size_t to) {
                   // Unwritten pages are synthesised from the pattern, so reading never makes a
                   // page resident.
                   if (stored_[page] != 0) {
                     std::memcpy(out.data() + to, storage_ + page * kPageBytes + in_page, length);
                   } else {
                     fill_unwritten(std::size_t{base_} + page * kPageBytes + in_page,
                                    out.subspan(to, length));
                   }
                 });
  return true;
}

std::size_t TileMemory::resident_pages() const {
  // Written pages are flagged with 1, so counting 1s counts resident pages.
  return static_cast<std::size_t>(std::ranges::count(stored_, std::uint8_t{1}));
}

bool operator==(const TileMemory& a, const TileMemory& b) {
  // Equal ranges give equal page counts, so indexing `b.stored_` by `a`'s size stays in bounds.
  if (a.base_ != b.base_ || a.end_ != b.end_) return false;
  for (std::size_t i = 0; i < a.stored_.size(); ++i) {
    // Two untouched pages with the same pattern are equal without copying anything.
    if (a.stored_[i] == 0 && b.stored_[i] == 0 && a.unwritten_ == b.unwritten_) continue;
    const TileMemory::Page left = a.page_contents(i);
    const TileMemory::Page right = b.page_contents(i);
    // The last page may reach past the end; only the bytes inside the range count.
    const std::size_t length = std::min<std::size_t>(TileMemory::kPageBytes,
                                                     a.end_ - a.base_ - i * TileMemory::kPageBytes);
    if (!std::equal(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(length),
                    right.begin())) {
      return false;
    }
  }
  return true;
}

}  // namespace qel_standin
