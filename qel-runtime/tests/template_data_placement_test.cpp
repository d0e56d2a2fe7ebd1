/*
 * Checks how static template plans are split into data objects, placed in tile memory and
 * summarised. The shared plan() helper builds three 40-word record instances.
 * template_data_objects lists the record halves, the shared words and four patch parts for each
 * later instance. place_template_data packs those objects largest first around reserved ranges and
 * writes the chosen addresses back into the plan. The statistics tests count record words, changed
 * adjacent words and narrow deltas, and the last test checks which template gets logged as the
 * largest.
 */
#include "template_data_placement.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "qel_compiler/lowered.hpp"
#include "qel_support_testing/captured_log.hpp"

namespace {

using namespace qel_runtime;
using namespace qel_runtime::static_codegen;
using Kind = TemplateDataObject::Kind;

// Wrap a plain number or a symbol name as a record word, the two kinds of word a record holds.
StaticTemplateRecordWord value(std::uint32_t v) { return StaticTemplateRecordWord::Value{v}; }
StaticTemplateRecordWord symbol(const char* name) { return StaticTemplateRecordWord::Symbol{name}; }

// Every address field of the plan starts at 1, so a field still holding 1 after placement was
// never written.
constexpr std::array<std::uint32_t, 4> kUnplaced = {1, 1, 1, 1};

// Three instances of 40-word records split at 24, two shared words; only instance 1 changes a
// slot (3, in the primary half, by a narrow delta).
StaticTemplatePlan plan(std::uint16_t split = 24) {
  StaticTemplatePlan out;
  out.name = "layer";
  out.record_split = split;
  // Instance 0 is all zeros and instances 1 and 2 set slot 3 to 5, so only the step from instance
  // 0 to instance 1 changes a word, by a delta of 5.
  out.records.assign(3, StaticTemplateRecord(40, value(0)));
  out.records[1][3] = value(5);
  out.records[2][3] = value(5);
  out.record_addresses.assign(3, 1);
  out.record_secondary_addresses.assign(3, 1);
  // Patch list i takes instance i-1's record to instance i's, matching the records above: nothing
  // for instance 0, the slot 3 delta for instance 1 and nothing for instance 2.
  out.patches = {{}, {{3, StaticTemplatePatchValue::Delta{5}}}, {}};
  out.patch_addresses.assign(3, kUnplaced);
  out.shared = {value(0x100000), symbol("qel_stack_gemm")};
  out.shared_address = 1;
  return out;
}

TEST(TemplateDataObjects, RecordHalvesSharedWordsAndThePatchGroupsOfLaterInstances) {
  const StaticTemplatePlan plans[] = {plan()};
  // Expect 24 primary words and 40 - 24 = 16 secondary words. Instance 0 has no patch objects, and
  // instance 2's empty list still yields four parts without words.
  const auto objects = template_data_objects(plans);
  // The patch group: header, one mask, one flag word, one narrow word.
  const std::vector<TemplateDataObject> expected = {
      {.kind = Kind::RecordPrimary, .words = 24},
      {.kind = Kind::RecordSecondary, .words = 16},
      {.kind = Kind::Shared, .words = 2},
      {.kind = Kind::Patch, .instance = 1, .part = 0, .words = 4},
      {.kind = Kind::Patch, .instance = 1, .part = 1},
      {.kind = Kind::Patch, .instance = 1, .part = 2},
      {.kind = Kind::Patch, .instance = 1, .part = 3},
      {.kind = Kind::Patch, .instance = 2, .part = 0},
      {.kind = Kind::Patch, .instance = 2, .part = 1},
      {.kind = Kind::Patch, .instance = 2, .part = 2},
      {.kind = Kind::Patch, .instance = 2, .part = 3},
  };
  EXPECT_EQ(objects, expected);
}

TEST(TemplateDataPlacement, LargestFirstFirstFitAroundWhatTheTileHolds) {
  StaticTemplatePlan plans[] = {plan()};
  const AddressRange host_runtime[] = {{0x4c018, 0x4c080}};
  const AddressRange program{0x4c080, 0x4c100};  // stand-ins for reservations, to be avoided
  const AddressRange support{0x4c160, 0x4c1a0};
  // In bytes the objects are 24*4 = 96, 16*4 = 64, 4*4 = 16 and 2*4 = 8. The 96 bytes fit exactly
  // into 0x4c100..0x4c160, the 64 no longer fit there and go after the support range at 0x4c1a0,
  // and the two small objects follow at 0x4c1e0 and 0x4c1f0.
  const auto ranges = place_template_data({.tile = 1, .runtime_end = 0x58000}, plans, host_runtime,
                                          program, support);
  ASSERT_TRUE(ranges) << ranges.error().message();
  // Primary (96 bytes), secondary (64, past the support stand-in), patch group (16), shared (8).
  EXPECT_EQ(*ranges,
            (std::vector<AddressRange>{
                {0x4c100, 0x4c160}, {0x4c1a0, 0x4c1e0}, {0x4c1e0, 0x4c1f0}, {0x4c1f0, 0x4c1f8}}));
  const auto& placed = plans[0];
  // All three instances get the same record address, so one record buffer serves every instance
  // and the patch groups carry the differences between them.
  EXPECT_EQ(placed.record_addresses, std::vector<std::uint32_t>(3, 0x4c100));
  EXPECT_EQ(placed.record_secondary_addresses, std::vector<std::uint32_t>(3, 0x4c1a0));
  EXPECT_EQ(placed.shared_address, 0x4c1f0u);
  // The first patch list is always empty and gets nothing; empty groups get the unused address.
  EXPECT_EQ(placed.patch_addresses[0], kUnplaced);
  EXPECT_EQ(placed.patch_addresses[1],
            (std::array<std::uint32_t, 4>{0x4c1e0, 0x4c000, 0x4c000, 0x4c000}));
  // Instance 2 changes nothing, so none of its four parts has words.
  EXPECT_EQ(placed.patch_addresses[2],
            (std::array<std::uint32_t, 4>{0x4c000, 0x4c000, 0x4c000, 0x4c000}));
}

TEST(TemplateDataPlacement, ASplitAtTheRecordEndLeavesAnEmptySecondaryHalf) {
  StaticTemplatePlan plans[] = {plan(40)};
  const auto ranges = place_template_data({.tile = 1, .runtime_end = 0x58000}, plans, {},
                                          {0x58000, 0x5c000}, {0x5c000, 0x60000});
  ASSERT_TRUE(ranges) << ranges.error().message();
  // Splitting at 40 leaves the secondary half without words, so it gets no range and its addresses
  // take 0x4c000.
  EXPECT_EQ(plans[0].record_secondary_addresses, std::vector<std::uint32_t>(3, 0x4c000));
  // With no host runtime range, the primary half lands at 0x4c018, the lowest address placement
  // uses in these tests.
  EXPECT_EQ(plans[0].record_addresses, std::vector<std::uint32_t>(3, 0x4c018));
  EXPECT_EQ(ranges->size(), 3u);  // primary, patch group, shared
}

TEST(TemplateRecordStatistics, ChangedPositionsAndNarrowValueDeltas) {
  // wide holds three 3-word records plus one shared word: 9 + 1 = 10. From record 0 to 1 all three
  // slots change, but only the +32767 is narrow. From 1 to 2 only slot 0 changes, by -32767, which
  // is narrow. That gives 4 changed words and 2 narrow ones.
  StaticTemplatePlan wide;
  wide.shared = {value(9)};
  wide.records = {{value(0x100), value(0x60000), symbol("a")},
                  {value(0x100 + 32767), value(0x60000 + 32768), symbol("b")},
                  {value(0x100), value(0x60000 + 32768), symbol("b")}};
  StaticTemplatePlan bounds;
  // bounds has 3 + 2 = 5 words and no shared ones. Only the first two slots are compared. 0x8000
  // to 0 is -32768 and narrow, while 0xffffffff to 0 counts as changed but not narrow. The
  // trailing 7 is never compared.
  bounds.records = {{value(0x8000), value(0xffffffff), value(7)}, {value(0), value(0)}};
  struct Case {
    const char* name;
    const StaticTemplatePlan& plan;
    std::uint64_t record_words, changed, narrow;
  };
  const Case cases[] = {
      {"deltas of 32767 and -32767 are narrow, 32768 and symbols are not", wide, 10, 4, 2},
      {"-32768 is narrow, a wrapped difference is not; the shorter record bounds", bounds, 5, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto statistics = template_record_statistics(c.plan);
    EXPECT_EQ(statistics.record_words, c.record_words);
    EXPECT_EQ(statistics.adjacent_changed_words, c.changed);
    EXPECT_EQ(statistics.narrow_delta_words, c.narrow);
  }
}

TEST(TemplateRecordStatistics, TheLastOfTheLargestIsLoggedAndNothingWithoutTemplates) {
  std::vector<qel_compiler::LoweredTileProgram> programs(3);
  programs[0].tile = 7;
  programs[1].tile = 8;
  programs[2].tile = 9;
  std::vector<TileExchangePlans> plans(3);
  plans[0].templates = {plan()};
  plans[2].templates = {plan()};
  plans[2].templates[0].name = "later";

  // Captures info-level log events so their fields can be compared as JSON.
  const qel_support_testing::CapturedLog log("info");
  // Tiles 7 and 9 hold templates of equal size, and the later one, on tile 9, is logged. Its
  // counts follow from plan(): 3 * 40 + 2 = 122 record words and one changed slot, whose delta of
  // 5 is narrow. The second call has no templates at all and must add no event.
  log_largest_template_record_set(programs, plans);
  log_largest_template_record_set(programs, std::vector<TileExchangePlans>(3));
  const auto events = log.fields_of("largest static template record set");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], nlohmann::json({{"message", "largest static template record set"},
                                       {"logical_tile", 9},
                                       {"template", "later"},
                                       {"instances", 3},
                                       {"record_words", 122},
                                       {"adjacent_changed_words", 1},
                                       {"narrow_delta_words", 1}}));
}

}  // namespace
