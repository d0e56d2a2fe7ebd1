/*
 * Tests the builder that turns per-instance values into template operands, and the helpers that
 * diff and group instance records. TemplateRecords keeps state: each values, words, shared or
 * push_column call may add a record column (one word per instance) or a shared word. Later calls
 * are matched against those columns, so the order of calls within a test matters. The free
 * functions keep no state: add_immediate_steps prices an offset in adds, template_record_patch
 * diffs two records, and the range, span and storage helpers divide records into patch groups and
 * size them.
 */
#include "qel_runtime/template_records.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "template_records_detail.hpp"

namespace qel_runtime::static_codegen {
namespace {

using Word = StaticTemplateRecordWord;
using Patch = StaticTemplatePatchValue;

Word value(std::uint32_t v) { return Word::Value{v}; }
Word symbol(const char* name) { return Word::Symbol{name}; }

TemplateValue record_of(std::uint16_t slot) { return TemplateValue::Record{slot}; }

TEST(TemplateRecords, ValuesBecomeConstantsSharedWordsSlotsAndOffsets) {
  // Two instances, so every column holds two words and an offset wins only when it costs fewer
  // than two adds.
  TemplateRecords records(2);
  struct Case {
    const char* what;
    std::vector<std::uint32_t> values;
    TemplateValue expected;
  };
  // Applied in order to one builder: each row sees the columns of the rows before it.
  const std::vector<Case> cases = {
      {"equal small values are immediates", {7, 7}, TemplateValue::Constant{7}},
      {"largest immediate", {0xfffff, 0xfffff}, TemplateValue::Constant{0xfffff}},
      {"equal wide values are shared", {0x100000, 0x100000}, TemplateValue::Shared{0}},
      {"the same shared word again", {0x100000, 0x100000}, TemplateValue::Shared{0}},
      {"a varying column gets slot 0", {0x60000, 0x60040}, record_of(0)},
      {"same differences, one add away", {0x60010, 0x60050}, TemplateValue::RecordOffset{0, 16}},
      {"same differences, three adds away", {0x70000, 0x70040}, record_of(1)},
      {"an exact repeat reuses its slot", {0x60000, 0x60040}, record_of(0)},
      {"the newest column with those differences is the base",
       {0x70010, 0x70050},
       TemplateValue::RecordOffset{1, 16}},
      {"a negative offset", {0x6fff0, 0x70030}, TemplateValue::RecordOffset{1, -16}},
      {"other differences get a new slot", {1, 2}, record_of(2)},
  };
  // Trace of the cases above. 0x60000/0x60040 opens slot 0 with a difference of 0x40.
  // 0x60010/0x60050 sits 16 above slot 0, which is one add. 0x70000/0x70040 sits 0x10000 above it,
  // three adds, so it opens slot 1. Later rows with a difference of 0x40 are measured from slot 1,
  // giving +16 and 0x6fff0 - 0x70000 = -16.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = records.values(c.values);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(*result, c.expected);
  }
  // rows() is the transposed view: one row per instance, one word per slot in slot order.
  // Constants, shared words and offsets add nothing to it.
  const std::vector<std::vector<Word>> rows = {
      {value(0x60000), value(0x70000), value(1)},
      {value(0x60040), value(0x70040), value(2)},
  };
  EXPECT_EQ(records.rows(), rows);
  EXPECT_EQ(records.shared_words(), std::vector<Word>{value(0x100000)});
}

TEST(TemplateRecords, OffsetsMustCostFewerAddsThanInstances) {
  // With three instances an offset that needs two adds still beats a new column.
  TemplateRecords records(3);
  ASSERT_EQ(records.values(std::vector<std::uint32_t>{0, 1, 2}), record_of(0));
  EXPECT_EQ(records.values(std::vector<std::uint32_t>{0x8000, 0x8001, 0x8002}),
            (TemplateValue::RecordOffset{0, 0x8000}));
  // 0x10000 costs three adds, which is not fewer than the three instances, so it opens slot 1
  // instead of becoming an offset.
  EXPECT_EQ(records.values(std::vector<std::uint32_t>{0x10000, 0x10001, 0x10002}), record_of(1));
}

TEST(TemplateRecords, Words) {
  TemplateRecords records(2);
  // words() accepts symbols as well as values, and a column mixing the two still becomes a record
  // slot.
  EXPECT_EQ(records.words(std::vector<Word>{symbol("a"), value(0)}), record_of(0));
  EXPECT_EQ(records.words(std::vector<Word>{symbol("a"), symbol("a")}),
            TemplateValue(TemplateValue::Shared{0}));
  // Words never become immediates, not even small equal values.
  EXPECT_EQ(records.words(std::vector<Word>{value(3), value(3)}),
            TemplateValue(TemplateValue::Shared{1}));
  EXPECT_EQ(records.words(std::vector<Word>{symbol("a"), value(0)}), record_of(0));
  // A values column equal to a words column shares the slot; words never form offsets.
  EXPECT_EQ(records.words(std::vector<Word>{value(5), value(9)}), record_of(1));
  EXPECT_EQ(records.values(std::vector<std::uint32_t>{5, 9}), record_of(1));
  EXPECT_EQ(records.words(std::vector<Word>{value(6), value(10)}), record_of(2));
  // A symbol shared table entry and a value entry are different words.
  EXPECT_EQ(records.shared(symbol("b")), TemplateValue(TemplateValue::Shared{2}));
  EXPECT_EQ(records.shared(value(3)), TemplateValue(TemplateValue::Shared{1}));
}

TEST(TemplateRecords, WidthAndSharedIndexMustFitSixteenBits) {
  TemplateRecords records(2);
  // Fill slots 0 through 0xffff directly; push_column returns each new column's index.
  for (std::uint32_t i = 0; i < 0x10000; ++i) {
    ASSERT_EQ(records.push_column(std::vector<Word>{value(i), value(i + 1)}), i);
  }
  const auto before = records.rows();
  // With 0x10000 columns present this call fails with the 16-bit conversion error, and the next
  // check shows that the failed call left the rows as they were.
  const auto result = records.values(std::vector<std::uint32_t>{1, 2});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "out of range integral type conversion attempted");
  EXPECT_EQ(records.rows(), before);

