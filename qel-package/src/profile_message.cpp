// The cycle profile's message, laid out and written without a message builder. The default
// network's profile is three quarters of a gigabyte in forty million objects; a builder makes
// them one at a time on one thread and then copies every segment into the file. Here the
// objects lie exactly where the standard builder puts them (same segments, same far pointers,
// same bytes), but the layout is worked out first from the objects' sizes, and the tiles'
// samples are then written straight into the file's image on the worker pool.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "qel_package/profile.hpp"
#include "qel_support/check.hpp"
#include "qel_support/parallel.hpp"

namespace qel_package {
namespace {

using Word = std::uint64_t;

// The builder's limits and its first segment.
constexpr std::uint64_t kMaxSegmentWords = (std::uint64_t{1} << 29) - 1;
constexpr std::uint64_t kMaxTextBytes = (std::uint64_t{1} << 29) - 2;  // with its NUL
constexpr std::uint64_t kFirstSegmentWords = 1024;

// Struct sizes of the profile schema, in words: data, pointers.
constexpr std::uint16_t kProfileData = 2, kProfilePointers = 1;
constexpr std::uint16_t kTileData = 1, kTilePointers = 1;
constexpr std::uint16_t kSampleData = 1, kSamplePointers = 1;
constexpr std::uint16_t kStepData = 2, kStepPointers = 3;
constexpr std::uint16_t kEntryData = 0, kEntryPointers = 2;

// Element sizes of list pointers.
constexpr Word kByteElements = 2;
constexpr Word kInlineComposite = 7;

// A word of the message: segment and word within it.
struct Place {
  std::uint32_t segment = 0;
  std::uint64_t word = 0;
  [[nodiscard]] Place plus(std::uint64_t words) const { return {segment, word + words}; }
};

// Where an object went. An object that did not fit in its pointer's segment lies in another one
// behind a landing pad, which the pointer reaches as a far pointer.
struct Allocation {
  Place object;
  std::optional<Place> pad;
};

// The standard builder's arena: segments are taken from the front, an object goes into its
// pointer's segment when it fits there, else into the newest segment with a landing pad, else
// into a new segment at least as large as all before it together.
class Arena {
 public:
  struct Segment {
    std::uint64_t capacity = 0;
    std::uint64_t used = 0;
  };

  // The root pointer, the first word of the first segment.
  Place root() {
    add_segment(1);
    return {0, take(0, 1).value()};
  }

  // Objects are never larger than the builder's limit allows: the sizes were checked first.
  Allocation allocate(std::uint32_t parent, std::uint64_t words) {
    if (const auto at = take(parent, words)) return {{parent, *at}, std::nullopt};
    auto at = take(with_space_, words + 1);
    if (!at) {
      add_segment(words + 1);
      at = take(with_space_, words + 1);
    }
    return {{with_space_, *at + 1}, Place{with_space_, *at}};
  }

  // `words` taken at once from the newest segment when they fit there, for objects that all
  // lie in it one after the other.
  std::optional<Place> take_newest(std::uint64_t words) {
    const auto at = take(with_space_, words);
    if (!at) return std::nullopt;
    return Place{with_space_, *at};
  }
  [[nodiscard]] std::uint32_t newest() const { return with_space_; }
  [[nodiscard]] const std::vector<Segment>& segments() const { return segments_; }

 private:
  std::optional<std::uint64_t> take(std::uint32_t segment, std::uint64_t words) {
    Segment& s = segments_[segment];
    if (s.capacity - s.used < words) return std::nullopt;
    const std::uint64_t at = s.used;
    s.used += words;
    return at;
  }

  void add_segment(std::uint64_t minimum) {
    const std::uint64_t size = std::max(minimum, next_size_);
    next_size_ = segments_.empty() ? size : std::min(next_size_ + size, kMaxSegmentWords);
    segments_.push_back({.capacity = size, .used = 0});
    with_space_ = static_cast<std::uint32_t>(segments_.size() - 1);
  }

