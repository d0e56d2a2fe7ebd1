// The cycle profile report: per physical tile, the raw cycle-counter values sampled at the
// start and end of each profiled step, and its writer.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel_package/error.hpp"
#include "qel_package/output_file.hpp"

namespace capnp {
class MallocMessageBuilder;
}

namespace qel_package {

// Numbers are those of the file's StepKind enumerants.
enum class ProfileStepKind : std::uint8_t {
  Exchange = 0,
  Compute = 1,
  Synchronization = 2,
  Idle = 3
};

// A metadata name or value, held once per process however many entries carry it: the default
// network's profile has thirteen million entries but few distinct texts, and a text of its own
// per entry made up most of a profiled run's peak memory. Texts are never given back. Any
// bytes, NUL included.
class ProfileText {
 public:
  ProfileText();
  ProfileText(std::string_view text);  // NOLINT: every text is one
  ProfileText(const char* text) : ProfileText(std::string_view(text)) {}         // NOLINT
  ProfileText(const std::string& text) : ProfileText(std::string_view(text)) {}  // NOLINT

  [[nodiscard]] const std::string& str() const { return *text_; }
  operator const std::string&() const { return *text_; }  // NOLINT
  operator std::string_view() const { return *text_; }    // NOLINT
  [[nodiscard]] bool empty() const { return text_->empty(); }
  [[nodiscard]] std::size_t size() const { return text_->size(); }

  // Equal texts are one text: comparing two is comparing addresses.
  // (A template, so that other arguments never convert to a text, which would intern them.)
  template <std::same_as<ProfileText> Text>
  friend bool operator==(const Text& a, const Text& b) {
    return a.text_ == b.text_;
  }
  friend bool operator==(const ProfileText& a, std::string_view b) {
    return std::string_view(*a.text_) == b;
  }

 private:
  const std::string* text_;
};

struct ProfileMetadata {
  ProfileText name;
  ProfileText value;
  friend bool operator==(const ProfileMetadata&, const ProfileMetadata&) = default;
};

// A step's metadata entries, in order. A copy shares the entries with what it was copied from
// until either changes them, so that steps with equal metadata can hold one list: the default
// network's profile has a million steps and thirteen million entries, most of them alike.
// Equality compares the entries.
class ProfileMetadataList {
 public:
  using value_type = ProfileMetadata;
  using size_type = std::size_t;
  using const_reference = const ProfileMetadata&;
  using reference = const ProfileMetadata&;
  using const_iterator = std::vector<ProfileMetadata>::const_iterator;
  using iterator = const_iterator;

  ProfileMetadataList() = default;
  ProfileMetadataList(std::initializer_list<ProfileMetadata> entries)
      : ProfileMetadataList(std::vector<ProfileMetadata>(entries)) {}
  ProfileMetadataList(std::vector<ProfileMetadata> entries);  // NOLINT: a list of entries

  [[nodiscard]] std::size_t size() const { return entries_ ? entries_->size() : 0; }
  [[nodiscard]] bool empty() const { return size() == 0; }
  [[nodiscard]] const_iterator begin() const { return entries().begin(); }
  [[nodiscard]] const_iterator end() const { return entries().end(); }
  [[nodiscard]] const ProfileMetadata& operator[](std::size_t i) const { return entries()[i]; }
  [[nodiscard]] const ProfileMetadata& front() const { return entries().front(); }
  [[nodiscard]] const ProfileMetadata& back() const { return entries().back(); }
  [[nodiscard]] const std::vector<ProfileMetadata>& entries() const;

  // Entries of this list alone, copied first when another list shares them.
  [[nodiscard]] std::vector<ProfileMetadata>& edit();
  ProfileMetadata& operator[](std::size_t i) { return edit()[i]; }
  void push_back(ProfileMetadata entry) { edit().push_back(std::move(entry)); }
  void reserve(std::size_t count) { edit().reserve(count); }

  // Whether both lists hold the very same entries, not merely equal ones.
  [[nodiscard]] bool shares_entries_with(const ProfileMetadataList& other) const {
    return entries_ != nullptr && entries_ == other.entries_;
  }

  friend bool operator==(const ProfileMetadataList& a, const ProfileMetadataList& b) {
    return a.entries_ == b.entries_ || a.entries() == b.entries();
  }

 private:
  std::shared_ptr<std::vector<ProfileMetadata>> entries_;  // null when empty
};

struct ProfileStep {
  std::uint32_t local_index = 0;  // within the tile's profiled steps
  std::uint32_t phase = 0;
  std::uint32_t epoch = 0;
  std::string operation;
  ProfileStepKind kind = ProfileStepKind::Exchange;
  std::string kernel;  // may be empty
  ProfileMetadataList metadata;
  friend bool operator==(const ProfileStep&, const ProfileStep&) = default;
};

// The counter wraps: a duration is end_cycle - start_cycle modulo 2^32.
struct CycleSample {
  ProfileStep step;
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;
  friend bool operator==(const CycleSample&, const CycleSample&) = default;
};

struct TileProfile {
  std::uint32_t physical_tile = 0;
  std::vector<CycleSample> samples;  // in step order
  friend bool operator==(const TileProfile&, const TileProfile&) = default;
};

inline constexpr std::uint32_t kProfileSchemaVersion = 3;

struct ProfileReport {
  std::uint64_t clock_hz = 0;
  std::vector<TileProfile> tiles;