  // One instance. Shared indices 0 through 0xffff fill the table, so a further new word would need
  // index 0x10000.
  TemplateRecords shared(1);
  for (std::uint32_t i = 0; i < 0x10000; ++i) {
    ASSERT_EQ(shared.shared(value(i)),
              TemplateValue(TemplateValue::Shared{static_cast<std::uint16_t>(i)}));
  }
  const auto full = shared.shared(value(0x10000));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message(), "out of range integral type conversion attempted");
  EXPECT_EQ(shared.shared_words().size(), 0x10000u);
  // An existing word is still found.
  EXPECT_EQ(shared.shared(value(7)), TemplateValue(TemplateValue::Shared{7}));
}

TEST(TemplateRecords, PushColumnPairsUpToTheShorterList) {
  // Three instances but a two-word list, so instance 2 gets no word for column 0. The four-word
  // list gives words to all three instances and its fourth word is dropped, which leaves the rows
  // ragged.
  TemplateRecords records(3);
  ASSERT_EQ(records.push_column(std::vector<Word>{value(1), value(2)}), 0);
  ASSERT_EQ(records.push_column(std::vector<Word>{value(3), value(4), value(5), value(6)}), 1);
  const std::vector<std::vector<Word>> rows = {
      {value(1), value(3)}, {value(2), value(4)}, {value(5)}};
  EXPECT_EQ(records.rows(), rows);
}

TEST(TemplateRecords, AddImmediateSteps) {
  // The table shows that each add moves a positive offset by at most 0x7fff and a negative one by
  // at most 0x8000. So 70000 needs ceil(70000 / 32767) = 3, -40000 needs 2, INT32_MAX needs 65539
  // and INT32_MIN exactly 65536.
  const std::vector<std::pair<std::int32_t, std::uint64_t>> cases = {
      {0, 0},
      {1, 1},
      {0x7fff, 1},
      {0x8000, 2},
      {0xfffe, 2},
      {0xffff, 3},
      {-1, 1},
      {-0x8000, 1},
      {-0x8001, 2},
      {70000, 3},
      {-40000, 2},
      {INT32_MAX, 65539},
      {INT32_MIN, 65536},
  };
  for (const auto& [offset, steps] : cases) {
    EXPECT_EQ(add_immediate_steps(offset), steps) << offset;
  }
}

