/*
 * Tests how a tile's loadable image is assembled into a package Application. The pieces are tested
 * first: single setzi immediates are patched in place, template patch groups are encoded into
 * words, and initial buffers are collected and merged into data segments. The remaining tests
 * cover append_tile_image, which ties these together. TileFixture builds one small linked support
 * image plus host, exchange and template plans, and its parts() hands out pointers to those
 * members, so a fixture must outlive every append that uses its parts. The tile tests check
 * segment order, addresses, flags and bytes, blob sharing across tiles, layout when pieces are
 * empty or split, and the error text when a symbol or patch cannot be resolved.
 */
#include "tile_image_assembly.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qel_elf/link.hpp"
#include "qel_exchange/topology.hpp"
#include "qel_package/application.hpp"
#include "qel_runtime/static_host_layout.hpp"
#include "qel_runtime/static_runtime.hpp"
#include "qel_runtime/tile_host_plans.hpp"
#include "qel_support/bytes.hpp"
#include "tile_exchange_plans.hpp"

namespace {

using namespace qel_runtime;
using namespace qel_runtime::static_codegen;
using qel_package::Application;
using qel_package::Segment;
using Words = std::vector<std::uint32_t>;
using Bytes = std::vector<std::uint8_t>;

// Built once on first use and reused by every test; the physical tile numbers checked below come
// from it.
const qel_exchange::Topology& topology() {
  static const qel_exchange::Topology k730 = qel_exchange::Topology::k730();
  return k730;
}

// Reads the 32-bit little-endian word starting at any byte offset, including one that is not a
// multiple of 4, as the unaligned symbol cases further down need.
std::uint32_t word_at(const Bytes& bytes, std::uint64_t offset) {
  return qel_support::load_le<std::uint32_t>(bytes, offset);
}

// Only the low 20 bits of a word are replaced and the upper 12 are kept, so 0x19312345 patched
// with 0xabcde becomes 0x193abcde; 0xfffff is the largest accepted value and 0x100000 is refused.
// The offset must leave four bytes inside the 12-byte buffer: 8 passes, 9 does not, and an offset
// whose sum with 4 wraps past the size_t maximum is refused as well.
TEST(PatchSetziImmediate, ReplacesOnlyTheImmediateWithinItsRange) {
  struct Case {
    std::size_t offset;
    std::uint32_t value;
    std::optional<std::uint32_t> word;  // absent: refused
  };
  const Case cases[] = {
      {4, 0xabcde, 0x193abcde},    {4, 0xfffff, 0x193fffff},
      {4, 0x100000, std::nullopt}, {8, 0, 0x19300000},  // the last word: offset = length - 4
      {9, 0, std::nullopt},        {~std::size_t{0} - 2, 0, std::nullopt},  // offset + 4 wraps
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " value " << c.value);
    Bytes code = words_to_bytes(Words{0x19312345, 0x19312345, 0x19312345});
    // Kept to show that a refused patch leaves every byte as it was.
    const Bytes before = code;
    const auto patched = patch_setzi_immediate(code, c.offset, c.value);
    if (!c.word) {
      ASSERT_FALSE(patched.has_value());
      EXPECT_EQ(patched.error().message(), "setzi patch is outside its encoding range");
      EXPECT_EQ(code, before);
      continue;
    }
    ASSERT_TRUE(patched.has_value()) << patched.error().message();
    EXPECT_EQ(word_at(code, c.offset), *c.word);
    // The neighbouring word (byte 0 for offset 4, byte 4 for offset 8) must be unchanged, so the
    // write covers exactly four bytes.
    EXPECT_EQ(word_at(code, c.offset == 4 ? 0 : 4), 0x19312345u);
  }
}