  std::vector<Segment> segments_;
  std::uint32_t with_space_ = 0;
  std::uint64_t next_size_ = kFirstSegmentWords;
};

// Objects one after the other in one segment, from a start that the arena gave.
class Sequence {
 public:
  explicit Sequence(Place start) : next_(start) {}
  Allocation allocate(std::uint32_t parent, std::uint64_t words) {
    // A bug in the layout: the writer would put objects where the file's segment sizes do not.
    QEL_CHECK(parent == next_.segment, "profile layout: object outside its tile's segment", parent,
              next_.segment);
    const Place at = next_;
    next_.word += words;
    return {at, std::nullopt};
  }
  [[nodiscard]] Place next() const { return next_; }

 private:
  Place next_;
};

// The message's words as they will lie in the file, zero where nothing is written. Pages that
// nothing writes take no memory: into a regular file, most tiles write theirs elsewhere.
class Image {
 public:
  Image(std::span<Word> words, std::vector<std::uint64_t> segment_starts)
      : words_(words), starts_(std::move(segment_starts)) {}
  Word& at(Place place) { return words_[index(place)]; }
  std::uint8_t* bytes(Place place) { return reinterpret_cast<std::uint8_t*>(&at(place)); }
  // The word's index in the file.
  [[nodiscard]] std::uint64_t index(Place place) const {
    return starts_[place.segment] + place.word;
  }
  // Words [from, to) as the file holds them.
  [[nodiscard]] std::span<const std::uint8_t> file_bytes(std::uint64_t from,
                                                         std::uint64_t to) const {
    const auto words = words_.subspan(from, to - from);
    return {reinterpret_cast<const std::uint8_t*>(words.data()), words.size_bytes()};
  }

 private:
  std::span<Word> words_;
  std::vector<std::uint64_t> starts_;
};

// One tile's words of one piece, [from, from + size), in a buffer of the tile's own, and the
// tile's entry in the tile list, which lies elsewhere, in the image.
class TileWindow {
 public:
  TileWindow(Image& image, std::uint64_t from, std::span<Word> words)
      : image_(image), from_(from), words_(words) {}
  Word& at(Place place) {
    const std::uint64_t in_window = image_.index(place) - from_;  // wraps below the window
    return in_window < words_.size() ? words_[in_window] : image_.at(place);
  }
  std::uint8_t* bytes(Place place) { return reinterpret_cast<std::uint8_t*>(&at(place)); }

 private:
  Image& image_;
  std::uint64_t from_;
  std::span<Word> words_;
};

Word pointer_bits(std::uint64_t kind, std::int64_t offset, Word upper) {
  return (static_cast<Word>(static_cast<std::uint32_t>(offset * 4)) | kind) | upper << 32;
}
constexpr Word kStructKind = 0, kListKind = 1, kFarKind = 2;

Word struct_upper(std::uint16_t data, std::uint16_t pointers) {
  return Word{data} | Word{pointers} << 16;
}
Word list_upper(Word element_size, std::uint64_t count) { return element_size | count << 3; }

// Points `ref` at `allocation`: directly, or through the landing pad.
template <typename Target>
void point(Target& image, Place ref, const Allocation& allocation, Word kind, Word upper) {
  if (allocation.pad) {
    image.at(ref) = (allocation.pad->word << 3 | kFarKind) | Word{allocation.pad->segment} << 32;
    image.at(*allocation.pad) = pointer_bits(kind, 0, upper);
    return;
  }
  const auto offset = static_cast<std::int64_t>(allocation.object.word) -
                      static_cast<std::int64_t>(ref.word + 1);
  image.at(ref) = pointer_bits(kind, offset, upper);
}

std::uint64_t text_words(std::string_view text) { return (text.size() + 8) / 8; }

// Writes, or with no image only places, the objects of one tile's samples after its samples
// list, in the order in which the standard builder makes them: each sample's step, its
// operation, kernel and metadata list, then each entry's name and value.
template <typename Placer, typename Target = Image>
class TileWriter {
 public:
  TileWriter(Placer& placer, Target* image) : placer_(placer), image_(image) {}

  void samples(const ProfileSamples& samples, std::size_t tile, Place list) {
    const std::size_t count = samples.sample_count(tile);
    for (std::size_t s = 0; s < count; ++s) {
      const Place element = list.plus(1 + 2 * s);
      if (image_ != nullptr) {
        image_->at(element) =
            Word{samples.start_cycle(tile, s)} | Word{samples.end_cycle(tile, s)} << 32;
      }
      step(samples.step(tile, s), element.plus(kSampleData));
    }
  }

