/*
 * Tests the host transfer plans built for one tile: for each host phase, which program the tile
 * runs, which packet it copies where, and which run table it uses. build_tile_host_plans takes the
 * tile's program, where its exchange plans end, the topology, the transfers and the counts of
 * weight and input transfers. The tile's role in a transfer (request tile, target, or neither)
 * selects its program and packet. Consecutive like phases form runs that share a program, and
 * programs and packets are stored once per content. The later tests cover packet size limits and
 * refusals.
 */
#include "qel_runtime/tile_host_plans.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "host_plans_fixture.hpp"
#include "qel_compiler/lowered.hpp"
#include "qel_exchange/host_operations.hpp"
#include "qel_exchange/topology.hpp"

namespace {

using namespace qel_runtime;
using qel_runtime::static_codegen::HostPhaseCall;
using namespace qel_runtime::host_plans_fixture;

// Transfers of 256 bytes by default through the host data page offset, with the optional last
// field left empty.
StaticHostTransfer to_tile(std::uint16_t tile, std::uint32_t address, std::uint32_t bytes = 256) {
  return {HostDirection::ToTile, tile, address, kHostDataPageOffset, bytes, std::nullopt};
}
StaticHostTransfer to_host(std::uint16_t tile, std::uint32_t address, std::uint32_t bytes = 256) {
  return {HostDirection::ToHost, tile, address, kHostDataPageOffset, bytes, std::nullopt};
}
// Builds plans for the tile on the given physical tile. On failure the error is recorded and empty
// plans are returned, so later checks still run.
TileHostPlans plans_on(std::uint16_t physical, const std::vector<StaticHostTransfer>& transfers,
                       std::size_t weights, std::size_t inputs) {
  auto plans = build_tile_host_plans(program_on(physical), kExchangeEnd, topology(), transfers,
                                     weights, inputs);
  EXPECT_TRUE(plans.has_value()) << plans.error().message();
  return plans.value_or(TileHostPlans{});
}

TEST(TileHostPlans, ATileThatTakesPartInNothing) {
  const std::vector<StaticHostTransfer> transfers = {to_tile(kTarget, 0x50200),
                                                     to_host(kOtherTarget, 0xa0000)};
  // The bystander is neither request tile nor target of either transfer, so it only gets the
  // 12-byte idle program at kStart.
  const TileHostPlans plans = plans_on(kBystander, transfers, 0, 1);
  EXPECT_EQ(plans.start, kStart);
  EXPECT_EQ(plans.executable_objects, (std::vector<AddressRange>{{kStart, kStart + 12}}));
  EXPECT_TRUE(plans.data_objects.empty());
  EXPECT_TRUE(plans.ordinary_data_objects.empty());
  EXPECT_EQ(plans.end, kStart + 12);
  for (std::size_t phase = 0; phase < transfers.size(); ++phase) {
    EXPECT_EQ(plans.address(phase), kStart);
    EXPECT_EQ(plans.packet_copy(phase), std::nullopt);
    EXPECT_EQ(plans.run_table(phase), std::nullopt);
  }
}

TEST(TileHostPlans, NoHostTransfersEndWhereTheExchangePlansEnd) {
  // With no transfers the idle program is still listed, yet end stays at kExchangeEnd rather than
  // kStart + 12.
  const TileHostPlans plans = plans_on(kRequester, {}, 0, 0);
  EXPECT_EQ(plans.executable_objects, (std::vector<AddressRange>{{kStart, kStart + 12}}));
  EXPECT_EQ(plans.end, kExchangeEnd);
}

TEST(TileHostPlans, PacketSlotAndWordsByRole) {
  // Packet words of the target program for a transfer, assembled for the second slot at 0x50008.
  const auto target_program = [](const StaticHostTransfer& t) {
    return host_target_program(t, 0x50008).value().packet_words;
  };
  // Packet words a request tile sends to a given target, assembled at the first slot 0x50000.
  const auto request_packet = [](std::uint16_t target) {
    return qel_exchange::assemble_host_xreq_program(target, 0x50000).value().packet_words;
  };
  // For the request tile's own transfer: two leading words, then the target program's packet.
  const auto combined = [&](const StaticHostTransfer& t) {
    std::vector<std::uint32_t> words = {1, 0};
    const auto target = target_program(t);
    words.insert(words.end(), target.begin(), target.end());
    return words;
  };
  struct Case {
    const char* name;
    std::uint16_t tile;
    StaticHostTransfer transfer;
    std::uint32_t slot;
    std::vector<std::uint32_t> packet;
  };
  // The tile uses slot 0x50000 whenever it is the request tile, and 0x50008 when it only serves as
  // the target of another request tile.
  const Case cases[] = {
      {"own request tile", kRequester, to_tile(kRequester, 0x50200), 0x50000,
       combined(to_tile(kRequester, 0x50200))},
      {"own request tile, to the host", kRequester, to_host(kRequester, 0xa0000), 0x50000,
       combined(to_host(kRequester, 0xa0000))},
      {"target of another request tile", kTarget, to_tile(kTarget, 0x50200), 0x50008,
       target_program(to_tile(kTarget, 0x50200))},
      {"request tile of another target", kRequester, to_host(kTarget, 0xa0000), 0x50000,
       request_packet(kTarget)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TileHostPlans plans = plans_on(c.tile, {c.transfer}, 0, 1);
    ASSERT_EQ(plans.active.size(), 1u);
    const ActiveHostPhase& phase = plans.active.front();
    EXPECT_EQ(phase.packet_copy.destination, c.slot);
    EXPECT_EQ(phase.packet_copy.words, c.packet.size());
    const auto program = host_phase_instructions(c.tile, c.transfer, 0x50000);
    ASSERT_TRUE(program.has_value()) << program.error().message();
    EXPECT_EQ(program->packet, c.packet);
    // The idle program, then the phase's program, its packet and its one-phase run table.
    const std::uint32_t program_end =
        phase.address + 4 * static_cast<std::uint32_t>(program->instructions.size());
    EXPECT_EQ(plans.executable_objects,
              (std::vector<AddressRange>{{kStart, kStart + 12}, {phase.address, program_end}}));
    // The idle program ends at kStart + 12, and the phase program starts at the next 8-byte
    // boundary, kStart + 16.
    EXPECT_EQ(phase.address, kStart + 16);
    ASSERT_EQ(plans.data_objects.size(), 2u);
    EXPECT_EQ(plans.data_objects[0],
              (AddressRange{phase.packet_copy.source,
                            phase.packet_copy.source + 4 * phase.packet_copy.words}));
    // A one-phase run table takes 12 bytes, and the plans end right after it.
    EXPECT_EQ(plans.data_objects[1], (AddressRange{*phase.run_table, *phase.run_table + 12}));
    EXPECT_EQ(plans.end, *phase.run_table + 12);
  }
}

TEST(TileHostPlans, RunsOfLikePhases) {
  // Seen from the request tile: every phase of another target runs the same request program,
  // and every phase of its own the same combined program, whatever the address.
  const std::vector<StaticHostTransfer> transfers = {
      to_tile(kTarget, 0x50200),       // weight 0
      to_tile(kOtherTarget, 0x50400),  // weight 1: same program, another packet
      to_tile(kTarget, 0x50600),       // input 2: same program, but a new list
      to_tile(kTarget, 0x50800),       // input 3: same packet as input 2
      to_tile(kRequester, 0x50200),    // input 4: the combined program
      to_tile(kBystander, 0x50200),    // input 5: not this tile's
      to_tile(kRequester, 0x50400),    // input 6: like input 4, but not consecutive
      to_host(kOtherTarget, 0xa0000),  // output 7
  };
  // Two weights and five inputs leave phase 7 as the only output.
  const TileHostPlans plans = plans_on(kRequester, transfers, 2, 5);
  const std::uint32_t request = plans.address(0);
  const std::uint32_t combined = plans.address(4);
  EXPECT_NE(request, combined);
  struct Row {
    std::size_t phase;
    std::uint32_t address;
    std::optional<std::uint32_t> run_length;  // phases of the run that starts here
  };
  // Runs break when the program changes, when a new transfer list begins (phases 2 and 7), and
  // when another program comes between (phase 5 separates 4 from 6). That gives runs of 2, 2, 1, 1
  // and 1 phases.
  const Row rows[] = {
      {0, request, 2},  {1, request, std::nullopt}, {2, request, 2},  {3, request, std::nullopt},
      {4, combined, 1}, {5, kStart, std::nullopt},  {6, combined, 1}, {7, request, 1},
  };
  std::uint32_t table_cursor = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.phase);
    EXPECT_EQ(plans.address(row.phase), row.address);
    EXPECT_EQ(plans.packet_copy(row.phase).has_value(), row.phase != 5);
    const auto table = plans.run_table(row.phase);
    ASSERT_EQ(table.has_value(), row.run_length.has_value());
    if (!table) continue;
    // Tables follow one another in run order, 12 bytes per phase.
    if (table_cursor != 0) {
      EXPECT_EQ(*table, table_cursor);
    }
    // The tables must be contiguous: 7 phases at 12 bytes each, 84 bytes in all, ending where the
    // plans end.
    table_cursor = *table + 12 * *row.run_length;
  }
  EXPECT_EQ(plans.end, table_cursor);
  // Programs and packets are stored once per content.
  EXPECT_EQ(plans.executable_objects.size(), 3u);
  // Request packets depend only on the target, so phases 0 and 3 (both to kTarget) share one, as
  // do 1 and 7 (both to kOtherTarget). Combined packets include the target program for that
  // transfer's own address, so phases 4 and 6 differ.
  EXPECT_EQ(plans.packet_copy(0)->source, plans.packet_copy(3)->source);
  EXPECT_EQ(plans.packet_copy(1)->source, plans.packet_copy(7)->source);
  EXPECT_NE(plans.packet_copy(0)->source, plans.packet_copy(1)->source);
  EXPECT_NE(plans.packet_copy(4)->source, plans.packet_copy(6)->source);
  // Four distinct packets plus five run tables, one per run.
  EXPECT_EQ(plans.data_objects.size(), 4u + 5u);