// Slot 3 lies in the first block and slots 35 and 36 in the second, so the span covers the whole
// 64-slot range. The encoded length must equal what template_patch_storage_words_range predicts
// for the range, so the two functions have to stay in agreement.
TEST(EncodeTemplatePatchGroup, NarrowAndWideValuesAcrossTwoBlocks) {
  const StaticTemplatePatch patch = {
      {3, StaticTemplatePatchValue::Delta{5}},
      {35, StaticTemplatePatchValue::Word{StaticTemplateRecordWord::Value{0x5c000}}},
      {36, StaticTemplatePatchValue::Delta{-1}},
  };
  const IndexRange slots{0, 64};
  const auto span = template_patch_group_span(slots, patch);
  ASSERT_EQ(span, (IndexRange{0, 64}));
  // The split is passed as 64, the end of the range, so every slot counts in the primary half; no
  // symbol table is given because no value names a symbol.
  const auto words = encode_template_patch_group(slots, 64, patch, *span, {});
  ASSERT_TRUE(words.has_value()) << words.error().message();
  // The Word value 0x5c000 appears unchanged as the last word of the group.
  EXPECT_EQ(*words, (Words{0x20000, 0x8, 0x18, 0x5, 0xffff0005, 0x5c000}));
  EXPECT_EQ(words->size(), template_patch_storage_words_range(slots, patch));
}

// The symbol table maps names to addresses. With "kernel" at 0x5d000 that address ends the group,
// and with an empty table the same call fails and names the symbol.
TEST(EncodeTemplatePatchGroup, SecondHalfCountsFromTheSplitAndResolvesSymbols) {
  // Slots [40, 72) of a record split at 8: slot 41 is slot 33 of the secondary half.
  const StaticTemplatePatch patch = {
      {41, StaticTemplatePatchValue::Word{StaticTemplateRecordWord::Symbol{"kernel"}}}};
  const IndexRange slots{40, 72};
  const auto span = template_patch_group_span(slots, patch);
  ASSERT_TRUE(span.has_value());
  const auto words = encode_template_patch_group(slots, 8, patch, *span, {{"kernel", 0x5d000}});
  ASSERT_TRUE(words.has_value()) << words.error().message();
  EXPECT_EQ(*words, (Words{32 | 1 << 16, 0x2, 0x0, 0x5d000}));

  const auto missing = encode_template_patch_group(slots, 8, patch, *span, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "static template references missing kernel");
}

// Buffers are keyed by tile and address, and a later buffer at the same key replaces the earlier
// one whole, so {1, 2} followed by {7} leaves only the four little-endian bytes of 7. Buffers
// starting right after a reserved area (0x4c018, 0x58000) are kept. The empty buffer at 0x4fffc is
// also kept, since it reaches no reserved byte, which makes four entries.
TEST(InitialData, LaterBuffersReplaceEarlierOnesAndReservedAreasAreRefused) {
  const auto data = initial_data(std::vector<InitialBuffer>{
      {.tile = 3, .address = 0xa0000, .words = {1, 2}},
      {.tile = 3, .address = 0xa0000, .words = {7}},
      {.tile = 4, .address = 0x4c018, .words = {9}},
      {.tile = 4, .address = 0x58000, .words = {9}},
      {.tile = 4, .address = 0x4fffc, .words = {}},
  });
  ASSERT_TRUE(data.has_value()) << data.error().message();
  EXPECT_EQ(data->size(), 4u);
  EXPECT_EQ(data->at({3, 0xa0000}), (Bytes{7, 0, 0, 0}));

  struct Case {
    std::uint32_t address;
    std::size_t words;
    const char* message;
  };
  // Each refused buffer touches at least one reserved byte. One word at 0x4c014 covers the last
  // word below 0x4c018, two words at 0x4fffc run into 0x50000, and one word at 0x57ffc covers the
  // last word below 0x58000.
  const Case refused[] = {
      {0x4c000, 1,
       "initial buffer on tile 1 at 0x4c000 overlaps the bootloader and entry code at "
       "0x4c000..0x4c018"},
      {0x4c014, 1,
       "initial buffer on tile 1 at 0x4c014 overlaps the bootloader and entry code at "
       "0x4c000..0x4c018"},
      {0x4fffc, 2,
       "initial buffer on tile 1 at 0x4fffc overlaps the low runtime area at 0x50000..0x58000"},
      {0x57ffc, 1,
       "initial buffer on tile 1 at 0x57ffc overlaps the low runtime area at 0x50000..0x58000"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.message);
    const auto result = initial_data(
        std::vector<InitialBuffer>{{.tile = 1, .address = c.address, .words = Words(c.words, 0)}});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
  }
}