 private:
  void step(const ProfileStep& step, Place ref) {
    const Allocation at = placer_.allocate(ref.segment, kStepData + kStepPointers);
    const Place object = at.object;
    if (image_ != nullptr) {
      point(*image_, ref, at, kStructKind, struct_upper(kStepData, kStepPointers));
      image_->at(object) = Word{step.local_index} | Word{step.phase} << 32;
      // ProfileStepKind and StepKind share their numbers.
      image_->at(object.plus(1)) = Word{step.epoch} | Word{static_cast<std::uint16_t>(step.kind)}
                                                          << 32;
    }
    const Place pointers = object.plus(kStepData);
    text(step.operation, pointers);
    text(step.kernel, pointers.plus(1));

    const std::uint64_t entries = step.metadata.size();
    const Allocation list = placer_.allocate(object.segment, 1 + 2 * entries);
    if (image_ != nullptr) {
      point(*image_, pointers.plus(2), list, kListKind, list_upper(kInlineComposite, 2 * entries));
      image_->at(list.object) = pointer_bits(kStructKind, static_cast<std::int64_t>(entries),
                                             struct_upper(kEntryData, kEntryPointers));
    }
    for (std::uint64_t i = 0; i < entries; ++i) {
      const Place entry = list.object.plus(1 + 2 * i);
      text(step.metadata[i].name.str(), entry);
      text(step.metadata[i].value.str(), entry.plus(1));
    }
  }

  void text(std::string_view value, Place ref) {
    const Allocation at = placer_.allocate(ref.segment, text_words(value));
    if (image_ == nullptr) return;
    point(*image_, ref, at, kListKind, list_upper(kByteElements, value.size() + 1));
    if (!value.empty()) std::memcpy(image_->bytes(at.object), value.data(), value.size());
  }

  Placer& placer_;
  Target* image_;
};

// Counts words instead of placing them: a tile's objects behind its samples list, when they
// all lie in one segment.
class Counter {
 public:
  Allocation allocate(std::uint32_t parent, std::uint64_t words) {
    words_ += words;
    largest_ = std::max(largest_, words);
    return {{parent, 0}, std::nullopt};
  }
  [[nodiscard]] std::uint64_t words() const { return words_; }
  [[nodiscard]] std::uint64_t largest() const { return largest_; }

 private:
  std::uint64_t words_ = 0;
  std::uint64_t largest_ = 0;
};

// A struct list's words, its tag included.
std::uint64_t struct_list_words(std::uint64_t count, std::uint16_t data, std::uint16_t pointers) {
  return 1 + count * (data + pointers);
}

// Anonymous pages, zero until written, given back when the image goes.
class Pages {
 public:
  explicit Pages(std::size_t bytes) : bytes_(bytes) {
    if (bytes_ == 0) return;
    void* mapped = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                          -1, 0);
    if (mapped == MAP_FAILED) return;
    // Fewer faults on an image of hundreds of megabytes; only a hint.
    (void)::madvise(mapped, bytes_, MADV_HUGEPAGE);
    data_ = mapped;
  }
  ~Pages() {
    if (data_ != nullptr) ::munmap(data_, bytes_);
  }
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;
  [[nodiscard]] bool ok() const { return bytes_ == 0 || data_ != nullptr; }
  [[nodiscard]] std::span<Word> words() const {
    return {static_cast<Word*>(data_), bytes_ / sizeof(Word)};
  }

 private:
  std::size_t bytes_;
  void* data_ = nullptr;
};

PackageError io_error(const char* call) {
  return PackageError::capnp(std::string(call) + ": " +
                             std::error_code(errno, std::generic_category()).message());
}

// All of `bytes`, at the descriptor's position, or at `at` when given.
Result<void> write_all(int fd, std::span<const std::uint8_t> bytes,
                       std::optional<off_t> at = std::nullopt) {
  while (!bytes.empty()) {
    const ssize_t written = at ? ::pwrite(fd, bytes.data(), bytes.size(), *at)
                               : ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(at ? "pwrite" : "write"));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
    if (at) *at += written;
  }
  return {};
}

