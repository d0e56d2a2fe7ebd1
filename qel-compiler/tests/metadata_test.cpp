#include "qel_compiler/metadata.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <span>
#include <string>
#include <vector>

namespace qel_compiler {
namespace {

using Entry = Metadata::Entry;

std::vector<Entry> entries_of(const Metadata& m) { return {m.begin(), m.end()}; }

TEST(Metadata, IteratesInAscendingKeyOrderWhateverTheInsertionOrder) {
  Metadata m{{"rows", "13"}, {"label", "GEMM block (0, 1) inner block 2"}, {"layer", "4"}};
  EXPECT_THAT(entries_of(m),
              ::testing::ElementsAre(Entry{"label", "GEMM block (0, 1) inner block 2"},
                                     Entry{"layer", "4"}, Entry{"rows", "13"}));
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m.find("layer"), "4");
  EXPECT_EQ(m.find("lay"), std::nullopt);
  EXPECT_EQ(m.find("zzz"), std::nullopt);
  EXPECT_FALSE(m.contains(""));
}

TEST(Metadata, RepeatedKeysKeepTheLastValue) {
  const Metadata m{{"wave", "1"}, {"wave", "2"}};
  EXPECT_THAT(entries_of(m), ::testing::ElementsAre(Entry{"wave", "2"}));
  const Metadata from_pairs(
      std::vector<std::pair<std::string, std::string>>{{"b", "1"}, {"a", ""}, {"b", "3"}});
  EXPECT_THAT(entries_of(from_pairs), ::testing::ElementsAre(Entry{"a", ""}, Entry{"b", "3"}));
}

TEST(Metadata, InsertOrAssignAddsOrReplacesWithoutChangingEarlierCopies) {
  Metadata m{{"label", "GeLU"}, {"rows", "12"}};
  const Metadata before = m;
  // The new value is built from a view into the map's own block.
  m.insert_or_assign("label", "MLP layer 2: " + std::string(*m.find("label")));
  m.insert_or_assign("layer", "2");
  m.insert_or_assign("a", "first");
  m.insert_or_assign("z", "last");
  EXPECT_THAT(entries_of(m),
              ::testing::ElementsAre(Entry{"a", "first"}, Entry{"label", "MLP layer 2: GeLU"},
                                     Entry{"layer", "2"}, Entry{"rows", "12"}, Entry{"z", "last"}));
  EXPECT_THAT(entries_of(before),
              ::testing::ElementsAre(Entry{"label", "GeLU"}, Entry{"rows", "12"}));
  EXPECT_NE(m, before);
}

TEST(Metadata, InsertOrAssignOfSeveralEntriesEqualsOneAtATime) {
  const Metadata start{{"label", "GeLU"}, {"labem", "kept"}, {"rows", "12"}, {"wave", "0"}};
  const std::vector<Entry> in_order = {
      {"a", "first"}, {"label", "MLP layer 2: GeLU"}, {"layer", "2"}, {"zz", "last"}};
  const std::vector<Entry> shuffled = {{"zz", "old"},
                                       {"layer", "2"},
                                       {"a", "first"},
                                       {"label", "MLP layer 2: GeLU"},
                                       {"zz", "last"}};
  for (const auto& changes : {in_order, shuffled, std::vector<Entry>{}}) {
    SCOPED_TRACE(changes.size());
    Metadata one_at_a_time = start;
    for (const Entry& e : changes) one_at_a_time.insert_or_assign(e.key, e.value);
    Metadata at_once = start;
    at_once.insert_or_assign(changes);
    EXPECT_THAT(entries_of(at_once), ::testing::ElementsAreArray(entries_of(one_at_a_time)));
    EXPECT_EQ(at_once.size(), one_at_a_time.size());
    EXPECT_EQ(at_once.block_bytes(), one_at_a_time.block_bytes());
    EXPECT_EQ(at_once.find("labem"), "kept");
  }
  Metadata empty;
  empty.insert_or_assign(std::span<const Entry>{});
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.block_bytes(), 0u);
}

TEST(Metadata, EmptyMapsAllocateNothingAndCompareEqual) {
  Metadata m;
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.begin(), m.end());
  EXPECT_EQ(m.block_bytes(), 0u);
  EXPECT_EQ(m, Metadata(std::vector<std::pair<std::string, std::string>>{}));
  m.insert_or_assign("k", "v");
  EXPECT_EQ(m, (Metadata{{"k", "v"}}));
  EXPECT_EQ(m.block_bytes(), 5u);  // key code 0, length, "k", length, "v"
}

TEST(Metadata, PlannerKeysAndOtherKeysMixInKeyOrder) {
  // "label" and "rows" are stored as codes, the others in full; a value of 200 characters
  // needs a two-byte length.
  const std::string long_value(200, 'x');
  const Metadata m{{"rows", "13"}, {"labek", "a"},    {"label", long_value},
                   {"labem", ""},  {"", "empty key"}, {"ro", "w"}};
  EXPECT_THAT(entries_of(m), ::testing::ElementsAre(Entry{"", "empty key"}, Entry{"labek", "a"},
                                                    Entry{"label", long_value}, Entry{"labem", ""},
                                                    Entry{"ro", "w"}, Entry{"rows", "13"}));
  EXPECT_EQ(m.find("label"), long_value);
  EXPECT_EQ(m.find(""), "empty key");
  EXPECT_EQ(m.find("row"), std::nullopt);
  EXPECT_EQ(m.block_bytes(), (1 + 1 + 0 + 1 + 9) + (1 + 1 + 5 + 1 + 1) + (1 + 2 + 200) +
                                 (1 + 1 + 5 + 1) + (1 + 1 + 2 + 1 + 1) + (1 + 1 + 2));
}