// Only the chosen tile's entries become segments, emitted in address order. Runs that touch or
// overlap with equal bytes are joined, and empty entries are dropped. Overlapping bytes that
// differ fail. In the overflow case, 0xfffffffe plus three bytes passes 2^32, which is refused
// instead of wrapping.
TEST(AppendInitialSegments, MergesTouchingAndAgreeingInitializersOfOneTile) {
  struct Case {
    const char* name;
    InitialData initial;
    std::vector<std::pair<std::uint32_t, Bytes>> segments;  // empty with an error
    const char* error = nullptr;
  };
  const Bytes eight = {1, 2, 3, 4, 5, 6, 7, 8};
  const Case cases[] = {
      {"touching",
       {{{2, 0x60000}, eight}, {{2, 0x60008}, {9, 9, 9, 9}}},
       {{0x60000, {1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 9}}}},
      {"agreeing overlap",
       {{{2, 0x60000}, eight}, {{2, 0x60004}, {5, 6, 7, 8}}},
       {{0x60000, eight}}},
      {"conflicting overlap",
       {{{2, 0x60000}, eight}, {{2, 0x60004}, {5, 6, 0, 8}}},
       {},
       "conflicting initializers on tile 2"},
      {"other tiles and empty ones",
       {{{1, 0x60000}, eight}, {{2, 0x70000}, {}}, {{3, 0x60000}, eight}, {{2, 0x61000}, {4}}},
       {{0x61000, {4}}}},
      {"separate runs in address order",
       {{{2, 0x62000}, {1}}, {{2, 0x60000}, {2}}},
       {{0x60000, {2}}, {0x62000, {1}}}},
      {"overflow", {{{2, 0xfffffffe}, {1, 2, 3}}}, {}, "initializer range overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Application app;
    std::vector<Segment> segments;
    // The last argument selects the tile whose entries are turned into segments.
    const auto result = append_initial_segments(app, segments, c.initial, 2);
    if (c.error != nullptr) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().message();
    ASSERT_EQ(segments.size(), c.segments.size());
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const auto& [address, bytes] = c.segments[i];
      const auto size = static_cast<std::uint32_t>(bytes.size());
      // Each segment is fully backed by its blob: memory and file size both equal the run length,
      // the blob offset is 0 and the flags are the initial-data flags. The blob index is taken
      // from the result because blob numbering is not what is checked.
      EXPECT_EQ(segments[i],
                (Segment{address, size, segments[i].blob, 0, size, kInitialDataSegmentFlags}));
      EXPECT_EQ(app.blobs.at(segments[i].blob).bytes, bytes);
    }
  }
}

// A support image of two segments, [0x5c000, 0x5c020) from offset 0 and [0x5c020, 0x5c030)
// from offset 0x20, every word a setzi $m3 with immediate 0x12345, and one symbol per patched
// word; one exchange row, one compute run table, one host runtime range holding the idle
// program, one template whose data is followed by one patch group, and one initializer.
struct TileFixture {
  // Default logical tile for parts(). Of the two initializers, only the one keyed to this tile
  // should reach its image; tile 6's entry serves the second tile in the sharing test.
  static constexpr std::uint16_t kLogical = 5;

  qel_elf::LinkedImage image;
  TileHostPlans host_plans;
  TileExchangePlans exchange_plans;
  // One 16-byte host runtime range starting at the idle program address; the load-order test finds
  // the idle program there.
  std::vector<AddressRange> host_runtime = {{0x64000, 0x64010}};
  std::vector<StaticHostTransfer> transfers = {
      {HostDirection::ToTile, 1000, 0xa0000, kHostDataPageOffset, 64, std::nullopt}};
  // Keyed by {logical tile, address}; only the entry matching parts().logical_tile becomes a
  // segment of that tile.
  InitialData initial = {{{kLogical, 0xa0000}, {1, 2, 3, 4}}, {{6, 0xa0000}, {5}}};

