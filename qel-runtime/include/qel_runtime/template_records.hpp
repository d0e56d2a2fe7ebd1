// Per-instance records of a static template: how one varying quantity becomes an immediate, a
// record slot, a slot plus an offset or a shared word, and how the patches that rewrite the
// record tables between instances are cut into groups and sized.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "qel_runtime/error.hpp"

namespace qel_runtime {

// A half-open range of indices (slots, steps or phases): start included, end excluded.
struct IndexRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  [[nodiscard]] std::uint64_t size() const { return end > start ? end - start : 0; }
  [[nodiscard]] bool empty() const { return end <= start; }
  [[nodiscard]] bool contains(std::uint64_t index) const { return index >= start && index < end; }
  friend bool operator==(const IndexRange&, const IndexRange&) = default;
};

}  // namespace qel_runtime

namespace qel_runtime::static_codegen {

// How a template body obtains one operand at run time.
struct TemplateValue {
  struct Constant {  // an immediate; below 0x100000 when made by TemplateRecords
    std::uint32_t value = 0;
    friend bool operator==(const Constant&, const Constant&) = default;
  };
  struct Record {  // word `slot` of the current record
    std::uint16_t slot = 0;
    friend bool operator==(const Record&, const Record&) = default;
  };
  struct RecordOffset {  // record word `slot` plus `offset`
    std::uint16_t slot = 0;
    std::int32_t offset = 0;
    friend bool operator==(const RecordOffset&, const RecordOffset&) = default;
  };
  struct Shared {  // word `index` of the template's shared table
    std::uint16_t index = 0;
    friend bool operator==(const Shared&, const Shared&) = default;
  };

  TemplateValue(Constant v) : value(v) {}      // NOLINT: one of these
  TemplateValue(Record v) : value(v) {}        // NOLINT
  TemplateValue(RecordOffset v) : value(v) {}  // NOLINT
  TemplateValue(Shared v) : value(v) {}        // NOLINT

  std::variant<Constant, Record, RecordOffset, Shared> value;
  friend bool operator==(const TemplateValue&, const TemplateValue&) = default;
};

// One word of a record or of the shared table: a plain value, or a symbol whose address
// packaging takes from the tile's linked image.
struct StaticTemplateRecordWord {
  struct Value {
    std::uint32_t value = 0;
    friend bool operator==(const Value&, const Value&) = default;
  };
  struct Symbol {
    std::string name;
    friend bool operator==(const Symbol&, const Symbol&) = default;
  };

  StaticTemplateRecordWord(Value v) : word(v) {}              // NOLINT: one of these
  StaticTemplateRecordWord(Symbol s) : word(std::move(s)) {}  // NOLINT

  [[nodiscard]] const std::uint32_t* value() const {
    const auto* v = std::get_if<Value>(&word);
    return v == nullptr ? nullptr : &v->value;
  }

  std::variant<Value, Symbol> word;
  friend bool operator==(const StaticTemplateRecordWord&,
                         const StaticTemplateRecordWord&) = default;
};

struct RecordWordHash {
  [[nodiscard]] std::size_t operator()(const StaticTemplateRecordWord& word) const;
};
struct RecordColumnHash {
  [[nodiscard]] std::size_t operator()(const std::vector<StaticTemplateRecordWord>& column) const;
};

// The new content of one record slot between two instances.
struct StaticTemplatePatchValue {
  struct Delta {  // new value minus old value, both plain values
    std::int16_t delta = 0;
    friend bool operator==(const Delta&, const Delta&) = default;
  };
  struct Word {  // the new word itself
    StaticTemplateRecordWord word;
    friend bool operator==(const Word&, const Word&) = default;
  };

  StaticTemplatePatchValue(Delta d) : value(d) {}            // NOLINT: one of these
  StaticTemplatePatchValue(Word w) : value(std::move(w)) {}  // NOLINT

  std::variant<Delta, Word> value;
  friend bool operator==(const StaticTemplatePatchValue&,
                         const StaticTemplatePatchValue&) = default;
};

struct StaticTemplatePatchEntry {
  StaticTemplatePatchEntry(std::uint16_t s, StaticTemplatePatchValue v)
      : slot(s), value(std::move(v)) {}