  // Writes the report as one Cap'n Proto message and closes `output`.
  [[nodiscard]] Result<void> write(OutputFile output) const;

  friend bool operator==(const ProfileReport&, const ProfileReport&) = default;
};

// A profile's tiles and the step of each of their samples, without the cycles: all that a
// profile message holds but the clock and the cycle values, known before the run that
// samples them.
class ProfileSteps {
 public:
  virtual ~ProfileSteps() = default;
  [[nodiscard]] virtual std::size_t tile_count() const = 0;
  [[nodiscard]] virtual std::uint32_t physical_tile(std::size_t tile) const = 0;
  [[nodiscard]] virtual std::size_t sample_count(std::size_t tile) const = 0;
  [[nodiscard]] virtual const ProfileStep& step(std::size_t tile, std::size_t sample) const = 0;
};

// A report's samples read where they lie instead of held in a ProfileReport: sample k of tile t
// is step(t, k) from start_cycle(t, k) to end_cycle(t, k). A profile of the default network
// holds a million steps; a report copies one per sample.
class ProfileSamples : public ProfileSteps {
 public:
  [[nodiscard]] virtual std::uint64_t clock_hz() const = 0;
  [[nodiscard]] virtual std::uint32_t start_cycle(std::size_t tile, std::size_t sample) const = 0;
  [[nodiscard]] virtual std::uint32_t end_cycle(std::size_t tile, std::size_t sample) const = 0;
};

// The samples of a report, which must outlive it.
class ReportSamples final : public ProfileSamples {
 public:
  explicit ReportSamples(const ProfileReport& report) : report_(report) {}
  [[nodiscard]] std::uint64_t clock_hz() const override { return report_.clock_hz; }
  [[nodiscard]] std::size_t tile_count() const override { return report_.tiles.size(); }
  [[nodiscard]] std::uint32_t physical_tile(std::size_t tile) const override {
    return report_.tiles[tile].physical_tile;
  }
  [[nodiscard]] std::size_t sample_count(std::size_t tile) const override {
    return report_.tiles[tile].samples.size();
  }
  [[nodiscard]] const ProfileStep& step(std::size_t tile, std::size_t sample) const override {
    return report_.tiles[tile].samples[sample].step;
  }
  [[nodiscard]] std::uint32_t start_cycle(std::size_t tile, std::size_t sample) const override {
    return report_.tiles[tile].samples[sample].start_cycle;
  }
  [[nodiscard]] std::uint32_t end_cycle(std::size_t tile, std::size_t sample) const override {
    return report_.tiles[tile].samples[sample].end_cycle;
  }

 private:
  const ProfileReport& report_;
};

// Writes the report that `samples` describe, byte for byte as ProfileReport::write writes it,
// and closes `output`.
[[nodiscard]] Result<void> write_profile(const ProfileSamples& samples, OutputFile output);

// The profile message built in two goes: every tile and step first, from the steps alone, and
// the clock and cycle values when the samples exist. Every object of the message is allocated
// by the first go, in the order write_profile allocates them, and the second sets fields in
// place, so the file is byte for byte what write_profile writes. A caller that holds the steps
// apart from the samples can let each tile's steps go as soon as the message holds them (the
// default network's steps take about 0.5 GB and its message about 740 MB).
class ProfileMessage {
 public:
  // Builds the message of `steps`; a list too long for the format is PackageError::Capnp.
  // `tile_built`, when given, is called with each tile's index once the message holds the
  // tile's steps, which are not read again: a caller may let them go.
  [[nodiscard]] static Result<ProfileMessage> build(
      const ProfileSteps& steps, const std::function<void(std::size_t tile)>& tile_built = {});

  ProfileMessage(ProfileMessage&&) noexcept;
  ProfileMessage& operator=(ProfileMessage&&) noexcept;
  ~ProfileMessage();

  // Sets the clock and every sample's cycles from `samples`, writes the message and closes
  // `output`. The samples must have the tiles and sample counts the message was built with
  // (else "profile samples differ from the built message" and nothing is written); their steps
  // are not read again.
  [[nodiscard]] Result<void> write(const ProfileSamples& samples, OutputFile output);

 private:
  explicit ProfileMessage(std::unique_ptr<capnp::MallocMessageBuilder> message);
  std::unique_ptr<capnp::MallocMessageBuilder> message_;
};

}  // namespace qel_package
