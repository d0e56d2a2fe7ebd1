// The cycle profile as one message of the profile schema, from a report or from samples read in
// place. Objects are initialised tile by tile, sample by sample, which fixes the file layout;
// the cycle values are set into them afterwards, which moves nothing.
#include "qel_package/profile.hpp"

#include <capnp/message.h>
#include <kj/exception.h>

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "message_output.hpp"
#include "qel_package/schema/profile.capnp.h"

namespace qel_package {

namespace {

// Tiles are profiled at once on the worker pool, so the texts are split into shards, each under
// its own lock. Set elements never move, so a text's address stays valid for good.
//
// Each thread first looks in tables of its own, which need no lock: a few dozen texts ("active",
// "true", small numbers) make up most entries, and while every worker took a shard's lock for
// each of them, the workers spent most of their time waiting for each other.
class TextPool {
 public:
  const std::string* intern(std::string_view text) {
    const std::size_t hash = std::hash<std::string_view>()(text);
    // The texts met last, by hash: names and small numbers come back entry after entry, and a
    // look here stays in the processor's cache where the table below does not.
    thread_local std::array<Recent, kRecent> recent{};
    Recent& slot = recent[(hash >> 7) % kRecent];
    if (slot.text != nullptr && slot.hash == hash && *slot.text == text) return slot.text;
    // Views into the pool's texts, which outlive every thread.
    thread_local std::unordered_map<std::string_view, const std::string*> seen;
    if (const auto known = seen.find(text); known != seen.end()) {
      slot = {hash, known->second};
      return known->second;
    }
    Shard& shard = shards_[hash % kShards];
    const std::string* interned = nullptr;
    {
      const std::lock_guard lock(shard.mutex);
      auto found = shard.texts.find(text);
      if (found == shard.texts.end()) found = shard.texts.emplace(text).first;
      interned = &*found;
    }
    seen.emplace(*interned, interned);
    slot = {hash, interned};
    return interned;
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>()(text);
    }
  };
  static constexpr std::size_t kShards = 64;
  struct Recent {
    std::size_t hash = 0;
    const std::string* text = nullptr;
  };
  static constexpr std::size_t kRecent = 4096;  // 64 KiB a thread
  struct Shard {
    std::mutex mutex;
    std::unordered_set<std::string, Hash, std::equal_to<>> texts;
  };
  std::array<Shard, kShards> shards_;
};

// Never destroyed: texts may still be read while statics go away.
TextPool& text_pool() {
  static auto* pool = new TextPool();
  return *pool;
}

const std::string* empty_text() {
  static const std::string* text = text_pool().intern({});
  return text;
}

}  // namespace

ProfileText::ProfileText() : text_(empty_text()) {}

ProfileText::ProfileText(std::string_view text)
    : text_(text.empty() ? empty_text() : text_pool().intern(text)) {}

ProfileMetadataList::ProfileMetadataList(std::vector<ProfileMetadata> entries) {
  if (!entries.empty()) {
    entries_ = std::make_shared<std::vector<ProfileMetadata>>(std::move(entries));
  }
}

const std::vector<ProfileMetadata>& ProfileMetadataList::entries() const {
  static const std::vector<ProfileMetadata> kNone;
  return entries_ ? *entries_ : kNone;
}

std::vector<ProfileMetadata>& ProfileMetadataList::edit() {
  if (!entries_) {
    entries_ = std::make_shared<std::vector<ProfileMetadata>>();
  } else if (entries_.use_count() != 1) {
    entries_ = std::make_shared<std::vector<ProfileMetadata>>(*entries_);
  } else {
    // The last other owner may have let go on another thread: see its reads before writing.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return *entries_;
}

namespace {

void write_step(schema::ProfileStep::Builder out, const ProfileStep& step) {
  out.setLocalIndex(step.local_index);
  out.setPhase(step.phase);
  out.setEpoch(step.epoch);
  out.setOperation(detail::text(step.operation));
  // ProfileStepKind and StepKind share their numbers.
  out.setKind(static_cast<schema::StepKind>(static_cast<std::uint16_t>(step.kind)));
  out.setKernel(detail::text(step.kernel));
  auto metadata = out.initMetadata(detail::list_count(step.metadata.size()));
  for (unsigned i = 0; i < metadata.size(); ++i) {
    metadata[i].setName(detail::text(step.metadata[i].name.str()));
    metadata[i].setValue(detail::text(step.metadata[i].value.str()));
  }
}

}  // namespace

Result<void> ProfileReport::write(OutputFile output) const {
  return write_profile(ReportSamples(*this), std::move(output));
}

Result<void> write_profile(const ProfileSamples& samples, OutputFile output) {
  auto message = ProfileMessage::build(samples);
  if (!message) return std::unexpected(message.error());
  return message->write(samples, std::move(output));
}

ProfileMessage::ProfileMessage(std::unique_ptr<capnp::MallocMessageBuilder> message)
    : message_(std::move(message)) {}
ProfileMessage::ProfileMessage(ProfileMessage&&) noexcept = default;
ProfileMessage& ProfileMessage::operator=(ProfileMessage&&) noexcept = default;
ProfileMessage::~ProfileMessage() = default;

Result<ProfileMessage> ProfileMessage::build(
    const ProfileSteps& steps, const std::function<void(std::size_t tile)>& tile_built) {
  auto message = std::make_unique<capnp::MallocMessageBuilder>();
  try {
    auto root = message->initRoot<schema::Profile>();
    root.setSchemaVersion(kProfileSchemaVersion);
    auto out_tiles = root.initTiles(detail::list_count(steps.tile_count()));
    for (unsigned t = 0; t < out_tiles.size(); ++t) {
      out_tiles[t].setPhysicalTile(steps.physical_tile(t));
      auto out = out_tiles[t].initSamples(detail::list_count(steps.sample_count(t)));
      for (unsigned s = 0; s < out.size(); ++s) write_step(out[s].initStep(), steps.step(t, s));
      if (tile_built) tile_built(t);
    }
  } catch (const kj::Exception& exception) {
    return std::unexpected(detail::from_kj(exception));
  }
  return ProfileMessage(std::move(message));
}

Result<void> ProfileMessage::write(const ProfileSamples& samples, OutputFile output) {
  auto root = message_->getRoot<schema::Profile>();
  auto tiles = root.getTiles();
  bool same = samples.tile_count() == tiles.size();
  for (unsigned t = 0; same && t < tiles.size(); ++t) {
    same = samples.sample_count(t) == tiles[t].getSamples().size();
  }
  if (!same)
    return std::unexpected(PackageError::invalid("profile samples differ from the built message"));
  root.setClockHz(samples.clock_hz());
  for (unsigned t = 0; t < tiles.size(); ++t) {
    auto out = tiles[t].getSamples();
    for (unsigned s = 0; s < out.size(); ++s) {
      out[s].setStartCycle(samples.start_cycle(t, s));
      out[s].setEndCycle(samples.end_cycle(t, s));
    }
  }
  return detail::write_message(std::move(output), *message_);
}

}  // namespace qel_package