TEST(TemplateRecords, RecordPatch) {
  struct Case {
    const char* what;
    std::vector<Word> previous;
    std::vector<Word> next;
    StaticTemplatePatch expected;
  };
  // A changed slot becomes a Delta when both words are values whose signed difference lies in
  // -0x8000..0x7fff, and otherwise a Word carrying the new word. Unchanged slots get no entry. In
  // the limits case, 0 to 0x8000 is one past the range and is stored whole, while 0x8000 to 0xffff
  // is +0x7fff.
  const std::vector<Case> cases = {
      {"delta and symbol",
       {value(5), value(9), symbol("a")},
       {value(5), value(1), symbol("b")},
       {{1, Patch::Delta{-8}}, {2, Patch::Word{symbol("b")}}}},
      {"too far for a delta", {value(0)}, {value(0x10000)}, {{0, Patch::Word{value(0x10000)}}}},
      {"delta limits",
       {value(0), value(0x8000), value(0x8000), value(0)},
       {value(0x7fff), value(0), value(0xffff), value(0x8000)},
       {{0, Patch::Delta{0x7fff}},
        {1, Patch::Delta{-0x8000}},
        {2, Patch::Delta{0x7fff}},
        {3, Patch::Word{value(0x8000)}}}},
      {"value to symbol", {value(1)}, {symbol("k")}, {{0, Patch::Word{symbol("k")}}}},
      {"symbol to value", {symbol("k")}, {value(1)}, {{0, Patch::Word{value(1)}}}},
      {"equal records", {value(1), symbol("a")}, {value(1), symbol("a")}, {}},
      {"up to the shorter record", {value(1)}, {value(2), value(3)}, {{0, Patch::Delta{1}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto patch = template_record_patch(c.previous, c.next);
    ASSERT_TRUE(patch.has_value());
    EXPECT_EQ(*patch, c.expected);
  }
}

TEST(TemplateRecords, PatchRanges) {
  struct Case {
    std::uint64_t words;
    std::uint64_t split;
    TemplatePatchRanges expected;
  };
  // The four ranges tile 0..words in order: two parts for the primary half 0..split and two for
  // the secondary half split..words. Any part may be empty, as when 3 words are split at 2 and the
  // secondary half's one word falls entirely in its second part.
  const std::vector<Case> cases = {
      {100, 50, {{0, 32}, {32, 50}, {50, 82}, {82, 100}}},
      {3, 2, {{0, 2}, {2, 2}, {2, 2}, {2, 3}}},
      {0, 0, {{0, 0}, {0, 0}, {0, 0}, {0, 0}}},
      {65, 33, {{0, 32}, {32, 33}, {33, 65}, {65, 65}}},
      {129 + 66, 129, {{0, 64}, {64, 129}, {129, 129 + 64}, {129 + 64, 129 + 66}}},
      {193, 193, {{0, 96}, {96, 193}, {193, 193}, {193, 193}}},
      {130, 130, {{0, 96}, {96, 130}, {130, 130}, {130, 130}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.words << " words split at " << c.split);
    EXPECT_EQ(template_patch_ranges(c.words, c.split), c.expected);
  }
}

TEST(TemplateRecords, PatchGroupSpanAndStorage) {
  // Slots 33 and 40 change by deltas and slot 60 by a whole word. Groups are slot ranges, and
  // spans are given relative to the group start.
  const StaticTemplatePatch patch = {
      {33, Patch::Delta{1}}, {40, Patch::Delta{-1}}, {60, Patch::Word{value(7)}}};
  struct Case {
    const char* what;
    IndexRange slots;
    StaticTemplatePatch patch;
    std::optional<IndexRange> span;
    std::uint64_t words;
  };
  StaticTemplatePatch dense;
  for (std::uint16_t s = 0; s < 70; ++s) {
    dense.push_back({s, s % 3 == 0 ? Patch(Patch::Word{value(s)}) : Patch(Patch::Delta{1})});
  }
  // A span begins at the 32-slot block, counted from the group start, that holds the first change,
  // and is cut at the group end. So {32, 50} gives 0..18, and {0, 100} gives 32..64 because slot
  // 33 lies in the second block. Two deltas share one narrow word, so slots 33 and 40 take one
  // word between them, while slot 60's whole word takes its own.
  const std::vector<Case> cases = {
      {"two deltas in the group", {32, 50}, patch, IndexRange{0, 18}, 4},
      {"nothing changed in the group", {0, 32}, patch, std::nullopt, 0},
      {"one word", {50, 100}, patch, IndexRange{0, 32}, 1 + 1 + 1 + 0 + 1},
      {"span starts at its block", {0, 100}, patch, IndexRange{32, 64}, 1 + 1 + 1 + 1 + 1},
      {"an empty group", {40, 40}, patch, std::nullopt, 0},
      // 70 slots, 24 words (every third slot) and 46 deltas.
      {"dense", {0, 70}, dense, IndexRange{0, 70}, 3 + 1 + 3 + 23 + 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(template_patch_group_span(c.slots, c.patch), c.span);
    EXPECT_EQ(template_patch_storage_words_range(c.slots, c.patch), c.words);
  }
}

}  // namespace
}  // namespace qel_runtime::static_codegen
