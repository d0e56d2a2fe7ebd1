// The card's host exchange driven directly: tiles that take host phases through svc 3 and 4
// with the phase programs and run-table descriptors the runtime writes, a host with two pages,
// and the acknowledgements the host gives one at a time.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <numeric>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "card_fixture.hpp"
#include "qel_exchange/host_operations.hpp"
#include "qel_exchange/host_packets.hpp"
#include "qel_runtime/host_plan_bytes.hpp"
#include "qel_runtime/static_host_layout.hpp"
#include "qel_runtime/tile_host_plans.hpp"
#include "qel_support/tile_memory_map.hpp"

namespace {

using namespace card_test;
using qel_runtime::HostDirection;
using qel_runtime::StaticHostTransfer;
using qel_standin::card::FaultCode;
using qel_standin::card::RunState;
using qel_standin::card::TileState;
using qel_standin::card::Wait;
namespace reg = qel_standin::card::reg;

// A combined tile (its own request tile), a request tile and a target of that request tile.
constexpr std::uint16_t kCombined = 0;
constexpr std::uint16_t kRequest = 1;
constexpr std::uint16_t kTarget = 1409;
constexpr std::uint16_t kTiles[] = {kCombined, kRequest, kTarget};

constexpr std::uint32_t kHostRun = 0x4d100;  // svc 3; br $m9
constexpr std::uint32_t kRepeat = 0x4d110;   // svc 4; br $m9
constexpr std::uint32_t kIdle = 0x4d120;
constexpr std::uint32_t kTables = 0x4d400;   // 16 bytes per phase
constexpr std::uint32_t kPackets = 0x4d800;  // 0x100 per phase
constexpr std::uint32_t kPlans = 0x58000;    // 0x100 per phase
constexpr std::uint32_t kStaging = 0x51000;
constexpr std::uint32_t kPage = 4096;

// Weights and inputs to the target (staged) and to the combined tile (direct, misaligned host
// offset), and both back to the host.
std::vector<StaticHostTransfer> round_trips() {
  return {
      {.direction = HostDirection::ToTile,
       .physical_tile = kTarget,
       .tile_address = kStaging,
       .host_offset = kPage,
       .bytes = 256,
       .copy_destination = 0x70000},
      {.direction = HostDirection::ToHost,
       .physical_tile = kTarget,
       .tile_address = 0x70000,
       .host_offset = kPage + 256,
       .bytes = 256,
       .copy_destination = std::nullopt},
      {.direction = HostDirection::ToTile,
       .physical_tile = kCombined,
       .tile_address = 0x52000,
       .host_offset = kPage + 1056,
       .bytes = 200,
       .copy_destination = std::nullopt},
      {.direction = HostDirection::ToHost,
       .physical_tile = kCombined,
       .tile_address = 0x52000,
       .host_offset = kPage + 2052,
       .bytes = 200,
       .copy_destination = std::nullopt},
  };
}

class HostExchange : public ::testing::Test {
 public:
  HostExchange() {
    std::iota(pages[1].begin(), pages[1].end(), std::uint8_t{7});
    card.connect_host({.buffers =
                           [this] {
                             return std::vector<std::span<std::uint8_t>>{pages[0], pages[1]};
                           },
                       .take_acknowledgement = [this] { ++taken; }});
    card.on_reading_host_memory([this] { host_reads.push_back(taken); });
  }

  void load_tile(std::uint16_t physical, std::span<const StaticHostTransfer> transfers) {
    auto load = [&](std::uint32_t address, const Words& words) {
      ASSERT_TRUE(card.load(physical, address, bytes_of(words)));
    };
    load(0x4c010, {setzi(0, kProgram), br(0)});
    load(kHostRun, {svc(3), br(9)});
    load(kRepeat, {svc(4), br(9)});
    load(kIdle, Words(qel_runtime::kIdleHostPhaseProgram.begin(),
                      qel_runtime::kIdleHostPhaseProgram.end()));
    Words program = {setzi(8, kCompletion), put(240, 8), setzi(8, kStaging), put(242, 8)};
    for (std::uint32_t p = 0; p < transfers.size(); ++p) {
      const StaticHostTransfer& transfer = transfers[p];
      if (!qel_runtime::host_phase_is_active(physical, transfer)) {
        program.insert(program.end(), {setzi(2, 1), setzi(3, kIdle), call(9, kRepeat)});
        continue;
      }
      const auto phase = qel_runtime::host_phase_instructions(physical, transfer, 0x50000);
      ASSERT_TRUE(phase) << phase.error().message();
      const bool own_request =
          qel_exchange::host_hierarchy(transfer.physical_tile)->xreq_physical_tile == physical;
      const qel_runtime::HostPacketCopy copy{
          .source = kPackets + 0x100 * p,
          .destination = physical == transfer.physical_tile && !own_request ? 0x50008u : 0x50000u,
          .words = static_cast<std::uint32_t>(phase->packet->size())};
      const auto descriptor = qel_runtime::host_run_descriptor(physical, transfer, copy);
      ASSERT_TRUE(descriptor) << descriptor.error().message();
      load(kPlans + 0x100 * p, phase->instructions);
      load(copy.source, *phase->packet);
      load(kTables + 16 * p, Words(descriptor->begin(), descriptor->end()));
      program.insert(program.end(), {setzi(2, 1), setzi(3, kTables + 16 * p),
                                     setzi(4, kPlans + 0x100 * p), call(9, kHostRun)});
    }
    program.push_back(svc(2));
    load(kProgram, program);
  }

  void load_all(std::span<const StaticHostTransfer> transfers) {
    for (const std::uint16_t physical : kTiles) load_tile(physical, transfers);
  }