  TileFixture() {
    image.entry = 0x5c028;
    // Twelve identical setzi words (48 bytes) with immediate 0x12345, so every patched word stands
    // out from the rest.
    image.bytes = words_to_bytes(Words(12, 0x19312345));
    // Each segment is {address, file offset, size}, contiguous in memory and in the file. Later
    // cases move the second segment to probe how a symbol address maps to a file offset.
    image.segments = {{0x5c000, 0, 0x20}, {0x5c020, 0x20, 0x10}};
    std::uint32_t address = 0x5c000;
    // Each patched-word symbol gets the next word from 0x5c000, so symbol i sits at file offset 4
    // * i, which the load-order test reads back.
    for (const auto symbol : kPatchedWordSymbols) {
      image.symbols.emplace(std::string(symbol), address);
      address += 4;
    }
    // The last word of the image; the template's symbol word resolves to this 0x5c02c.
    image.symbols.emplace("qel_stack_static_complete", 0x5c02c);
    host_plans.idle_address = 0x64000;
    host_plans.phase_count = 1;

    // The rows at 0x58000 (two words) and 0x58008 (one word) and the run table at 0x5800c (two
    // words) are contiguous and end at 0x58014, so they form one 0x14-byte segment.
    exchange_plans.rows = {{0x58000, {1, 2}}, {0x58008, {3}}};
    exchange_plans.compute_runs = {{.start_step = 0,
                                    .iterations = 2,
                                    .table_address = 0x5800c,
                                    .table_entries = {0x58001, 0x58008}}};
    exchange_plans.end = 0x58014;
    StaticTemplatePlan plan;
    plan.shared_address = 0x70000;
    plan.shared = {StaticTemplateRecordWord::Value{7},
                   StaticTemplateRecordWord::Symbol{"qel_stack_static_complete"}};
    // The two shared words fill 0x70000..0x70008. With the split at 2, the record's first two
    // words go to 0x70008 and its third to the secondary address 0x70010. All of these touch and
    // end at 0x70014, where the patch group is placed.
    plan.record_split = 2;
    plan.records = {{StaticTemplateRecordWord::Value{1}, StaticTemplateRecordWord::Value{2},
                     StaticTemplateRecordWord::Value{3}}};
    plan.record_addresses = {0x70008, 0x70008};
    plan.record_secondary_addresses = {0x70010, 0x70010};
    // Only the second patch entry has a slot, and its group address 0x70014 is used; the empty
    // first entry yields no segment.
    plan.patches = {{}, {{0, StaticTemplatePatchValue::Delta{1}}}};
    plan.patch_addresses = {{0, 0, 0, 0}, {0x70014, 0, 0, 0}};
    exchange_plans.templates = {plan};
  }

  // The returned parts point into this fixture, so they are valid only while it lives; the
  // argument changes just the logical tile.
  TileImageParts parts(std::uint16_t logical = kLogical) const {
    return {.logical_tile = logical,
            .generated = words_to_bytes(Words{0xaaaa0001, 0xaaaa0002}),
            .program_base = 0x54000,
            .image = &image,
            .host_plans = &host_plans,
            .completion_address = 0x66000,
            .worker_sync_address = 0x66000,
            .exchange_plans = &exchange_plans,
            .host_runtime_ranges = host_runtime,
            .host_transfers = transfers,
            .staging_address = 0x50180,
            .initial = &initial,
            .profiling = false};
  }
};

// Slices the file_size bytes a segment takes from its blob, starting at blob_offset.
Bytes segment_bytes(const Application& app, const Segment& segment) {
  const auto& blob = app.blobs.at(segment.blob).bytes;
  const auto first = blob.begin() + static_cast<std::ptrdiff_t>(segment.blob_offset);
  return Bytes(first, first + segment.file_size);
}