// Short texts are copied and compared a word at a time, in overlapping pieces by length: every
// length up to past the word pieces keeps each character, and a key that differs from a
// planner key in any one character is stored in full, not as that key's code.
TEST(Metadata, KeepsEveryCharacterOfShortKeysAndValues) {
  for (std::size_t length = 0; length <= 24; ++length) {
    SCOPED_TRACE(length);
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text.push_back(static_cast<char>('a' + i));
    const Metadata m{{text, text}};
    EXPECT_THAT(entries_of(m), ::testing::ElementsAre(Entry{text, text}));
  }
  for (const std::string_view key :
       {"block_dimension", "bytes", "columns", "inner_block", "inner_block_dimension", "label",
        "layer", "output_block_column", "output_block_row", "output_bytes", "row_start", "rows",
        "wave"}) {
    EXPECT_EQ(Metadata({{key, "v"}}).block_bytes(), 3u) << key;  // a code, a length, a value
    for (std::size_t i = 0; i < key.size(); ++i) {
      std::string other(key);
      other[i] = '#';
      const Metadata m{{other, "v"}};
      EXPECT_EQ(m.block_bytes(), 1 + 1 + key.size() + 2) << other;
      EXPECT_THAT(entries_of(m), ::testing::ElementsAre(Entry{other, "v"}));
    }
  }
}

TEST(MetadataArena, MapsEqualTheirOwnBlockKindAndOutliveTheArenaAndEachOther) {
  // Enough maps to fill several chunks, one too large to share a chunk, and one listed out
  // of key order.
  const std::string large(40000, 'x');
  std::vector<std::string> values;  // the entries view them
  values.reserve(6000);
  std::vector<std::vector<Entry>> lists;
  for (int i = 0; i < 3000; ++i) {
    const std::string& inner_block = values.emplace_back(std::to_string(i));
    const std::string& label =
        values.emplace_back(fmt::format("GEMM block ({}, {}) inner block {}", i, i + 1, i));
    lists.push_back({{"inner_block", inner_block}, {"label", label}, {"rows", "13"}});
  }
  lists.push_back({{"label", large}, {"wave", "0"}});
  lists.push_back({{"wave", "1"}, {"b", "2"}, {"a", "3"}, {"b", "4"}});
  lists.push_back({});

  std::vector<Metadata> kept;
  {
    MetadataArena arena;
    std::vector<Metadata> built;
    for (const auto& list : lists) built.emplace_back(std::span<const Entry>(list), arena);
    // Every other map and the arena go; the rest must still read their own entries.
    for (std::size_t i = 0; i < built.size(); i += 2) kept.push_back(built[i]);
    kept.push_back(built[built.size() - 2]);
  }
  std::size_t k = 0;
  for (std::size_t i = 0; i < lists.size(); i += 2) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kept[k++], Metadata(std::span<const Entry>(lists[i])));
  }
  EXPECT_THAT(entries_of(kept.back()),
              ::testing::ElementsAre(Entry{"a", "3"}, Entry{"b", "4"}, Entry{"wave", "1"}));
  EXPECT_EQ(kept[1].find("label"), "GEMM block (2, 3) inner block 2");

  // A change built from a view into the arena block, on a copy, leaves the other copies be.
  Metadata edited = kept[1];
  edited.insert_or_assign("label", "MLP layer 2: " + std::string(*edited.find("label")));
  Metadata assigned;
  assigned = edited;
  assigned = std::move(kept[1]);
  EXPECT_EQ(edited.find("label"), "MLP layer 2: GEMM block (2, 3) inner block 2");
  EXPECT_EQ(assigned, Metadata(std::span<const Entry>(lists[2])));
  EXPECT_TRUE(kept[1].empty());  // NOLINT: a moved-from map is empty
}

// Keys looked up once make the same map as the entries would, whatever their order: in key
// order the block is written directly, otherwise sorted and deduplicated like any list.
TEST(MetadataKeys, MakeTheSameMapAsTheEntries) {
  struct Case {
    const char* name;
    std::vector<std::string_view> keys;
  };
  const Case cases[] = {
      {"planner keys in order", {"block_dimension", "inner_block", "label", "layer", "wave"}},
      {"other keys in order", {"", "a", "label", "zz"}},
      {"out of order", {"wave", "label", "bytes"}},
      {"a repeated key", {"rows", "label", "rows"}},
      {"none", {}},
  };
  MetadataArena arena;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MetadataKeys keys(c.keys);
    std::vector<std::string> values;
    for (std::size_t i = 0; i < c.keys.size(); ++i) values.push_back(fmt::format("v{}", i));
    const std::vector<std::string_view> views(values.begin(), values.end());
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < c.keys.size(); ++i) entries.push_back({c.keys[i], views[i]});
    const Metadata made(keys, views, arena);
    EXPECT_EQ(made, Metadata(std::span<const Entry>(entries)));
    EXPECT_THAT(entries_of(made), ::testing::ElementsAreArray(entries_of(Metadata(entries))));
  }
}

}  // namespace
}  // namespace qel_compiler
