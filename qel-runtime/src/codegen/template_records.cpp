// Template record columns (constants, slots, affine offsets, shared words) and the patch
// groups that rewrite record tables between instances.
#include "qel_runtime/template_records.hpp"

#include <algorithm>
#include <functional>
#include <string_view>
#include <utility>

#include "qel_exchange/word_format.hpp"
#include "qel_support/checked.hpp"
#include "template_records_detail.hpp"

namespace qel_runtime::static_codegen {
namespace {

// Patch groups are measured in blocks of 32 slots: halve and template_patch_group_span round to
// it, and the storage estimate counts words per block.
constexpr std::uint64_t kPatchBlock = 32;

// Mixes value into seed with the 0x9e3779b97f4a7c15 constant and two shifts, so the column and key
// hashes below depend on element order as well as content.
std::size_t combine(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Rounds up without forming value + divisor - 1, so it cannot overflow near the top of uint64;
// e.g. ceil_div(70, 32) = 2 + 1 = 3. The divisor must be nonzero; every caller here passes a
// nonzero constant.
std::uint64_t ceil_div(std::uint64_t value, std::uint64_t divisor) {
  return value / divisor + (value % divisor != 0 ? 1 : 0);
}

// The first half ends on a multiple of 32 slots from the range start, or takes the whole
// range when it is short.
std::pair<IndexRange, IndexRange> halve(IndexRange range) {
  const std::uint64_t length = range.size();
  // Example: length 100 gives 50, rounded up to 64, so the halves are [s, s+64) and [s+64, s+100);
  // length 10 gives 5, rounded to 32 and clamped to 10, so the second half is empty.
  const std::uint64_t local_midpoint =
      std::min(kPatchBlock * ceil_div(length / 2, kPatchBlock), length);
  const std::uint64_t midpoint = range.start + local_midpoint;
  return {IndexRange{range.start, midpoint}, IndexRange{midpoint, range.start + length}};
}

template <typename Words>
bool all_equal(const Words& words) {
  // True for an empty or one-element sequence, since adjacent_find then finds no pair.
  return std::adjacent_find(words.begin(), words.end(), std::not_equal_to<>()) == words.end();
}

}  // namespace

// The alternative index is combined with the payload hash, so a plain value and a named word whose
// payloads hash alike still get different results.
std::size_t RecordWordHash::operator()(const StaticTemplateRecordWord& word) const {
  const std::size_t payload = std::visit(
      [](const auto& w) -> std::size_t {
        using W = std::decay_t<decltype(w)>;
        if constexpr (std::is_same_v<W, StaticTemplateRecordWord::Value>) {
          return std::hash<std::uint32_t>()(w.value);
        } else {
          return std::hash<std::string_view>()(w.name);
        }
      },
      word.word);
  return combine(word.word.index(), payload);
}

std::size_t RecordColumnHash::operator()(
    const std::vector<StaticTemplateRecordWord>& column) const {
  // Seeding with the length keeps, by hash, columns that differ only in length apart.
  std::size_t seed = column.size();
  for (const auto& word : column) seed = combine(seed, RecordWordHash()(word));
  return seed;
}

// Same scheme as the column hash, applied to the per-instance differences from the first value.
std::size_t TemplateRecords::AffineHash::operator()(const std::vector<std::int64_t>& key) const {
  std::size_t seed = key.size();
  for (const std::int64_t d : key) seed = combine(seed, std::hash<std::int64_t>()(d));
  return seed;
}

// One empty record per instance; push_column appends one word to each, so the row width is the
// number of slots pushed so far.
TemplateRecords::TemplateRecords(std::size_t instances) : rows_(instances) {}

// Tries the cheapest form in turn: an immediate constant, a shared word, an existing identical
// column, an offset of an earlier column with the same shape, and only then a new slot.
Result<TemplateValue> TemplateRecords::values(std::span<const std::uint32_t> values) {
  // No instance reads a quantity of an empty list; planning never asks for one.
  if (values.empty()) return TemplateValue::Constant{0};
  const std::uint32_t first = values.front();
  if (all_equal(values)) {
    // A constant is loaded by one setzi, so it must fit its immediate field.
    if (qel_exchange::format::kSetzi.immediate.fits(first)) return TemplateValue::Constant{first};
    // A repeated value too wide for setzi goes to the shared words instead of taking a record
    // slot.
    return shared(StaticTemplateRecordWord::Value{first});
  }

  std::vector<StaticTemplateRecordWord> column;
  column.reserve(values.size());
  for (const std::uint32_t v : values) column.emplace_back(StaticTemplateRecordWord::Value{v});
  if (const auto it = columns_.find(column); it != columns_.end()) {
    return TemplateValue::Record{it->second};
  }

  // A column that equals an earlier one plus a constant reuses its slot, as long as the adds
  // that apply the constant cost fewer words than the record column they save.
  std::vector<std::int64_t> affine_key;
  affine_key.reserve(values.size());
  for (const std::uint32_t v : values) {
    // Differences are taken in 64 bits so negative ones survive; e.g. {10, 15, 12} and {110, 115,
    // 112} both give the key {0, 5, 2}.
    affine_key.push_back(static_cast<std::int64_t>(v) - static_cast<std::int64_t>(first));
  }
  if (const auto it = affine_columns_.find(affine_key); it != affine_columns_.end()) {
    // With the example above the offset is 110 - 10 = 100, which one add applies.
    const std::int64_t offset =
        static_cast<std::int64_t>(first) - static_cast<std::int64_t>(it->second.first);
    // A new column would cost one word per instance, so the offset form wins only when fewer adds
    // than rows_.size() are needed; with one instance it is never taken, since an equal column was
    // already found above and any nonzero offset needs at least one add.
    if (std::in_range<std::int32_t>(offset) &&
        add_immediate_steps(static_cast<std::int32_t>(offset)) < rows_.size()) {
      return TemplateValue::RecordOffset{it->second.slot, static_cast<std::int32_t>(offset)};
    }
  }

  const auto slot = push_column(column);
  // A failed push_column has touched no row, and both maps are updated only after it, so the
  // builder stays unchanged.
  if (!slot) return std::unexpected(slot.error());
  columns_.emplace(std::move(column), *slot);
  // insert_or_assign makes the newest column of a given shape the base for later offsets.
  affine_columns_.insert_or_assign(std::move(affine_key), AffineColumn{*slot, first});
  return TemplateValue::Record{*slot};
}

// Like values without the immediate and offset steps: equal words become a shared word and a
// repeated column reuses its slot.
Result<TemplateValue> TemplateRecords::words(std::span<const StaticTemplateRecordWord> words) {
  if (words.empty()) return TemplateValue::Constant{0};
  if (all_equal(words)) return shared(words.front());
  std::vector<StaticTemplateRecordWord> column(words.begin(), words.end());
  if (const auto it = columns_.find(column); it != columns_.end()) {
    return TemplateValue::Record{it->second};
  }
  const auto slot = push_column(column);
  if (!slot) return std::unexpected(slot.error());
  columns_.emplace(std::move(column), *slot);
  return TemplateValue::Record{*slot};
}

Result<TemplateValue> TemplateRecords::shared(const StaticTemplateRecordWord& word) {
  if (const auto it = shared_values_.find(word); it != shared_values_.end()) {
    return TemplateValue::Shared{it->second};
  }
  // Indices follow first-seen order; narrowing fails once the next index would pass 0xffff.
  const auto index = qel_support::narrow<std::uint16_t>(shared_.size());
  if (!index) return fail(index.error());
  shared_.push_back(word);
  shared_values_.emplace(word, *index);
  return TemplateValue::Shared{*index};
}

Result<std::uint16_t> TemplateRecords::push_column(
    std::span<const StaticTemplateRecordWord> words) {
  // With no instances every pushed column gets slot 0.
  const std::size_t width = rows_.empty() ? 0 : rows_.front().size();
  const auto slot = qel_support::narrow<std::uint16_t>(width);
  if (!slot) return fail(slot.error());
  const std::size_t count = std::min(rows_.size(), words.size());
  for (std::size_t i = 0; i < count; ++i) rows_[i].push_back(words[i]);
  return *slot;
}

std::uint64_t add_immediate_steps(std::int32_t offset) {
  // Positive steps stop at 0x7fff, negative ones reach -0x8000.
  if (offset >= 0) return ceil_div(static_cast<std::uint64_t>(offset), 0x7fff);
  // Negating in 64 bits keeps INT32_MIN representable; e.g. -0x10000 needs 65536 / 32768 = 2 adds,
  // while +0x10000 needs 3.
  return ceil_div(static_cast<std::uint64_t>(-static_cast<std::int64_t>(offset)), 0x8000);
}

Result<StaticTemplatePatch> template_record_patch(
    std::span<const StaticTemplateRecordWord> previous,
    std::span<const StaticTemplateRecordWord> next) {
  StaticTemplatePatch patch;
  // Slots past the shorter record are never compared, so they never appear in the patch.
  const std::size_t count = std::min(previous.size(), next.size());
  for (std::size_t s = 0; s < count; ++s) {
    if (previous[s] == next[s]) continue;
    const auto slot = qel_support::narrow<std::uint16_t>(s);
    if (!slot) return fail(slot.error());
    const std::uint32_t* before = previous[s].value();
    const std::uint32_t* after = next[s].value();
    std::optional<std::int16_t> delta;
    // When either word yields no plain value, no delta is formed and the whole next word is
    // stored.
    if (before != nullptr && after != nullptr) {
      const std::int64_t difference =
          static_cast<std::int64_t>(*after) - static_cast<std::int64_t>(*before);
      // Example: 100 to 40 gives a delta of -60; 0 to 0x10000 gives 65536, outside int16, so the
      // next word is stored instead.
      if (std::in_range<std::int16_t>(difference)) delta = static_cast<std::int16_t>(difference);
    }
    if (delta) {
      patch.emplace_back(*slot, StaticTemplatePatchValue::Delta{*delta});
    } else {
      patch.emplace_back(*slot, StaticTemplatePatchValue::Word{next[s]});
    }
  }
  return patch;
}

TemplatePatchRanges template_patch_ranges(std::uint64_t record_words, std::uint64_t split) {
  // A split beyond the record is a caller's fault; treating it as the record end keeps the
  // four ranges within the record.
  split = std::min(split, record_words);
  // Example: 300 words split at 200 give [0, 128), [128, 200), [200, 264) and [264, 300).
  const auto [primary_first, primary_second] = halve(IndexRange{0, split});
  const auto [secondary_first, secondary_second] = halve(IndexRange{split, record_words});
  return {primary_first, primary_second, secondary_first, secondary_second};
}

std::optional<IndexRange> template_patch_group_span(
    IndexRange slots, std::span<const StaticTemplatePatchEntry> patch) {
  // Staying empty until an entry falls inside slots tells an untouched group apart from one
  // touched only at relative slot 0.
  std::optional<std::uint64_t> first;
  std::uint64_t last = 0;
  for (const auto& entry : patch) {
    if (!slots.contains(entry.slot)) continue;
    const std::uint64_t relative = entry.slot - slots.start;
    first = first ? std::min(*first, relative) : relative;
    last = std::max(last, relative);
  }
  if (!first) return std::nullopt;
  // The span is relative to slots.start, widened to whole 32-slot blocks and clamped to the group
  // size; e.g. entries at relative 40 and 70 in a 90-slot group give [32, 90).
  return IndexRange{*first / kPatchBlock * kPatchBlock,
                    std::min(kPatchBlock * ceil_div(last + 1, kPatchBlock), slots.size())};
}

std::uint64_t template_patch_storage_words_range(IndexRange slots,
                                                 std::span<const StaticTemplatePatchEntry> patch) {
  const auto span = template_patch_group_span(slots, patch);
  if (!span) return 0;
  std::uint64_t narrow = 0;
  std::uint64_t wide = 0;
  for (const auto& entry : patch) {
    if (!slots.contains(entry.slot)) continue;
    if (std::holds_alternative<StaticTemplatePatchValue::Delta>(entry.value.value)) {
      ++narrow;
    } else {
      ++wide;
    }
  }
  // Sums one word per block of the span, one fixed word, one word per 32 entries, deltas packed
  // two per word, and one word per full replacement; e.g. the span above with 3 deltas and 1 word
  // gives 2 + 1 + 1 + 2 + 1 = 7.
  return ceil_div(span->size(), kPatchBlock) + 1 + ceil_div(narrow + wide, kPatchBlock) +
         ceil_div(narrow, 2) + wide;
}

}  // namespace qel_runtime::static_codegen