  for (const ActiveHostPhase& phase : plans.active) {
    EXPECT_EQ(phase.address % 8, 0u);
    EXPECT_EQ(phase.packet_copy.source % 4, 0u);
    if (phase.run_table) {
      EXPECT_EQ(*phase.run_table % 4, 0u);
    }
  }
  // Programs start on 8-byte boundaries, packets and tables on 4, and the plans on 64.
  EXPECT_EQ(plans.start % 64, 0u);

  // The control program's view of the same plans, list by list.
  const std::span<const StaticHostTransfer> all(transfers);
  // For each transfer in a list, host_phase_calls gives the program address, whether the tile
  // takes part, and a run table only where a run starts. Phase 5 belongs to the bystander, so this
  // tile runs the idle program at kStart and does not take part.
  const std::vector<HostPhaseCall> expected_inputs = {
      {request, true, plans.run_table(2)},  {request, true, std::nullopt},
      {combined, true, plans.run_table(4)}, {kStart, false, std::nullopt},
      {combined, true, plans.run_table(6)},
  };
  // The third argument is the phase index of the list's first transfer, which lines each list up
  // with plans for phases 2 to 6 and for phase 7.
  EXPECT_EQ(host_phase_calls(plans, kRequester, 2, all.subspan(2, 5)), expected_inputs);
  EXPECT_EQ(host_phase_calls(plans, kRequester, 7, all.subspan(7)),
            (std::vector<HostPhaseCall>{{request, true, plans.run_table(7)}}));
}