  // The host writes its acknowledgement and the card runs inside that access.
  void acknowledge() {
    card.acknowledge();
    (void)card.run();
  }

  std::vector<std::uint8_t> tile_bytes(std::uint16_t physical, std::uint32_t address,
                                       std::size_t size) {
    std::vector<std::uint8_t> out(size);
    EXPECT_TRUE(card.tile(physical)->memory.read(address, out));
    return out;
  }
  std::uint32_t word(std::uint16_t physical, std::uint32_t address) {
    return card.tile(physical)->memory.read32(address).value();
  }
  TileState& tile(std::uint16_t physical) { return *card.tile(physical); }

  qel_standin::card::Card card;
  std::array<std::vector<std::uint8_t>, 2> pages{std::vector<std::uint8_t>(kPage),
                                                 std::vector<std::uint8_t>(kPage)};
  int taken = 0;
  // The acknowledgements taken when each phase that read host memory began.
  std::vector<int> host_reads;
};

TEST_F(HostExchange, RoundTripsMoveExactlyTheBytesAndCountEveryAcknowledgement) {
  const auto transfers = round_trips();
  load_all(transfers);
  const std::vector<std::uint8_t> host = pages[1];
  card.start();
  (void)card.run();
  for (const std::uint16_t physical : kTiles) {
    EXPECT_EQ(tile(physical).wait, Wait::HostAck) << physical;
  }

  // The start-up acknowledgement releases nobody and is not counted.
  acknowledge();
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(tile(kTarget).host_acks, 0u);
  EXPECT_EQ(tile(kTarget).wait, Wait::HostAck);

  for (int ack = 1; ack <= 8; ++ack) {
    acknowledge();
    EXPECT_EQ(taken, ack + 1);
    EXPECT_FALSE(card.acknowledgement_pending());
    if (ack < 8) {
      for (const std::uint16_t physical : kTiles) {
        ASSERT_EQ(tile(physical).host_acks, static_cast<std::uint32_t>(ack)) << physical;
        EXPECT_EQ(word(physical, kCompletion + 4), static_cast<std::uint32_t>(ack));
      }
    }
  }
  for (const std::uint16_t physical : kTiles) {
    SCOPED_TRACE(physical);
    EXPECT_TRUE(tile(physical).completed);
    EXPECT_FALSE(tile(physical).fault);
    EXPECT_EQ(tile(physical).host_phases, 4u);
    EXPECT_EQ(word(physical, kCompletion + 4), 0x80000008u);
  }

  std::vector<std::uint8_t> expected = host;
  std::copy_n(host.begin(), 256, expected.begin() + 256);
  std::copy_n(host.begin() + 1056, 200, expected.begin() + 2052);
  EXPECT_EQ(pages[1], expected);
  EXPECT_EQ(pages[0], std::vector<std::uint8_t>(kPage));
  EXPECT_EQ(tile_bytes(kTarget, 0x70000, 256),
            std::vector<std::uint8_t>(host.begin(), host.begin() + 256));
  EXPECT_EQ(tile_bytes(kCombined, 0x52000, 200),
            std::vector<std::uint8_t>(host.begin() + 1056, host.begin() + 1256));
  // Nothing reached the tiles that only requested or idled.
  for (std::uint32_t offset = 0; offset < 256; offset += 4) {
    EXPECT_EQ(word(kRequest, 0x70000 + offset), qel_standin::card::kUnwrittenMemoryWord);
  }
  // Only the two phases to the tiles read host memory, each after the acknowledgement that
  // handed it over; the card's writes to the host are no reads.
  EXPECT_EQ(host_reads, (std::vector<int>{2, 6}));
}

// The combined tile's direct write as one 32-byte short packet ending at the host receive
// window's end, host bytes 1056 on.
void read_up_to_the_window_end(std::vector<StaticHostTransfer>& transfers) {
  transfers[2].tile_address = qel_support::tile_memory::kHostReceiveWindowEnd - 32;
  transfers[2].bytes = 32;
}

TEST_F(HostExchange, AReadEndingAtTheHostReceiveWindowsEndIsTaken) {
  auto transfers = round_trips();
  read_up_to_the_window_end(transfers);
  load_all(transfers);
  const std::vector<std::uint8_t> host = pages[1];
  card.start();
  (void)card.run();
  for (int ack = 0; ack <= 8; ++ack) acknowledge();
  for (const std::uint16_t physical : kTiles) {
    SCOPED_TRACE(physical);
    EXPECT_FALSE(tile(physical).fault);
    EXPECT_TRUE(tile(physical).completed);
  }
  EXPECT_EQ(tile_bytes(kCombined, transfers[2].tile_address, 32),
            std::vector<std::uint8_t>(host.begin() + 1056, host.begin() + 1088));
}

// Breaks one thing of a sound phase; the named tile faults at its host run's service word and
// the others keep waiting, so the host's next acknowledgement is never taken.
struct BrokenPhase {
  std::string name;
  std::function<void(std::vector<StaticHostTransfer>&)> transfers;
  std::function<void(HostExchange&)> tiles;
  int acknowledgements;  // to reach the broken phase's resolution
  std::uint16_t faulted;
  FaultCode code;
};

void PrintTo(const BrokenPhase& broken, std::ostream* out) { *out << broken.name; }

std::string row_name(const ::testing::TestParamInfo<BrokenPhase>& row) { return row.param.name; }

class HostExchangeFaults : public HostExchange,
                           public ::testing::WithParamInterface<BrokenPhase> {};

void replace_word(qel_standin::card::Card& card, std::uint16_t physical, std::uint32_t from,
                  std::uint32_t end, std::uint32_t old_word, std::uint32_t new_word) {
  for (std::uint32_t a = from; a < end; a += 4) {
    if (card.tile(physical)->memory.read32(a) == old_word) {
      ASSERT_TRUE(card.tile(physical)->memory.write32(a, new_word));
      return;
    }
  }
  FAIL() << "word 0x" << std::hex << old_word << " not found";
}

TEST_P(HostExchangeFaults, NameTheTileAndStopTheHost) {
  const BrokenPhase& broken = GetParam();
  auto transfers = round_trips();
  if (broken.transfers) broken.transfers(transfers);
  load_all(transfers);
  if (broken.tiles) broken.tiles(*this);
  card.start();
  (void)card.run();
  for (int ack = 0; ack <= broken.acknowledgements; ++ack) acknowledge();

  const TileState& faulted = tile(broken.faulted);
  ASSERT_TRUE(faulted.fault);
  EXPECT_EQ(faulted.fault->code, broken.code);
  EXPECT_EQ(faulted.fault->pc, kHostRun);
  EXPECT_EQ(faulted.run_state, RunState::Trapped);
  for (const std::uint16_t physical : kTiles) {
    if (physical == broken.faulted) continue;
    EXPECT_FALSE(tile(physical).fault) << physical;
    EXPECT_EQ(tile(physical).wait, Wait::HostAck) << physical;
  }
  acknowledge();
  EXPECT_TRUE(card.acknowledgement_pending());
  EXPECT_EQ(taken, broken.acknowledgements + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Phases, HostExchangeFaults,
    ::testing::Values(
        BrokenPhase{.name = "MissingGrant",
                    .transfers = {},
                    .tiles =
                        [](HostExchange& f) {
                          // The request tile's bitmap for the first phase grants nobody.
                          ASSERT_TRUE((f.card.load(kRequest, kPackets, bytes_of(Words{0, 0}))));
                        },
                    .acknowledgements = 1,
                    .faulted = kTarget,
                    .code = FaultCode::InvalidExchangeConfiguration},
        BrokenPhase{.name = "WrongReadCount",
                    .transfers = {},
                    .tiles =
                        [](HostExchange& f) {
                          replace_word(f.card, kTarget, kPlans, kPlans + 0x100, setzi(8, 64),
                                       setzi(8, 63));
                        },
                    .acknowledgements = 1,
                    .faulted = kTarget,
                    .code = FaultCode::InvalidExchangeConfiguration},
        BrokenPhase{.name = "PacketOutsideTheHostBuffers",
                    .transfers =
                        [](std::vector<StaticHostTransfer>& list) {
                          list[1].host_offset = 2 * kPage - 64;  // runs past the last page
                        },
                    .tiles = {},
                    .acknowledgements = 3,
                    .faulted = kTarget,
                    .code = FaultCode::ExchangeError},
        BrokenPhase{.name = "HeaderNamingAnotherTile",
                    .transfers = {},
                    .tiles =
                        [](HostExchange& f) {
                          const std::uint32_t w0 = f.word(kTarget, kPackets + 0x100);
                          ASSERT_TRUE(f.card.tile(kTarget)->memory.write32(kPackets + 0x100,
                                                                           w0 ^ (1u << 15)));
                        },
                    .acknowledgements = 3,
                    .faulted = kTarget,
                    .code = FaultCode::InvalidExchangeConfiguration},
        BrokenPhase{.name = "UnusedGrant",
                    .transfers = {},
                    .tiles =
                        [](HostExchange& f) {
                          // The request tile also grants tile 3 of its group, which is not on
                          // this card: the request tile is named.
                          ASSERT_EQ(f.word(kRequest, kPackets), 0u);
                          ASSERT_TRUE(f.card.tile(kRequest)->memory.write32(kPackets, 1u << 1));
                        },
                    .acknowledgements = 1,
                    .faulted = kRequest,
                    .code = FaultCode::InvalidExchangeConfiguration},
        BrokenPhase{.name = "BitmapFromATileThatIsNoRequestTile",
                    .transfers = {},
                    .tiles =
                        [](HostExchange& f) {
                          // The target's first header reads as a request bitmap.
                          ASSERT_TRUE(f.card.tile(kTarget)->memory.write32(kPackets, 0));
                        },
                    .acknowledgements = 1,
                    .faulted = kTarget,
                    .code = FaultCode::InvalidExchangeConfiguration},
        // Reserved header bits: each must be zero, whatever packet carries it.
        BrokenPhase{.name = "ReservedBitInAReadHeader",
                    .transfers = {},
                    .tiles =
                        [](HostExchange& f) {
                          const std::uint32_t w0 = f.word(kTarget, kPackets);
                          ASSERT_TRUE(
                              f.card.tile(kTarget)->memory.write32(kPackets, w0 | 1u << 28));
                        },
                    .acknowledgements = 1,
                    .faulted = kTarget,
                    .code = FaultCode::InvalidExchangeConfiguration},
        BrokenPhase{.name = "ExchangeAddressInAWriteHeader",
                    .transfers = {},
                    .tiles =
                        [](HostExchange& f) {
                          const std::uint32_t w0 = f.word(kTarget, kPackets + 0x100);
                          ASSERT_TRUE(
                              f.card.tile(kTarget)->memory.write32(kPackets + 0x100, w0 | 1u));
                        },
                    .acknowledgements = 3,
                    .faulted = kTarget,
                    .code = FaultCode::InvalidExchangeConfiguration},
        BrokenPhase{.name = "ReservedBitInARequestBitmap",
                    .transfers = {},
                    .tiles =
                        [](HostExchange& f) {
                          // The combined tile's own grant, in phase 2.
                          const std::uint32_t bitmap = f.word(kCombined, kPackets + 0x200);
                          ASSERT_EQ(bitmap, 1u);
                          ASSERT_TRUE(f.card.tile(kCombined)->memory.write32(kPackets + 0x200,
                                                                             bitmap | 1u << 24));
                        },
                    .acknowledgements = 5,
                    .faulted = kCombined,
                    .code = FaultCode::InvalidExchangeConfiguration},
        // The packet of the sound read above, one word longer: it runs past the window's end.
        BrokenPhase{.name = "ReadOneWordPastTheHostReceiveWindow",
                    .transfers = read_up_to_the_window_end,
                    .tiles =
                        [](HostExchange& f) {
                          // The read header after the combined tile's own grant, in phase 2.
                          const std::uint32_t w1 = f.word(kCombined, kPackets + 0x20c);
                          ASSERT_EQ(w1 & 15, 8u);
                          ASSERT_TRUE(
                              f.card.tile(kCombined)->memory.write32(kPackets + 0x20c, w1 + 1));
                          // The phase program expects the word more, so only the window refuses it.
                          replace_word(f.card, kCombined, kPlans + 0x200, kPlans + 0x300,
                                       setzi(8, 8), setzi(8, 9));
                        },
                    .acknowledgements = 5,
                    .faulted = kCombined,
                    .code = FaultCode::InvalidExchangeConfiguration},
        // A staged copy takes only what its phase's packets put into the staging window.
        BrokenPhase{.name = "StagedCopyPastItsPacket",
                    .transfers = {},
                    .tiles =
                        [](HostExchange& f) {
                          const std::uint32_t d1 = f.word(kTarget, kTables + 4);
                          ASSERT_EQ(d1 & 0x7fffff, 64u);
                          ASSERT_TRUE(f.card.tile(kTarget)->memory.write32(kTables + 4, d1 + 1));
                        },
                    .acknowledgements = 1,
                    .faulted = kTarget,
                    .code = FaultCode::InvalidOperand},
        BrokenPhase{.name = "StagedCopyBelowTheStagingWindow",
                    .transfers =
                        [](std::vector<StaticHostTransfer>& list) {
                          list[0].tile_address = 0x50100;  // over the command word
                        },
                    .tiles =
                        [](HostExchange& f) {
                          replace_word(f.card, kTarget, kProgram, kProgram + 16, setzi(8, kStaging),
                                       setzi(8, 0x50100));
                        },
                    .acknowledgements = 1,
                    .faulted = kTarget,
                    .code = FaultCode::InvalidOperand}),
    row_name);

// A zero-byte read carries neither host address nor length: each bit of its address-length
// word above the length code (the host address) is refused on its own.
std::vector<BrokenPhase> zero_byte_reads_with_one_bit_set() {
  std::vector<BrokenPhase> rows;
  for (std::uint32_t bit = 4; bit < 31; ++bit) {
    rows.push_back(BrokenPhase{.name = "HostAddressBit" + std::to_string(bit),
                               .transfers = {},
                               .tiles =
                                   [bit](HostExchange& f) {
                                     // The closing read after the 256-byte write's one header.
                                     const std::uint32_t w1 = f.word(kTarget, kPackets + 0x10c);
                                     ASSERT_EQ(w1 & 0x7fffffff, 0u);
                                     ASSERT_TRUE(f.card.tile(kTarget)->memory.write32(
                                         kPackets + 0x10c, w1 | 1u << bit));
                                   },
                               .acknowledgements = 3,
                               .faulted = kTarget,
                               .code = FaultCode::InvalidExchangeConfiguration});
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(ZeroByteRead, HostExchangeFaults,
                         ::testing::ValuesIn(zero_byte_reads_with_one_bit_set()), row_name);

// The target's staged phase (256 bytes through the staging area) with packets of its own, each
// [offset, offset + bytes) of the staging area filled from the host bytes that lie as far from
// host offset kPage + 512. The copy out of the staging area takes only bytes that some packet of
// the phase delivered, however the packets overlap, nest or are ordered.
struct StagedDelivery {
  const char* name;
  std::vector<std::pair<std::int32_t, std::uint32_t>> packets;  // offset, bytes
  bool copied;
};

void PrintTo(const StagedDelivery& delivery, std::ostream* out) { *out << delivery.name; }

class StagedCopies : public HostExchange, public ::testing::WithParamInterface<StagedDelivery> {};

TEST_P(StagedCopies, TakeOnlyBytesThePhasesPacketsDelivered) {
  const StagedDelivery& delivery = GetParam();
  constexpr std::uint32_t kHostStart = kPage + 512;
  load_all(round_trips());
  Words packets;
  std::uint32_t words_read = 0;
  for (std::size_t i = 0; i < delivery.packets.size(); ++i) {
    const auto [offset, bytes] = delivery.packets[i];
    const auto shift = static_cast<std::uint32_t>(offset);  // wraps below the staging area
    const auto header =
        qel_exchange::host_to_tile_packet(kTarget, kStaging + shift, kHostStart + shift, bytes);
    ASSERT_TRUE(header) << header.error().message();
    const bool last = i + 1 == delivery.packets.size();
    packets.insert(packets.end(),
                   {last ? header->word0 : header->word0 & 0xf3ffffff, header->word1});
    words_read += bytes / 4;
  }
  // The target program of the runtime, with a header sent for every packet.
  Words operation = {setzi(8, words_read), put(166, 8),
                     qel_exchange::encode_send(1, 3, 0x50008 / 4).value()};
  for (std::size_t i = 1; i < delivery.packets.size(); ++i) {
    operation.push_back(qel_exchange::send_off(1, 3, 0));
  }
  operation.insert(operation.end(), {0x41800000, qel_exchange::kReturnWord});
  const auto program = qel_exchange::wrap_host_target_operation(kTarget, operation);
  ASSERT_TRUE(program) << program.error().message();
  ASSERT_TRUE(card.load(kTarget, kPlans, bytes_of(*program)));
  ASSERT_TRUE(card.load(kTarget, kPackets, bytes_of(packets)));
  const std::uint32_t d1 = word(kTarget, kTables + 4);
  ASSERT_EQ(d1 & 0x7fffff, 64u);
  ASSERT_TRUE(tile(kTarget).memory.write32(
      kTables + 4, static_cast<std::uint32_t>(packets.size()) << 24 | (d1 & 0xffffff)));

  card.start();
  (void)card.run();
  for (int ack = 0; ack <= 1; ++ack) acknowledge();
  if (delivery.copied) {
    EXPECT_FALSE(tile(kTarget).fault);
    EXPECT_EQ(tile(kTarget).wait, Wait::HostAck);
    EXPECT_EQ(tile_bytes(kTarget, 0x70000, 256),
              std::vector<std::uint8_t>(pages[1].begin() + 512, pages[1].begin() + 768));
  } else {
    ASSERT_TRUE(tile(kTarget).fault);
    EXPECT_EQ(*tile(kTarget).fault,
              (qel_standin::card::Fault{FaultCode::InvalidOperand, kHostRun}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Packets, StagedCopies,
    ::testing::Values(
        StagedDelivery{"OnePacket", {{0, 256}}, true},
        StagedDelivery{"TouchingPackets", {{0, 128}, {128, 128}}, true},
        StagedDelivery{"OverlappingPackets", {{0, 192}, {128, 128}}, true},
        StagedDelivery{"APacketNestedInTheOneBefore", {{0, 256}, {64, 64}}, true},
        StagedDelivery{
            "ANestedPacketBetweenOverlappingOnes", {{0, 192}, {32, 32}, {128, 128}}, true},
        StagedDelivery{"PacketsInDescendingOrder", {{128, 128}, {0, 128}}, true},
        StagedDelivery{"APacketFromBeforeTheStagedBytes", {{-64, 128}, {64, 192}}, true},
        StagedDelivery{"AGapAfterANestedPacket", {{0, 128}, {64, 64}, {192, 64}}, false},
        StagedDelivery{"NestedPacketsShortOfTheLastWord", {{0, 192}, {64, 64}, {192, 60}}, false},
        StagedDelivery{"NoPacketForTheFirstBytes", {{64, 192}, {128, 64}}, false}),
    [](const ::testing::TestParamInfo<StagedDelivery>& row) {
      return std::string(row.param.name);
    });

// The first address from `from` on, before `end`, where the words `words` follow each other.
std::uint32_t address_of(HostExchange& f, std::uint16_t physical, std::uint32_t from,
                         std::uint32_t end, const Words& words) {
  for (std::uint32_t a = from; a + 4 * words.size() <= end; a += 4) {
    bool found = true;
    for (std::size_t i = 0; i < words.size() && found; ++i) {
      found = f.word(physical, a + 4 * static_cast<std::uint32_t>(i)) == words[i];
    }
    if (found) return a;
  }
  ADD_FAILURE() << "words not found on tile " << physical;
  return 0;
}

// Where a phase program leaves the phase: the closing sequence's sync.
std::uint32_t closing_of(HostExchange& f, std::uint16_t physical, std::uint32_t program) {
  return address_of(f, physical, program, program + 0x100,
                    {qel_exchange::kHostTargetSyncWord, setzi(8, 1600)});
}

void write_word(HostExchange& f, std::uint16_t physical, std::uint32_t address,
                std::uint32_t word) {
  ASSERT_TRUE(f.card.tile(physical)->memory.write32(address, word));
}

// A phase program whose syncs do not fit its role in the phase, or that breaks what its role
// leaves behind: the tile faults at the word named, whether the card sees it when the word runs
// or when it resolves the phase, and the host's next acknowledgement is never taken.
struct RoleFault {
  const char* name;
  // Breaks the tiles; returns the address of the word at fault.
  std::function<std::uint32_t(HostExchange&)> tiles;
  int acknowledgements;  // to reach the broken phase's program
  std::uint16_t faulted;
};

void PrintTo(const RoleFault& broken, std::ostream* out) { *out << broken.name; }

class HostRoleFaults : public HostExchange, public ::testing::WithParamInterface<RoleFault> {};

TEST_P(HostRoleFaults, StopTheTileAtTheWordThatBreaksItsRole) {
  const RoleFault& broken = GetParam();
  load_all(round_trips());
  const std::uint32_t at = broken.tiles(*this);
  card.start();
  (void)card.run();
  for (int ack = 0; ack <= broken.acknowledgements; ++ack) acknowledge();

  const TileState& faulted = tile(broken.faulted);
  ASSERT_TRUE(faulted.fault);
  EXPECT_EQ(*faulted.fault,
            (qel_standin::card::Fault{FaultCode::InvalidExchangeConfiguration, at}));
  for (const std::uint16_t physical : kTiles) {
    if (physical == broken.faulted) continue;
    EXPECT_FALSE(tile(physical).fault) << physical;
  }
  acknowledge();
  EXPECT_TRUE(card.acknowledgement_pending());
  EXPECT_EQ(taken, broken.acknowledgements + 1);
}

// Phase 0: host to the target through the request tile, the combined tile idles. Phase 1: the
// target to the host. Phase 2: host to the combined tile, the others idle.
INSTANTIATE_TEST_SUITE_P(
    Roles, HostRoleFaults,
    ::testing::Values(
        // Idle programs and repeat calls stand aside.
        RoleFault{.name = "IdleProgramSyncsOnZero",
                  .tiles =
                      [](HostExchange& f) {
                        write_word(f, kCombined, kIdle + 4, qel_exchange::kHostTargetCloseWord);
                        return kIdle + 4;
                      },
                  .acknowledgements = 1,
                  .faulted = kCombined},
        RoleFault{.name = "IdleProgramSyncsWithoutItsSans",
                  .tiles =
                      [](HostExchange& f) {
                        write_word(f, kCombined, kIdle, qel_exchange::delay(0));
                        return kIdle + 4;
                      },
                  .acknowledgements = 1,
                  .faulted = kCombined},
        RoleFault{.name = "IdleProgramStandsAsideFromAnExchangeStep",
                  .tiles =
                      [](HostExchange& f) {
                        write_word(f, kCombined, kIdle, qel_exchange::sans(0));
                        return kIdle + 4;
                      },
                  .acknowledgements = 1,
                  .faulted = kCombined},
        RoleFault{.name = "RepeatCallEntersATargetProgramsClosingSequence",
                  .tiles =
                      [](HostExchange& f) {
                        const std::uint32_t closing = closing_of(f, kCombined, kPlans + 0x200);
                        replace_word(f.card, kCombined, kProgram, kProgram + 0x100, setzi(3, kIdle),
                                     setzi(3, closing));
                        return closing;
                      },
                  .acknowledgements = 1,
                  .faulted = kCombined},
        RoleFault{.name = "RepeatCallEntersACombinedProgram",
                  .tiles =
                      [](HostExchange& f) {
                        replace_word(f.card, kCombined, kProgram, kProgram + 0x100, setzi(3, kIdle),
                                     setzi(3, kPlans + 0x200));
                        return kPlans + 0x200 + 8;
                      },
                  .acknowledgements = 1,
                  .faulted = kCombined},
        // Host runs take part.
        RoleFault{.name = "HostRunEntersTheIdleProgram",
                  .tiles =
                      [](HostExchange& f) {
                        EXPECT_TRUE(
                            f.card.load(kTarget, kPlans,
                                        bytes_of(Words(qel_runtime::kIdleHostPhaseProgram.begin(),
                                                       qel_runtime::kIdleHostPhaseProgram.end()))));
                        return kPlans + 4;
                      },
                  .acknowledgements = 1,
                  .faulted = kTarget},
        // The syncs of the roles that take part, and what the streams show.
        RoleFault{.name = "TargetEntersOnTheRequestTilesSelector",
                  .tiles =
                      [](HostExchange& f) {
                        write_word(f, kTarget, kPlans + 8, qel_exchange::kHostRequestSyncWord);
                        return kPlans + 8;
                      },
                  .acknowledgements = 1,
                  .faulted = kTarget},
        RoleFault{.name = "RequestTileEntersOnTheTargetsSelector",
                  .tiles =
                      [](HostExchange& f) {
                        write_word(f, kRequest, kPlans + 8, qel_exchange::kHostTargetSyncWord);
                        return closing_of(f, kRequest, kPlans);
                      },
                  .acknowledgements = 1,
                  .faulted = kRequest},
        RoleFault{.name = "TargetClosesItsOperationOnTheClosingSelector",
                  .tiles =
                      [](HostExchange& f) {
                        const std::uint32_t close =
                            address_of(f, kTarget, kPlans, kPlans + 0x100,
                                       {qel_exchange::kHostTargetCloseWord});
                        write_word(f, kTarget, close, qel_exchange::kHostTargetSyncWord);
                        return close;
                      },
                  .acknowledgements = 1,
                  .faulted = kTarget},
        RoleFault{.name = "CombinedProgramWithoutItsOwnClose",
                  .tiles =
                      [](HostExchange& f) {
                        const std::uint32_t close =
                            address_of(f, kCombined, kPlans + 0x200, kPlans + 0x300,
                                       {qel_exchange::kHostTargetCloseWord});
                        write_word(f, kCombined, close, qel_exchange::delay(0));
                        return kPlans + 0x200 + 8;
                      },
                  .acknowledgements = 5,
                  .faulted = kCombined},
        RoleFault{.name = "TargetSendsNothing",
                  .tiles =
                      [](HostExchange& f) {
                        // Its one header: the phase moves 256 bytes in one packet.
                        write_word(f, kTarget, kPlans + 20, qel_exchange::delay(0));
                        return kPlans + 8;
                      },
                  .acknowledgements = 1,
                  .faulted = kTarget},
        RoleFault{.name = "TargetSendsAfterItsOwnClose",
                  .tiles =
                      [](HostExchange& f) {
                        // The closing zero-byte read and the close change places.
                        const std::uint32_t close =
                            address_of(f, kTarget, kPlans + 0x100, kPlans + 0x200,
                                       {qel_exchange::kHostTargetCloseWord});
                        const std::uint32_t send = f.word(kTarget, close - 4);
                        write_word(f, kTarget, close - 4, qel_exchange::kHostTargetCloseWord);
                        write_word(f, kTarget, close, send);
                        return close;
                      },
                  .acknowledgements = 3,
                  .faulted = kTarget},
        // What a program that takes part leaves behind.
        RoleFault{.name = "TargetReturnsBeforeItsClosingSequence",
                  .tiles =
                      [](HostExchange& f) {
                        const std::uint32_t closing = closing_of(f, kTarget, kPlans);
                        write_word(f, kTarget, closing, qel_exchange::kReturnWord);
                        return closing;
                      },
                  .acknowledgements = 1,
                  .faulted = kTarget},
        RoleFault{.name = "ClosingSequenceLeavesAMultiplexerSelected",
                  .tiles =
                      [](HostExchange& f) {
                        const std::uint32_t closing = closing_of(f, kRequest, kPlans);
                        write_word(f, kRequest, closing + 4, setzi(8, 1601));
                        return closing + 12;
                      },
                  .acknowledgements = 1,
                  .faulted = kRequest}),
    [](const ::testing::TestParamInfo<RoleFault>& row) { return std::string(row.param.name); });

TEST_F(HostExchange, AFaultInStartCodeKeepsTheStartUpAcknowledgement) {
  load_all(round_trips());
  // The combined tile reads outside tile memory before its first host phase.
  ASSERT_TRUE(card.load(kCombined, kProgram, bytes_of({ld32(0, 15, 15, 0)})));
  card.start();
  (void)card.run();
  acknowledge();
  EXPECT_EQ(taken, 0);
  EXPECT_TRUE(card.acknowledgement_pending());
  EXPECT_EQ(tile(kCombined).fault->code, FaultCode::InvalidMemoryAddress);
  for (const std::uint16_t physical : {kRequest, kTarget}) {
    EXPECT_FALSE(tile(physical).fault) << physical;
    EXPECT_EQ(tile(physical).wait, Wait::HostAck) << physical;
  }
}

TEST_F(HostExchange, TilesThatCompleteEarlyLeaveTheHostsTurnToTheOthers) {
  // The combined tile idles one phase and completes; the request tile idles two.
  for (const std::uint16_t physical : {kCombined, kRequest}) {
    ASSERT_TRUE((card.load(physical, 0x4c010, bytes_of({setzi(0, kProgram), br(0)}))));
    ASSERT_TRUE((card.load(physical, kRepeat, bytes_of({svc(4), br(9)}))));
    ASSERT_TRUE(card.load(physical, kIdle,
                          bytes_of(Words(qel_runtime::kIdleHostPhaseProgram.begin(),
                                         qel_runtime::kIdleHostPhaseProgram.end()))));
    const Words phases = {setzi(2, physical == kCombined ? 1 : 2), setzi(3, kIdle),
                          call(9, kRepeat), svc(2)};
    ASSERT_TRUE(card.load(physical, kProgram, bytes_of(with_completion(phases))));
  }
  card.start();
  (void)card.run();
  for (int ack = 0; ack <= 2; ++ack) acknowledge();
  EXPECT_TRUE(tile(kCombined).completed);
  EXPECT_EQ(word(kCombined, kCompletion + 4), 0x80000002u);
  // The request tile alone waits for the host: its turn, no deadlock.
  EXPECT_EQ(tile(kRequest).wait, Wait::HostAck);
  EXPECT_FALSE(tile(kRequest).fault);
  for (int ack = 3; ack <= 4; ++ack) acknowledge();
  EXPECT_TRUE(tile(kRequest).completed);
  EXPECT_EQ(word(kRequest, kCompletion + 4), 0x80000004u);
  EXPECT_EQ(taken, 5);
}

// Tiles in idle repeats over inert phase programs are held and moved through the host phases
// together; a card whose idle programs do the same in words that are not inert (and so run on
// every phase) is the reference. After any number of acknowledgements, every tile stands where
// its reference stands.
TEST(IdleRepeats, HeldTilesEndWhereTilesThatRunEveryPhaseEnd) {
  constexpr std::uint32_t kShort = 0x4d200;  // three cycles
  constexpr std::uint32_t kLong = 0x4d240;   // five cycles
  // The bystander's sans, `cycles` - 2 words of one cycle each, its sync and the return word.
  const auto idle_program = [](int cycles, bool inert) {
    Words words = {qel_exchange::sans(1)};
    words.insert(words.end(), static_cast<std::size_t>(cycles - 2),
                 inert ? qel_exchange::sans(1) : setzi(5, 0));
    words.insert(words.end(), {qel_runtime::kIdleHostEntryWord, qel_exchange::kReturnWord});
    return words;
  };
  const auto repeat = [](std::uint32_t phases, std::uint32_t program) {
    return Words{setzi(2, phases), setzi(3, program), call(9, kRepeat)};
  };
  // Tile 0 idles throughout; tile 1 on the long program first and then again on the short one,
  // so that it is held twice and the long program sets the phase's latest counter; tile 2 ends
  // early; tile 3 never idles on an inert program and runs on its own all the time.
  const std::vector<std::pair<std::uint16_t, Words>> programs = {
      {0, repeat(5, kShort)},
      {1,
       [&] {
         Words w = repeat(2, kLong);
         for (const std::uint32_t x : repeat(3, kShort)) w.push_back(x);
         return w;
       }()},
      {2, repeat(1, kShort)},
      {1409, repeat(5, 0x4d280)},
  };
  const auto run = [&](bool inert, int acknowledgements) {
    auto card = std::make_unique<qel_standin::card::Card>();
    card->connect_host({.buffers = {}, .take_acknowledgement = {}});
    for (const auto& [physical, body] : programs) {
      Words program = with_completion(body);
      program.push_back(svc(2));
      EXPECT_TRUE(card->load(physical, 0x4c010, bytes_of({setzi(0, kProgram), br(0)})));
      EXPECT_TRUE(card->load(physical, kRepeat, bytes_of({svc(4), br(9)})));
      EXPECT_TRUE(card->load(physical, kShort, bytes_of(idle_program(3, inert))));
      EXPECT_TRUE(card->load(physical, kLong, bytes_of(idle_program(5, inert))));
      EXPECT_TRUE(card->load(physical, 0x4d280, bytes_of(idle_program(3, false))));
      EXPECT_TRUE(card->load(physical, kProgram, bytes_of(program)));
    }
    card->start();
    (void)card->run();
    for (int ack = 0; ack < acknowledgements; ++ack) {
      card->acknowledge();
      (void)card->run();
    }
    return card;
  };
  for (int acknowledgements = 0; acknowledgements <= 11; ++acknowledgements) {
    SCOPED_TRACE(acknowledgements);
    const auto held = run(true, acknowledgements);
    const auto reference = run(false, acknowledgements);
    for (const auto& [physical, body] : programs) {
      SCOPED_TRACE(physical);
      const TileState& h = *held->tile(physical);
      const TileState& r = *reference->tile(physical);
      EXPECT_EQ(h.host_acks, r.host_acks);
      EXPECT_EQ(h.host_phases, r.host_phases);
      EXPECT_EQ(h.cycles, r.cycles);
      EXPECT_EQ(h.wait, r.wait);
      EXPECT_EQ(h.pc, r.pc);
      EXPECT_EQ(h.run_state, r.run_state);
      EXPECT_EQ(h.completed, r.completed);
      EXPECT_EQ(h.fault, r.fault);
      EXPECT_EQ(h.m[reg::kKernelLink], r.m[reg::kKernelLink]);
      EXPECT_EQ(h.host_mode, r.host_mode);
      EXPECT_EQ(h.sans, r.sans);
      EXPECT_TRUE(h.host_syncs == r.host_syncs);
      EXPECT_EQ(h.frames.size(), r.frames.size());
      if (!h.frames.empty() && !r.frames.empty()) {
        const auto& hf = std::get<qel_standin::card::HostRunFrame>(h.frames.back());
        const auto& rf = std::get<qel_standin::card::HostRunFrame>(r.frames.back());
        EXPECT_EQ(hf.index, rf.index);
        EXPECT_EQ(hf.stage, rf.stage);
      }
      EXPECT_EQ(h.memory.read32(kCompletion), r.memory.read32(kCompletion));
      EXPECT_EQ(h.memory.read32(kCompletion + 4), r.memory.read32(kCompletion + 4));
    }
    EXPECT_EQ(held->acknowledgement_pending(), reference->acknowledgement_pending());
  }
}

// Words of a phase program in host mode, on a tile whose multiplexer register is set first.
// A target's sends follow its entry sync.
TEST(HostMode, SendsPassTheirWordsToTheHostMultiplexerOnly) {
  constexpr std::uint32_t kData = 0x70000;
  constexpr std::uint32_t kEntry = qel_exchange::kHostTargetSyncWord;
  const std::uint32_t own_mux = 1536 + (kTarget & 0x3d);
  const std::uint32_t send2 = qel_exchange::encode_send(1, 3, kData / 4).value();
  const struct {
    const char* name;
    std::uint32_t mux;
    Words words;
    std::optional<FaultCode> code;  // at the last word
    Words stream;
  } cases[] = {
      {"send", own_mux, {kEntry, send2}, std::nullopt, {11, 12}},
      {"send and its continuation",
       own_mux,
       {kEntry, send2, qel_exchange::send_off(0, 3, 0)},
       std::nullopt,
       {11, 12, 13}},
      {"a send before the entry sync",
       own_mux,
       {send2},
       FaultCode::InvalidExchangeConfiguration,
       {}},
      {"a sync on the exchange row's selector",
       own_mux,
       {0x41800003},
       FaultCode::InvalidExchangeConfiguration,
       {}},
      {"another direction",
       own_mux,
       {kEntry, qel_exchange::encode_send(1, 2, kData / 4).value()},
       FaultCode::InvalidExchangeConfiguration,
       {}},
      {"the idle multiplexer", 1600, {kEntry, send2}, FaultCode::InvalidExchangeConfiguration, {}},
      {"continuation without a send",
       own_mux,
       {kEntry, qel_exchange::send_off(0, 3, 0)},
       FaultCode::InvalidExchangeConfiguration,
       {}},
      {"continuation with a base",
       own_mux,
       {kEntry, send2, qel_exchange::send_off(0, 3, 1)},
       FaultCode::InvalidExchangeConfiguration,
       {11, 12}},
      {"receive select",
       own_mux,
       {kEntry, qel_exchange::delay_xpic(1, 0, 5)},
       FaultCode::InvalidExchangeConfiguration,
       {}},
      {"send from outside memory",
       own_mux,
       {kEntry, qel_exchange::encode_send(1, 3, 0x100).value()},
       FaultCode::InvalidMemoryAddress,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qel_standin::card::Card card;
    Words program = {setzi(8, c.mux), put(160, 8)};
    program.insert(program.end(), c.words.begin(), c.words.end());
    program.push_back(svc(2));
    ASSERT_TRUE((card.load(kTarget, 0x4c010, bytes_of({setzi(0, kProgram), br(0)}))));
    ASSERT_TRUE(card.load(kTarget, kProgram, bytes_of(with_completion(program))));
    ASSERT_TRUE(card.load(kTarget, kData, bytes_of(Words{11, 12, 13})));
    card.start();
    TileState& t = *card.tile(kTarget);
    t.host_mode = true;
    (void)card.run();
    EXPECT_EQ(t.host_stream, c.stream);
    if (c.code) {
      ASSERT_TRUE(t.fault);
      EXPECT_EQ(t.fault->code, *c.code);
      EXPECT_EQ(t.fault->pc, kProgram + 4 * (3 + c.words.size()));
    } else {
      EXPECT_TRUE(t.completed);
    }
  }
}

}  // namespace
