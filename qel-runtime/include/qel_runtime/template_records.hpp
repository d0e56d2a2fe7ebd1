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
  struct Constant {  // a setzi immediate when made by TemplateRecords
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