// Nine segments come in a fixed order: entry code at 0x4c010, the two support-image segments, and
// the generated program at program_base. Then come the exchange plans, the host runtime range, the
// template data, the patch group and the tile's initial data. Memory and file sizes agree for each
// segment, and the flags differ by kind.
TEST(AppendTileImage, SegmentsInLoadOrderWithPatchedWords) {
  const TileFixture fixture;
  Application app;
  const auto appended = append_tile_image(app, topology(), fixture.parts());
  ASSERT_TRUE(appended.has_value()) << appended.error().message();
  ASSERT_EQ(app.tiles.size(), 1u);
  const auto& tile = app.tiles[0];
  // The tile is recorded under the physical number the topology maps from the logical one, and its
  // diagnostic address equals the completion address.
  const std::uint16_t physical = *topology().physical(TileFixture::kLogical);
  EXPECT_EQ(tile.physical_tile, physical);
  EXPECT_EQ(tile.entry_point, 0x4c010u);
  EXPECT_EQ(tile.command_address, 0u);
  EXPECT_EQ(tile.diagnostic_address, 0x66000u);

  struct Expected {
    std::uint32_t address;
    std::uint32_t size;
    std::uint64_t blob_offset;
    std::uint32_t flags;
  };
  const Expected expected[] = {
      {0x4c010, 8, 0, 5},    {0x5c000, 0x20, 0, 5}, {0x5c020, 0x10, 0x20, 5},
      {0x54000, 8, 0, 5},    {0x58000, 0x14, 0, 7}, {0x64000, 0x10, 0, 7},
      {0x70000, 0x14, 0, 1}, {0x70014, 0x10, 0, 1}, {0xa0000, 4, 0, 3},
  };
  ASSERT_EQ(tile.segments.size(), std::size(expected));
  for (std::size_t i = 0; i < tile.segments.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& s = tile.segments[i];
    EXPECT_EQ(s.address, expected[i].address);
    EXPECT_EQ(s.memory_size, expected[i].size);
    EXPECT_EQ(s.file_size, expected[i].size);
    EXPECT_EQ(s.blob_offset, expected[i].blob_offset);
    EXPECT_EQ(s.flags, expected[i].flags);
  }
  // Both support-image segments index one blob and take their bytes at offsets 0 and 0x20, as in
  // the linked file.
  EXPECT_EQ(tile.segments[1].blob, tile.segments[2].blob);

  // The entry code is two words, and the first carries the linked entry 0x5c028 in its low 20
  // bits.
  EXPECT_EQ(segment_bytes(app, tile.segments[0]), words_to_bytes(Words{0x1905c028, 0x43000000}));
  // Patched words in the table's order; the sampling words keep their linked immediates.
  const Bytes& support = app.blobs.at(tile.segments[1].blob).bytes;
  // Each expected immediate sits in the low 20 bits below the unchanged 0x193 top bits. In order
  // they are the program base, the logical tile times 8, the completion address plus 224, the
  // physical tile plus one times 8, the staging address and the completion address.
  const Words patched = {0x54000,       TileFixture::kLogical * 8u,
                         0x66000 + 224, (physical + 1u) * 8,
                         0x50180,       0x66000,
                         0x12345,       0x12345};
  for (std::size_t i = 0; i < kPatchedWordSymbols.size(); ++i) {
    SCOPED_TRACE(kPatchedWordSymbols[i]);
    EXPECT_EQ(word_at(support, 4 * i), 0x19300000 | patched[i]);
  }
  // Rows and run table share one segment, and the table entries 0x58001 and 0x58008 are written as
  // given.
  EXPECT_EQ(segment_bytes(app, tile.segments[4]), words_to_bytes(Words{1, 2, 3, 0x58001, 0x58008}));
  Words host_region(kIdleHostPhaseProgram.begin(), kIdleHostPhaseProgram.end());
  // The range is 16 bytes, and the word after the idle program is zero.
  host_region.push_back(0);
  EXPECT_EQ(segment_bytes(app, tile.segments[5]), words_to_bytes(host_region));
  // Shared words, then the primary and the secondary half of the first record, touching.
  EXPECT_EQ(segment_bytes(app, tile.segments[6]), words_to_bytes(Words{7, 0x5c02c, 1, 2, 3}));
  // The patch group starts where the records end, yet stays a segment of its own.
  EXPECT_EQ(segment_bytes(app, tile.segments[7]), words_to_bytes(Words{0x10000, 1, 1, 1}));
  // Only tile 5's {1, 2, 3, 4} appears; tile 6's entry is left out.
  EXPECT_EQ(segment_bytes(app, tile.segments[8]), (Bytes{1, 2, 3, 4}));
}