  std::uint16_t slot = 0;
  StaticTemplatePatchValue value;
  friend bool operator==(const StaticTemplatePatchEntry&,
                         const StaticTemplatePatchEntry&) = default;
};

// Changed slots in increasing slot order.
using StaticTemplatePatch = std::vector<StaticTemplatePatchEntry>;
using StaticTemplateRecord = std::vector<StaticTemplateRecordWord>;

// Builds the records of one template, one column (slot) per varying quantity, keeping them
// narrow: equal columns share a slot, a column that is another one shifted by a small constant
// becomes an offset of it, and quantities equal in every instance become immediates or shared
// words. A failed call leaves the builder unchanged.
class TemplateRecords {
 public:
  explicit TemplateRecords(std::size_t instances);

  // One value per instance.
  [[nodiscard]] Result<TemplateValue> values(std::span<const std::uint32_t> values);
  // One word per instance; words get no immediate and no offset form.
  [[nodiscard]] Result<TemplateValue> words(std::span<const StaticTemplateRecordWord> words);
  [[nodiscard]] Result<TemplateValue> shared(const StaticTemplateRecordWord& word);
  // Appends the column as a new slot, without entering it in the column map.
  [[nodiscard]] Result<std::uint16_t> push_column(std::span<const StaticTemplateRecordWord> words);

  [[nodiscard]] const std::vector<StaticTemplateRecord>& rows() const { return rows_; }
  [[nodiscard]] std::vector<StaticTemplateRecord> take_rows() && { return std::move(rows_); }
  [[nodiscard]] const std::vector<StaticTemplateRecordWord>& shared_words() const {
    return shared_;
  }

 private:
  struct AffineHash {
    [[nodiscard]] std::size_t operator()(const std::vector<std::int64_t>& key) const;
  };
  struct AffineColumn {
    std::uint16_t slot = 0;
    std::uint32_t first = 0;
  };

  std::vector<StaticTemplateRecord> rows_;
  std::unordered_map<std::vector<StaticTemplateRecordWord>, std::uint16_t, RecordColumnHash>
      columns_;
  std::unordered_map<std::vector<std::int64_t>, AffineColumn, AffineHash> affine_columns_;
  std::vector<StaticTemplateRecordWord> shared_;
  std::unordered_map<StaticTemplateRecordWord, std::uint16_t, RecordWordHash> shared_values_;
};

// Number of add instructions (signed 16-bit immediates) that apply `offset`.
[[nodiscard]] std::uint64_t add_immediate_steps(std::int32_t offset);

// The slots whose words differ, in increasing order: a delta where both are plain values that
// differ by a signed 16-bit amount, else the next word.
[[nodiscard]] Result<StaticTemplatePatch> template_record_patch(
    std::span<const StaticTemplateRecordWord> previous,
    std::span<const StaticTemplateRecordWord> next);

// The four patch groups of a record: each of the primary part 0..split and the secondary part
// split..record_words cut in two, the first half ending on a 32-slot block when the part is
// long enough.
struct TemplatePatchRanges {
  IndexRange primary_first;
  IndexRange primary_second;
  IndexRange secondary_first;
  IndexRange secondary_second;

  [[nodiscard]] std::array<IndexRange, 4> groups() const {
    return {primary_first, primary_second, secondary_first, secondary_second};
  }
  friend bool operator==(const TemplatePatchRanges&, const TemplatePatchRanges&) = default;
};

[[nodiscard]] TemplatePatchRanges template_patch_ranges(std::uint64_t record_words,
                                                        std::uint64_t split);

// Whole 32-slot blocks, from the group start, that hold the group's changed slots; relative to
// slots.start, cut at the group end. Absent when the patch changes no slot of the group.
[[nodiscard]] std::optional<IndexRange> template_patch_group_span(
    IndexRange slots, std::span<const StaticTemplatePatchEntry> patch);

// 32-bit storage words of one patch group; 0 when the patch changes no slot of the group.
[[nodiscard]] std::uint64_t template_patch_storage_words_range(
    IndexRange slots, std::span<const StaticTemplatePatchEntry> patch);

}  // namespace qel_runtime::static_codegen
