/*
 * These tests check how a tile's host-transfer plans become bytes. build_tile_host_plans lays out
 * an idle program, the active phases' programs, their packets, and their run tables.
 * write_static_host_plans then writes them into byte regions. The tests compare that image with
 * the programs and packets, check the three-word run descriptors that host_run_descriptor packs
 * along with its refusals, and check the bounds rules of the lower-level region writers.
 * write_plans fills its image with kUntouched first, so any byte left unwritten shows up.
 */
#include "qel_runtime/host_plan_bytes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host_plans_fixture.hpp"
#include "qel_compiler/lowered.hpp"
#include "qel_exchange/topology.hpp"
#include "qel_support/bytes.hpp"

namespace {

using namespace qel_runtime;
using namespace qel_runtime::host_plans_fixture;

// A word that was never written reads back as 0xeeeeeeee.
constexpr std::uint8_t kUntouched = 0xee;

// A staged transfer sends 4096 bytes to the tile and carries a copy destination, which becomes
// word 0 of its run descriptor when the tile copies it.
StaticHostTransfer staged(std::uint16_t tile, std::uint32_t destination) {
  return {HostDirection::ToTile, tile, 0x50180, kHostDataPageOffset, 4096, destination};
}
// The word is read little-endian at a byte offset into the image.
std::uint32_t word_at(const std::vector<std::uint8_t>& bytes, std::uint32_t offset) {
  return qel_support::load_le<std::uint32_t>(bytes, offset);
}

// One tile's plans built and written into one region holding its whole plan area.
struct WrittenPlans {
  TileHostPlans plans;
  std::vector<std::uint8_t> image;  // from plans.start, kUntouched where nothing was written

  // Addresses are absolute; subtracting plans.start turns them into offsets within the image.
  std::uint32_t word(std::uint32_t address) const { return word_at(image, address - plans.start); }
  std::vector<std::uint32_t> words(std::uint32_t address, std::size_t count) const {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < count; ++i)
      out.push_back(word(address + 4 * static_cast<std::uint32_t>(i)));
    return out;
  }
};

WrittenPlans write_plans(std::uint16_t physical, const std::vector<StaticHostTransfer>& transfers,
                         std::size_t weights, std::size_t inputs) {
  WrittenPlans out;
  auto plans = build_tile_host_plans(program_on(physical), kExchangeEnd, topology(), transfers,
                                     weights, inputs);
  EXPECT_TRUE(plans.has_value()) << plans.error().message();
  out.plans = std::move(*plans);
  // The image covers exactly plans.start to plans.end, so anything the writer puts outside that
  // range is refused.
  out.image.assign(out.plans.end - out.plans.start, kUntouched);
  const ByteRegion region{out.plans.start, out.image};
  const auto written = write_static_host_plans(
      physical, StaticHostPacketLayout::of(transfers, out.plans), std::span(&region, 1));
  EXPECT_TRUE(written.has_value()) << written.error().message();
  return out;
}

TEST(WriteStaticHostPlans, ATileInNoPhaseWritesTheIdleProgramOnce) {
  const std::vector<StaticHostTransfer> transfers = {staged(kTarget, 0xa0000),
                                                     staged(kTarget, 0xa1000)};
  // The bystander takes part in no transfer. Its whole plan area is the idle program and nothing
  // else: no byte remains kUntouched.
  const WrittenPlans written = write_plans(kBystander, transfers, 0, 2);
  EXPECT_EQ(written.image, words_to_bytes(kIdleHostPhaseProgram));
}

TEST(WriteStaticHostPlans, BytesAreTheLaidOutProgramsAndPackets) {
  const std::vector<StaticHostTransfer> transfers = {
      staged(kTarget, 0xa0000),
      {HostDirection::ToHost, kRequester, 0xa0000, kHostDataPageOffset, 512, std::nullopt},
      {HostDirection::ToHost, kBystander, 0xa0000, kHostDataPageOffset, 512, std::nullopt},
  };
  // Both the requesting tile and the target tile get the shared idle program. Each active phase
  // gets its own instructions at its address, with the packet at its copy source.
  for (const std::uint16_t tile : {kRequester, kTarget}) {
    SCOPED_TRACE(tile);
    const WrittenPlans written = write_plans(tile, transfers, 1, 0);
    EXPECT_EQ(
        written.words(written.plans.idle_address, 3),
        std::vector<std::uint32_t>(kIdleHostPhaseProgram.begin(), kIdleHostPhaseProgram.end()));
    for (const ActiveHostPhase& phase : written.plans.active) {
      const auto program = host_phase_instructions(tile, transfers[phase.phase], 0x50000);
      ASSERT_TRUE(program.has_value());
      EXPECT_EQ(written.words(phase.address, program->instructions.size()), program->instructions);
      EXPECT_EQ(written.words(phase.packet_copy.source, phase.packet_copy.words), *program->packet);
    }
  }
}