TEST(TileHostPlans, ASecondSlotPacketMayEndRightAtTheCommandWord) {
  // 0x50008 to 0x50160 holds 86 words: a packet to the host that fills them exactly is taken,
  // the next larger one is refused.
  const auto words_for = [](std::uint32_t bytes) {
    return host_target_program(to_host(kTarget, 0xa0000, bytes), 0x50008)
        .value()
        .packet_words.size();
  };
  // Grow the transfer in 4-byte steps until its packet first reaches 86 words, the (0x50160 -
  // 0x50008) / 4 words that fit.
  std::uint32_t bytes = 4;
  while (words_for(bytes) < 86) bytes += 4;
  ASSERT_EQ(words_for(bytes), 86u);
  const std::vector<StaticHostTransfer> fits = {to_host(kTarget, 0xa0000, bytes)};
  const TileHostPlans plans = plans_on(kTarget, fits, 0, 1);
  ASSERT_TRUE(plans.packet_copy(0));
  EXPECT_EQ(plans.packet_copy(0)->destination, 0x50008u);
  EXPECT_EQ(plans.packet_copy(0)->words, 86u);

  // A packet to the host is two-word headers only: the next size up has 88 words.
  while (words_for(bytes) <= 86) bytes += 4;
  // From 86 words the packet jumps to 88, which would reach the command word.
  ASSERT_EQ(words_for(bytes), 88u);
  const std::vector<StaticHostTransfer> over = {to_host(kTarget, 0xa0000, bytes)};
  const auto refused =
      build_tile_host_plans(program_on(kTarget), kExchangeEnd, topology(), over, 0, 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "host packet of 88 words at 0x50008 reaches the command word at 0x50160");
}

TEST(TileHostPlans, Refusals) {
  struct Case {
    const char* name;
    std::uint16_t logical;
    StaticHostTransfer transfer;
    std::string message;
    std::uint32_t exchange_end = kExchangeEnd;
  };
  const Case cases[] = {
      {"unknown tile", 5000, to_tile(kTarget, 0x50200), "logical tile 5000 is out of range"},
      {"unencodable transfer", program_on(kTarget).tile, to_tile(kTarget, 0x50210),
       "host exchange address or length is not encodable"},
      // 32 KiB to the host takes more packet words than fit below the command word.
      {"packets reaching the command word", program_on(kTarget).tile,
       to_host(kTarget, 0xa0000, 0x8000),
       fmt::format("host packet of {} words at 0x50008 reaches the command word at 0x50160",
                   host_target_program(to_host(kTarget, 0xa0000, 0x8000), 0x50008)
                       .value()
                       .packet_words.size())},
      // Rounding the plans' start up past 32 bits would wrap them to the bottom of memory.
      {"plans that start past 32 bits", program_on(kBystander).tile, to_tile(kTarget, 0x50200),
       "static host plan address overflow", 0xffffffc1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<StaticHostTransfer> transfers = {c.transfer};
    // Each refusal uses an empty program for the logical tile and a single transfer counted as an
    // input. In the last case, 0xffffffc1 rounded up to a multiple of 64 is 0x100000000, which
    // does not fit in 32 bits.
    const auto plans = build_tile_host_plans({.tile = c.logical, .steps = {}}, c.exchange_end,
                                             topology(), transfers, 0, 1);
    ASSERT_FALSE(plans.has_value());
    EXPECT_EQ(plans.error().message(), c.message);
  }
}

}  // namespace