// Blobs are shared by content. Appending the same tile again adds no blob and gives an identical
// segment list. Tile 6 gets a new support-image blob because its patched tile values differ.
TEST(AppendTileImage, TilesShareIdenticalBlobsYetListTheirOwnSegments) {
  const TileFixture fixture;
  Application app;
  ASSERT_TRUE(append_tile_image(app, topology(), fixture.parts()).has_value());
  const std::size_t blobs = app.blobs.size();
  // The same tile again: every blob is already there.
  ASSERT_TRUE(append_tile_image(app, topology(), fixture.parts()).has_value());
  EXPECT_EQ(app.blobs.size(), blobs);
  EXPECT_EQ(app.tiles[1].segments, app.tiles[0].segments);
  // Another tile shares the entry code, program and plans but not its patched support image.
  ASSERT_TRUE(append_tile_image(app, topology(), fixture.parts(6)).has_value());
  const auto& first = app.tiles[0].segments;
  const auto& other = app.tiles[2].segments;
  EXPECT_EQ(other[0].blob, first[0].blob);
  EXPECT_NE(other[1].blob, first[1].blob);
  EXPECT_EQ(other[3].blob, first[3].blob);
  // The last segment is tile 6's own initial data {5}, at the same address tile 5 uses.
  EXPECT_EQ(other.back().address, 0xa0000u);
  EXPECT_EQ(app.blobs.at(other.back().blob).bytes, (Bytes{5}));
}