// Three staged pages to the same target share one program, since phase 0 and phase 2 have the same
// address. Only phase 0 carries a run table, which holds one three-word descriptor per transfer.
TEST(WriteStaticHostPlans, ThreeStagedPagesFormOneRun) {
  const std::vector<StaticHostTransfer> transfers = {
      staged(kTarget, 0xa0000), staged(kTarget, 0xa1000), staged(kTarget, 0xa2000)};
  struct Case {
    const char* name;
    std::uint16_t tile;
    bool copies;         // the transfer's own tile copies out of the staging area
    std::uint32_t slot;  // bit 23 of word 1
  };
  const Case cases[] = {
      {"target tile", kTarget, true, 0x800000},
      {"request tile", kRequester, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WrittenPlans written = write_plans(c.tile, transfers, 0, 3);
    const TileHostPlans& plans = written.plans;
    ASSERT_EQ(plans.active.size(), 3u);
    EXPECT_EQ(plans.address(0), plans.address(2));
    ASSERT_TRUE(plans.run_table(0).has_value());
    EXPECT_FALSE(plans.run_table(1).has_value());
    const HostPacketCopy copy = *plans.packet_copy(0);
    std::vector<std::uint32_t> expected;
    for (const StaticHostTransfer& transfer : transfers) {
      expected.push_back(c.copies ? *transfer.copy_destination : 0);
      // Word 1 packs the copy count in words (4096 bytes give 1024, and only on the copying tile),
      // the slot bit 23, and the packet's word count from bit 24. A 10-word packet on the target
      // gives 0x0A800400.
      expected.push_back((c.copies ? 1024 : 0) | c.slot | copy.words << 24);
      expected.push_back(copy.source);
    }
    // Nine words: three descriptors of three words each.
    EXPECT_EQ(written.words(*plans.run_table(0), 9), expected);
  }
}

TEST(WriteStaticHostPlans, ARunEndsWhereTheNextTableStarts) {
  // Hand-made plans: phase 1 has its own table although it runs the same program as phase 0.
  const std::vector<StaticHostTransfer> transfers = {staged(kTarget, 0xa0000),
                                                     staged(kTarget, 0xa1000)};
  WrittenPlans built = write_plans(kTarget, transfers, 0, 2);
  TileHostPlans plans = built.plans;
  // The second table is placed at plans.end, past the laid-out area, so the image is extended by
  // 12 bytes to hold its single descriptor.
  const std::uint32_t second_table = plans.end;
  plans.active[1].run_table = second_table;
  std::vector<std::uint8_t> image(second_table + 12 - plans.start, kUntouched);
  const ByteRegion region{plans.start, image};
  ASSERT_TRUE(write_static_host_plans(kTarget, StaticHostPacketLayout::of(transfers, plans),
                                      std::span(&region, 1)));
  // The first table holds one descriptor; the word after it stays as it was.
  const std::uint32_t first = *plans.active[0].run_table - plans.start;
  // The first run stops before phase 1's table, so only one descriptor is written there, and the
  // next word keeps its fill.
  EXPECT_EQ(word_at(image, first), 0xa0000u);
  EXPECT_EQ(word_at(image, first + 12), 0xeeeeeeeeu);
  EXPECT_EQ(word_at(image, second_table - plans.start), 0xa1000u);
}

TEST(HostRunDescriptor, Fields) {
  const StaticHostTransfer transfer = staged(kTarget, 0xa0000);
  struct Case {
    const char* name;
    std::uint16_t tile;
    StaticHostTransfer transfer;
    HostPacketCopy copy;
    std::optional<std::array<std::uint32_t, 3>> words;
    std::string message;
  };
  StaticHostTransfer huge = transfer;
  // 0x2000000 bytes is a copy of 0x800000 words, which reaches the slot bit and no longer fits the
  // count field.
  huge.bytes = 0x2000000;
  // Packet copies are {source, destination, words}. Destination 0x50008 sets the slot bit, 0x50000
  // does not, and 0x50010 cannot be encoded. A request tile that does not copy writes 0 and no
  // 1024. Packet sizes of 255 words fit in the top byte, and 256 do not.
  const Case cases[] = {
      {"target-only phase, staged",
       kTarget,
       transfer,
       {0x58100, 0x50008, 10},
       std::array<std::uint32_t, 3>{0xa0000, 1024 | 0x800000 | 10u << 24, 0x58100},
       ""},
      {"request tile of a staged transfer",
       kRequester,
       transfer,
       {0x58100, 0x50000, 2},
       std::array<std::uint32_t, 3>{0, 2u << 24, 0x58100},
       ""},
      {"combined phase, staged",
       kRequester,
       staged(kRequester, 0xa0000),
       {0x58100, 0x50000, 12},
       std::array<std::uint32_t, 3>{0xa0000, 1024 | 12u << 24, 0x58100},
       ""},
      {"largest packet",
       kTarget,
       transfer,
       {0x58100, 0x50008, 255},
       std::array<std::uint32_t, 3>{0xa0000, 1024 | 0x800000 | 255u << 24, 0x58100},
       ""},
      {"packet of 256 words",
       kTarget,
       transfer,
       {0x58100, 0x50008, 256},
       std::nullopt,
       "host descriptor copy count exceeds packed field"},
      {"copy of 0x800000 words",
       kTarget,
       huge,
       {0x58100, 0x50008, 2},
       std::nullopt,
       "host descriptor copy count exceeds packed field"},
      {"no slot",
       kTarget,
       transfer,
       {0x58100, 0x50010, 2},
       std::nullopt,
       "host packet destination is not encodable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto words = host_run_descriptor(c.tile, c.transfer, c.copy);
    if (c.words) {
      ASSERT_TRUE(words.has_value()) << words.error().message();
      EXPECT_EQ(*words, *c.words);
    } else {
      ASSERT_FALSE(words.has_value());
      EXPECT_EQ(words.error().message(), c.message);
    }
  }
}

TEST(WriteStaticHostPlans, Refusals) {
  const std::vector<StaticHostTransfer> transfers = {staged(kTarget, 0xa0000)};
  const WrittenPlans written = write_plans(kTarget, transfers, 0, 1);
  struct Case {
    const char* name;
    void (*change)(TileHostPlans&);
    std::string message;
  };
  // Each case changes one field in a copy of valid plans, and the writer must refuse with the
  // given message.
  const Case cases[] = {
      {"packet size changed", [](TileHostPlans& p) { ++p.active[0].packet_copy.words; },
       "host packet copy size changed after layout"},
      {"packet to no slot", [](TileHostPlans& p) { p.active[0].packet_copy.destination = 0x50010; },
       "host packet destination is not encodable"},
      {"program outside the regions", [](TileHostPlans& p) { p.active[0].address = p.end; },
       "static data object is outside its packed regions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TileHostPlans plans = written.plans;
    c.change(plans);
    // This image is zero-filled and sized to the plan area; an address at or past plans.end lies
    // outside it.
    std::vector<std::uint8_t> image(plans.end - plans.start);
    const ByteRegion region{plans.start, image};
    const auto result = write_static_host_plans(
        kTarget, StaticHostPacketLayout::of(transfers, plans), std::span(&region, 1));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST(RegionWriters, Bounds) {
  const std::vector<std::uint8_t> eight = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<std::uint8_t> low(16, 0);
  std::vector<std::uint8_t> high(16, 0);
  // The two regions touch: low covers 0x60000 to 0x60010 and high covers 0x60010 to 0x60020.
  const std::array<ByteRegion, 2> regions = {ByteRegion{0x60000, low}, ByteRegion{0x60010, high}};
  // The last 4 bytes of the first region and the first 4 of the next: no one region holds it.
  EXPECT_EQ(write_sparse_region_bytes(regions, 0x6000c, eight).error().message(),
            "static data object is outside its packed regions");
  // 0x6000c plus 8 bytes ends at 0x60014, four bytes past the 16-byte buffer.
  EXPECT_EQ(write_region_bytes(low, 0x60000, 0x6000c, eight).error().message(),
            "static plan exceeds reserved plan region");
  // Ending exactly at the region's end fits; one byte further does not.
  EXPECT_EQ(write_region_bytes(low, 0x60000, 0x60009, eight).error().message(),
            "static plan exceeds reserved plan region");
  std::vector<std::uint8_t> tail(16, 0);
  ASSERT_TRUE(write_region_bytes(tail, 0x60000, 0x60008, eight));
  EXPECT_EQ(tail, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(write_region_bytes(low, 0x60000, 0x5fffc, eight).error().message(),
            "static data address precedes its region");
  // 0xfffffffc plus 8 goes past 2^32, and the write is still refused.
  EXPECT_EQ(write_sparse_region_bytes(regions, 0xfffffffc, eight).error().message(),
            "static data object is outside its packed regions");

  // 0x60014 lies inside high at offset 4; low must stay all zero.
  ASSERT_TRUE(write_sparse_region_bytes(regions, 0x60014, eight));
  EXPECT_EQ(high, (std::vector<std::uint8_t>{0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0}));
  EXPECT_TRUE(std::ranges::all_of(low, [](std::uint8_t b) { return b == 0; }));

  std::vector<std::uint8_t> plan(16, 0);
  // write_plan_bytes places its buffer at 0x58000: writing there lands at byte 0, and 0x57ffc
  // comes before the buffer.
  EXPECT_EQ(write_plan_bytes(plan, 0x57ffc, eight).error().message(),
            "static data address precedes its region");
  ASSERT_TRUE(write_plan_bytes(plan, 0x58000, eight));
  EXPECT_EQ(plan, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
