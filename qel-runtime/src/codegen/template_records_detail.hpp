// The record builder of template planning and the patch between two records: used by
// plan_static_templates and checked directly by the record tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "qel_runtime/error.hpp"
#include "qel_runtime/template_records.hpp"

namespace qel_runtime::static_codegen {

struct RecordWordHash {
  [[nodiscard]] std::size_t operator()(const StaticTemplateRecordWord& word) const;
};
struct RecordColumnHash {
  [[nodiscard]] std::size_t operator()(const std::vector<StaticTemplateRecordWord>& column) const;
};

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

}  // namespace qel_runtime::static_codegen