// Each case edits a fresh fixture and lists the addresses from segment 4 on, that is, after the
// entry code, the support image and the control program, to show which pieces are dropped or
// split.
TEST(AppendTileImage, LayoutVariants) {
  struct Case {
    const char* name;
    void (*change)(TileFixture&);
    std::vector<std::uint32_t> addresses;  // of the segments after the control program
  };
  const Case cases[] = {
      {"no exchange plans",
       [](TileFixture& f) {
         f.exchange_plans.rows.clear();
         f.exchange_plans.compute_runs.clear();
         // With end equal to the plan start the exchange area is empty, and no 0x58000 segment is
         // produced.
         f.exchange_plans.end = 0x58000;
       },
       {0x64000, 0x70000, 0x70014, 0xa0000}},
      {"a word between the record halves",
       [](TileFixture& f) {
         // Moving the secondary half to 0x70014 leaves the word at 0x70010 unwritten. This gives
         // three template segments: the shared words with the primary half (0x70000), the
         // secondary half (0x70014), and the patch group moved to 0x70018.
         f.exchange_plans.templates[0].record_secondary_addresses = {0x70014, 0x70014};
         f.exchange_plans.templates[0].patch_addresses[1][0] = 0x70018;
       },
       {0x58000, 0x64000, 0x70000, 0x70014, 0x70018, 0xa0000}},
      {"no host runtime, no template, no initial data",
       [](TileFixture& f) {
         // With everything optional removed, only the exchange-plan segment follows the control
         // program.
         f.host_runtime.clear();
         f.transfers.clear();
         f.exchange_plans.templates.clear();
         f.initial.clear();
       },
       {0x58000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TileFixture fixture;
    c.change(fixture);
    Application app;
    const auto appended = append_tile_image(app, topology(), fixture.parts());
    ASSERT_TRUE(appended.has_value()) << appended.error().message();
    std::vector<std::uint32_t> addresses;
    for (std::size_t i = 4; i < app.tiles[0].segments.size(); ++i) {
      addresses.push_back(app.tiles[0].segments[i].address);
    }
    EXPECT_EQ(addresses, c.addresses);
  }
}

// Symbols map to file offsets through the linked segment whose half-open address range holds them.
// 0x5c01f is the last byte of the first segment. 0x5c020 belongs to the second segment when that
// segment starts there (offset 0x24 after the edit), and to no segment once it starts at 0x5c024.
// Each accepted case expects the completion address 0x66000 in the low 20 bits at the mapped
// offset.
TEST(AppendTileImage, PatchedSymbolsResolveThroughTheSegmentThatHoldsThem) {
  struct Case {
    const char* name;
    bool profiling;
    void (*change)(qel_elf::LinkedImage&);
    std::optional<std::uint64_t> completion_offset;  // absent: fails with `error`
    const char* error = nullptr;
  };
  const Case cases[] = {
      {"the last byte of a segment", false,
       [](qel_elf::LinkedImage& i) { i.symbols[std::string(kCompletionAddressSymbol)] = 0x5c01f; },
       0x1f},
      {"the end of a segment, where the next one starts", false,
       [](qel_elf::LinkedImage& i) {
         i.symbols[std::string(kCompletionAddressSymbol)] = 0x5c020;
         i.segments[1].offset = 0x24;
       },
       0x24},
      {"the end of a segment, with a gap after it", false,
       [](qel_elf::LinkedImage& i) {
         i.symbols[std::string(kCompletionAddressSymbol)] = 0x5c020;
         i.segments[1].address = 0x5c024;
       },
       std::nullopt, "qel_stack_static_completion_address is outside linked image segments"},
      {"sampling words without profiling", false,
       [](qel_elf::LinkedImage& i) {
         i.symbols.erase(std::string(kSampleWorkerBaseSymbol));
         i.symbols.erase(std::string(kSampleNextWorkerBaseSymbol));
       },
       0x14},
      {"sampling words with profiling", true,
       [](qel_elf::LinkedImage& i) { i.symbols.erase(std::string(kSampleNextWorkerBaseSymbol)); },
       std::nullopt, "static runtime has no qel_stack_static_sample_next_worker_base symbol"},
      {"a missing program address", false,
       [](qel_elf::LinkedImage& i) { i.symbols.erase(std::string(kProgramAddressSymbol)); },
       std::nullopt, "static runtime has no qel_stack_static_program_address symbol"},
      {"a word beyond the image's bytes", false,
       [](qel_elf::LinkedImage& i) { i.symbols[std::string(kCompletionAddressSymbol)] = 0x5c02e; },
       std::nullopt, "setzi patch is outside its encoding range"},
  };
  // Without profiling the sampling symbols may be absent, and the completion word stays at offset
  // 0x14; with profiling, a missing one fails. 0x5c02e maps to offset 0x2e of the 48-byte image,
  // and 0x2e plus 4 passes its end.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TileFixture fixture;
    c.change(fixture.image);
    auto parts = fixture.parts();
    parts.profiling = c.profiling;
    Application app;
    const auto appended = append_tile_image(app, topology(), std::move(parts));
    if (!c.completion_offset) {
      ASSERT_FALSE(appended.has_value());
      EXPECT_EQ(appended.error().message(), c.error);
      // A failed append adds no tile to the application.
      EXPECT_TRUE(app.tiles.empty());
      continue;
    }
    ASSERT_TRUE(appended.has_value()) << appended.error().message();
    const Bytes& support = app.blobs.at(app.tiles[0].segments[1].blob).bytes;
    const std::uint32_t word = word_at(support, *c.completion_offset);
    EXPECT_EQ(word & 0xfffff, 0x66000u);
  }
}

// A symbol missing from the linked image fails the append whether it appears in a record word or
// in a wide patch value.
TEST(AppendTileImage, TemplateFailures) {
  struct Case {
    const char* name;
    void (*change)(StaticTemplatePlan&);
    const char* error;
  };
  const Case cases[] = {
      {"record symbol",
       [](StaticTemplatePlan& p) {
         p.records[0][2] = StaticTemplateRecordWord::Symbol{"qel_stack_missing"};
       },
       "static template references missing qel_stack_missing"},
      {"wide patch symbol",
       [](StaticTemplatePlan& p) {
         p.patches[1] = {{1, StaticTemplatePatchValue::Word{
                                 StaticTemplateRecordWord::Symbol{"qel_stack_other"}}}};
       },
       "static template references missing qel_stack_other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TileFixture fixture;
    c.change(fixture.exchange_plans.templates[0]);
    Application app;
    const auto appended = append_tile_image(app, topology(), fixture.parts());
    ASSERT_FALSE(appended.has_value());
    EXPECT_EQ(appended.error().message(), c.error);
  }
}

}  // namespace