// Where the message begins in a regular file, whose parts can then be written in any order;
// none for a pipe or a device, which take the message in one piece.
std::optional<off_t> file_position(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  const off_t position = ::lseek(fd, 0, SEEK_CUR);
  if (position < 0) return std::nullopt;
  return position;
}

// How each tile's samples list and the objects behind it were placed.
struct TilePlan {
  Allocation list;
  std::uint64_t body_words = 0;
  // When the tile's objects all follow one another: where the first of them lies. Otherwise
  // the arena as the tile found it, to place them again one by one.
  std::optional<Place> body;
  std::optional<Arena> arena;
  // The file's words [from, to) that the tile wrote itself: its samples list and what follows.
  std::uint64_t from = 0;
  std::uint64_t to = 0;
};

}  // namespace

Result<void> write_profile(const ProfileSamples& samples, OutputFile output) {
  const std::size_t tiles = samples.tile_count();
  const auto too_large = [] {
    return std::unexpected(PackageError::capnp("profile object exceeds the message size limits"));
  };
  // Each object must fit a segment with its landing pad, as the builder requires.
  const auto fits = [](std::uint64_t words) { return words + 1 <= kMaxSegmentWords; };
  if (!fits(struct_list_words(tiles, kTileData, kTilePointers))) return too_large();

  // The words behind each tile's samples list, as if they all lay in one segment.
  std::vector<TilePlan> plans(tiles);
  auto counted = qel_support::parallel_map(tiles, [&](std::size_t t) -> Result<bool> {
    const std::size_t count = samples.sample_count(t);
    if (!fits(struct_list_words(count, kSampleData, kSamplePointers))) return too_large();
    Counter counter;
    TileWriter<Counter>(counter, nullptr).samples(samples, t, {});
    for (std::size_t s = 0; s < count; ++s) {
      const ProfileStep& step = samples.step(t, s);
      if (step.operation.size() > kMaxTextBytes || step.kernel.size() > kMaxTextBytes) {
        return too_large();
      }
      for (const auto& entry : step.metadata) {
        if (entry.name.size() > kMaxTextBytes || entry.value.size() > kMaxTextBytes) {
          return too_large();
        }
      }
    }
    if (!fits(counter.largest())) return too_large();
    plans[t].body_words = counter.words();
    return true;
  });
  if (!counted) return std::unexpected(counted.error());

  // The layout, in the builder's order. A tile whose objects fit behind its samples list in the
  // newest segment takes them in one piece; the few that cross into a new segment are placed
  // object by object, and placed the same way again when they are written.
  Arena arena;
  const Place root_pointer = arena.root();
  const Allocation root = arena.allocate(root_pointer.segment, kProfileData + kProfilePointers);
  const Place tiles_pointer = root.object.plus(kProfileData);
  const Allocation tile_list =
      arena.allocate(tiles_pointer.segment, struct_list_words(tiles, kTileData, kTilePointers));
  for (std::size_t t = 0; t < tiles; ++t) {
    TilePlan& plan = plans[t];
    const Place samples_pointer = tile_list.object.plus(1 + 2 * t + kTileData);
    plan.list = arena.allocate(
        samples_pointer.segment,
        struct_list_words(samples.sample_count(t), kSampleData, kSamplePointers));
    if (plan.list.object.segment == arena.newest()) plan.body = arena.take_newest(plan.body_words);
    if (!plan.body) {
      plan.arena = arena;
      TileWriter<Arena>(arena, nullptr).samples(samples, t, plan.list.object);
    }
  }
  // From here on, every segment's size, and so every object's place in the file, is final.

  const auto& segments = arena.segments();
  const std::uint64_t header_words = (segments.size() + 2) / 2;
  std::vector<std::uint64_t> starts;
  std::uint64_t total = header_words;
  for (const auto& segment : segments) {
    starts.push_back(total);
    total += segment.used;
  }
  Pages pages(total * sizeof(Word));
  if (!pages.ok()) {
    return std::unexpected(PackageError::capnp("no memory for the profile message"));
  }
  const auto words = pages.words();
  auto* header = reinterpret_cast<std::uint32_t*>(words.data());
  header[0] = static_cast<std::uint32_t>(segments.size() - 1);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    header[1 + i] = static_cast<std::uint32_t>(segments[i].used);
  }
  Image image(words, std::move(starts));

  point(image, root_pointer, root, kStructKind, struct_upper(kProfileData, kProfilePointers));
  image.at(root.object) = kProfileSchemaVersion;
  image.at(root.object.plus(1)) = samples.clock_hz();
  point(image, tiles_pointer, tile_list, kListKind,
        list_upper(kInlineComposite, tiles * (kTileData + kTilePointers)));
  image.at(tile_list.object) = pointer_bits(kStructKind, static_cast<std::int64_t>(tiles),
                                            struct_upper(kTileData, kTilePointers));

  // Tiles write disjoint words; those placed object by object go after the others, in order.
  // Into a regular file, each tile of one piece makes its words in a buffer of its own and
  // writes them at their place, while other tiles are being made; the words between them go
  // last, from the image.
  const std::optional<off_t> base = file_position(output.fd());
  const auto fill = [&](auto& target, std::size_t t) {
    const TilePlan& plan = plans[t];
    const Place element = tile_list.object.plus(1 + 2 * t);
    const std::size_t count = samples.sample_count(t);
    target.at(element) = samples.physical_tile(t);
    point(target, element.plus(kTileData), plan.list, kListKind,
          list_upper(kInlineComposite, count * (kSampleData + kSamplePointers)));
    target.at(plan.list.object) = pointer_bits(kStructKind, static_cast<std::int64_t>(count),
                                               struct_upper(kSampleData, kSamplePointers));
    if (!plan.body) return;
    Sequence sequence(*plan.body);
    using Target = std::remove_reference_t<decltype(target)>;
    TileWriter<Sequence, Target>(sequence, &target).samples(samples, t, plan.list.object);
    QEL_CHECK(sequence.next().word == plan.body->word + plan.body_words,
              "profile layout: tile's objects differ from their count",
              sequence.next().word - plan.body->word, plan.body_words);
  };
  auto filled = qel_support::parallel_map(tiles, [&](std::size_t t) -> Result<bool> {
    TilePlan& plan = plans[t];
    if (!base || !plan.body) {
      fill(image, t);
      return true;
    }
    plan.from = image.index(plan.list.pad.value_or(plan.list.object));
    plan.to = image.index(plan.body->plus(plan.body_words));
    std::vector<Word> own(plan.to - plan.from);
    TileWindow window(image, plan.from, own);
    fill(window, t);
    const auto at = *base + static_cast<off_t>(plan.from * sizeof(Word));
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(own.data()),
                                              own.size() * sizeof(Word));
    if (auto written = write_all(output.fd(), bytes, at); !written) {
      return std::unexpected(written.error());
    }
    return true;
  });
  if (!filled) return std::unexpected(filled.error());
  for (std::size_t t = 0; t < tiles; ++t) {
    if (plans[t].body) continue;
    Arena replay = *plans[t].arena;
    TileWriter<Arena>(replay, &image).samples(samples, t, plans[t].list.object);
  }

  if (!base) {
    if (auto written = write_all(output.fd(), image.file_bytes(0, total)); !written) {
      return written;
    }
  } else {
    // The words no tile wrote: the header, the tile list, and the tiles placed object by
    // object.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> done;
    for (const TilePlan& plan : plans) {
      if (plan.body) done.emplace_back(plan.from, plan.to);
    }
    std::ranges::sort(done);
    done.emplace_back(total, total);
    std::uint64_t next = 0;
    for (const auto& [from, to] : done) {
      if (from > next) {
        const auto at = *base + static_cast<off_t>(next * sizeof(Word));
        if (auto written = write_all(output.fd(), image.file_bytes(next, from), at); !written) {
          return written;
        }
      }
      next = to;
    }
    // Where one write of the whole message leaves the descriptor.
    if (::lseek(output.fd(), *base + static_cast<off_t>(total * sizeof(Word)), SEEK_SET) < 0) {
      return std::unexpected(io_error("lseek"));
    }
  }
  // A full disk may only show when the file is closed.
  if (auto closed = output.close(); !closed) {
    return std::unexpected(PackageError::capnp(closed.error().message()));
  }
  return {};
}

}  // namespace qel_package
