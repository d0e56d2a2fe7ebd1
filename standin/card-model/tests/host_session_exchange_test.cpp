// The card's host exchange as a host run sees it: host transfers laid out from a small graph,
// each tile's host plans built and written by the runtime's own plan builders and writers, its
// control program emitted by the code generator's host phase emitter, and the host driving the
// calls through the driver's host session on "sim:".
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "card_fixture.hpp"
#include "qel_compiler/lowered.hpp"
#include "qel_driver/device.hpp"
#include "qel_driver/host_session.hpp"
#include "qel_driver/tile_exception.hpp"
#include "qel_exchange/topology.hpp"
#include "qel_runtime/completion_checks.hpp"
#include "qel_runtime/host_plan_bytes.hpp"
#include "qel_runtime/static_codegen_host.hpp"
#include "qel_runtime/static_host_layout.hpp"
#include "qel_runtime/tile_host_plans.hpp"
#include "qel_standin/card/sim_card.hpp"

namespace {

using namespace card_test;
using qel_driver::TileException;
using qel_package::Binding;
using qel_package::RegionSlice;
using qel_runtime::StaticHostLayout;
using qel_runtime::StaticHostTransfer;
using qel_runtime::TileHostPlans;

namespace sc = qel_runtime::static_codegen;

// A combined tile (its own request tile), a request tile, a target whose requests that request
// tile issues, and a bystander in the request tile's group that idles through every phase.
constexpr std::uint16_t kCombined = 0;
constexpr std::uint16_t kRequest = 1;
constexpr std::uint16_t kTarget = 1409;
constexpr std::uint16_t kBystander = 3;
constexpr std::uint16_t kTiles[] = {kCombined, kRequest, kTarget, kBystander};

constexpr std::uint32_t kHostRun = 0x4d100;  // svc 3; br $m9
constexpr std::uint32_t kRepeat = 0x4d110;   // svc 4; br $m9
constexpr std::uint32_t kPage = qel_runtime::kHostPageSize;

// In the host receive window (written in place) and above it (staged).
constexpr std::uint32_t kDirect = 0x52000;
constexpr std::uint32_t kStagedWeight = 0x70000;
constexpr std::uint32_t kStagedInput = 0x71000;

Binding binding(std::string name, std::vector<RegionSlice> slices) {
  return {.name = std::move(name), .dtype = "f32", .shape = {1}, .slices = std::move(slices)};
}
RegionSlice slice(std::uint16_t tile, std::uint32_t address, std::uint64_t size,
                  std::uint64_t file_offset = 0) {
  return {.tile = tile, .tile_address = address, .file_offset = file_offset, .size = size};
}

// Weights to the target (staged) and the combined tile (direct); inputs to the target (direct)
// and the combined tile (staged); outputs read back both weights and the direct input.
qel_runtime::ExecutableGraph graph() {
  qel_runtime::ExecutableGraph g;
  g.schedule.tile_count = qel_exchange::kK730TileCount;
  g.host_weights = {
      binding("w", {slice(kTarget, kStagedWeight, 256), slice(kCombined, kDirect, 200, 256)})};
  g.host_inputs = {
      binding("x", {slice(kTarget, kDirect, 128), slice(kCombined, kStagedInput, 100, 128)})};
  g.host_outputs = {
      binding("y", {slice(kTarget, kStagedWeight, 256), slice(kCombined, kDirect, 200, 256),
                    slice(kTarget, kDirect, 128, 456)})};
  return g;
}

std::uint16_t logical_of(std::uint16_t physical) {
  const auto& order = qel_exchange::Topology::k730().logical_to_physical;
  return static_cast<std::uint16_t>(std::ranges::find(order, physical) - order.begin());
}

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  std::iota(bytes.begin(), bytes.end(), seed);
  return bytes;
}

std::string exception_text(TileException::Code code) {
  return std::string(TileException(code).architecture_name());
}

class HostSessionExchange : public ::testing::Test {
 public:
  void SetUp() override {
    auto built = qel_runtime::build_static_host_layout(graph(), 1);
    ASSERT_TRUE(built) << built.error().message();
    layout = std::move(*built);
    transfers = layout.transfers();
    ASSERT_TRUE(device.initialize());
  }

  // Builds and loads every tile's plans and control program for `list`, the combined
  // transfer list (by default the layout's own), and starts the tiles.
  void load_and_start(const std::vector<StaticHostTransfer>& list) {
    for (const std::uint16_t physical : kTiles) load_tile(physical, list);
    card().start();
  }
  void load_and_start() { load_and_start(transfers); }

  void load_tile(std::uint16_t physical, const std::vector<StaticHostTransfer>& list) {
    const qel_exchange::Topology topology = qel_exchange::Topology::k730();
    auto built = qel_runtime::build_tile_host_plans(
        qel_compiler::LoweredTileProgram{.tile = logical_of(physical), .steps = {}},
        qel_support::tile_memory::kPlanAreaBase, topology, list, layout.weights.size(),
        layout.inputs.size());
    ASSERT_TRUE(built) << built.error().message();
    const TileHostPlans& tile_plans = plans[physical] = std::move(*built);

    std::vector<std::uint8_t> area(tile_plans.end - tile_plans.start);
    const qel_runtime::ByteRegion region{.base = tile_plans.start, .bytes = area};
    ASSERT_TRUE(qel_runtime::write_static_host_plans(
        physical, qel_runtime::StaticHostPacketLayout::of(list, tile_plans), {&region, 1}));
    ASSERT_TRUE(card().load(physical, tile_plans.start, area));

    const sc::RuntimeSymbols symbols = {{std::string(sc::kHostRunSymbol), kHostRun},
                                        {std::string(sc::kRepeatCallSymbol), kRepeat}};
    sc::TileCode code;
    ASSERT_TRUE(code.setzi(8, kCompletion));
    ASSERT_TRUE(code.put_special(240, 8));
    ASSERT_TRUE(code.setzi(8, layout.staging_address));
    ASSERT_TRUE(code.put_special(242, 8));
    const std::size_t weights = layout.weights.size();
    const std::size_t inputs = layout.inputs.size();
    const std::span<const StaticHostTransfer> all(list);
    for (const auto& [offset, part] :
         {std::pair{std::size_t{0}, all.first(weights)},
          std::pair{weights, all.subspan(weights, inputs)},
          std::pair{weights + inputs, all.subspan(weights + inputs)}}) {
      const auto calls = qel_runtime::host_phase_calls(tile_plans, physical, offset, part);
      ASSERT_TRUE(sc::emit_host_phases(code, symbols, calls));
    }
    code.instruction(svc(2));

    ASSERT_TRUE(card().load(physical, 0x4c010, bytes_of({setzi(0, kProgram), br(0)})));
    ASSERT_TRUE(card().load(physical, kHostRun, bytes_of({svc(3), br(9)})));
    ASSERT_TRUE(card().load(physical, kRepeat, bytes_of({svc(4), br(9)})));
    ASSERT_TRUE(card().load(physical, kProgram, code.bytes()));
  }

  // Where the packet words of `physical`'s part in combined phase `phase` lie.
  std::uint32_t packet_source(std::uint16_t physical, std::size_t phase) {
    const qel_runtime::ActiveHostPhase* active = plans.at(physical).find(phase);
    EXPECT_NE(active, nullptr) << physical << " takes no part in phase " << phase;
    return active == nullptr ? 0 : active->packet_copy.source;
  }
  std::uint32_t program_address(std::uint16_t physical, std::size_t phase) {
    return plans.at(physical).address(phase);
  }

  qel_standin::card::Card& card() { return sim->tiles(); }
  qel_standin::card::TileState& tile(std::uint16_t physical) { return *card().tile(physical); }
  std::uint32_t word(std::uint16_t physical, std::uint32_t address) {
    return tile(physical).memory.read32(address).value();
  }
  std::vector<std::uint8_t> tile_bytes(std::uint16_t physical, std::uint32_t address,
                                       std::size_t size) {
    std::vector<std::uint8_t> out(size);
    EXPECT_TRUE(tile(physical).memory.read(address, out));
    return out;
  }

  // What the host run's completion checks and summaries read of a package: the four tiles, and
  // the target's completion word as the run's.
  static qel_package::Application application() {
    qel_package::Application app;
    for (const std::uint16_t physical : kTiles) {
      app.tiles.push_back({.physical_tile = physical,
                           .entry_point = 0x4c010,
                           .command_address = 0,
                           .diagnostic_address = kCompletion,
                           .segments = {}});
    }
    app.outputs.push_back(binding("runtime-completion", {slice(kTarget, kCompletion, 4)}));
    return app;
  }
  // The supervisor summary a host run's failure carries.
  std::string supervisor_states() {
    return qel_runtime::supervisor_state_summary(device, application());
  }

  std::shared_ptr<qel_standin::card::SimCard> sim = std::make_shared<qel_standin::card::SimCard>();
  qel_standin::card::SimCardRegistration registration{"host-session-exchange", sim};
  qel_driver::Device device = qel_driver::Device::open("sim:host-session-exchange").value();
  StaticHostLayout layout;
  std::vector<StaticHostTransfer> transfers;
  std::map<std::uint16_t, TileHostPlans> plans;
};

TEST_F(HostSessionExchange, LayoutHasEveryKindOfTransfer) {
  // What the other tests rely on: both weights and the combined tile's input are staged in one
  // area, the rest moves in place, and every kind of tile takes part.
  ASSERT_EQ(layout.weights.size(), 2u);
  ASSERT_EQ(layout.inputs.size(), 2u);
  ASSERT_EQ(layout.outputs.size(), 3u);
  EXPECT_EQ(layout.weights[0].copy_destination, kStagedWeight);
  EXPECT_EQ(layout.weights[1].copy_destination, std::nullopt);
  EXPECT_EQ(layout.inputs[0].copy_destination, std::nullopt);
  EXPECT_EQ(layout.inputs[1].copy_destination, kStagedInput);
  EXPECT_NE(layout.staging_address, 0u);
  EXPECT_EQ(qel_exchange::host_hierarchy(kTarget)->xreq_physical_tile, kRequest);
  EXPECT_EQ(qel_exchange::host_hierarchy(kCombined)->xreq_physical_tile, kCombined);
}

TEST_F(HostSessionExchange, CallsMoveExactlyTheBytesAndTakeEveryAcknowledgement) {
  load_and_start();
  auto session = qel_driver::HostSession::create(device, layout.protocol).value();
  ASSERT_TRUE(session.start());
  // The start-up acknowledgement is the card's own: no tile counted it.
  for (const std::uint16_t physical : kTiles) EXPECT_EQ(tile(physical).host_acks, 0u);

  const std::vector<std::uint8_t> weights = pattern(456, 3);
  const auto initialize = session.invoke_streaming_deferred("initialize", weights);
  ASSERT_TRUE(initialize) << initialize.error().message();
  ASSERT_TRUE(session.collect(*initialize));
  // Each weight took acknowledgements A and B, and the milestone word follows them.
  for (const std::uint16_t physical : kTiles) {
    EXPECT_EQ(tile(physical).host_acks, 4u) << physical;
    EXPECT_EQ(word(physical, kCompletion + 4), 4u) << physical;
  }

  const std::vector<std::uint8_t> input = pattern(228, 101);
  const auto graph_call = session.invoke_streaming_deferred("graph", input);
  ASSERT_TRUE(graph_call) << graph_call.error().message();
  // The last B of the graph is the host run's final acknowledgement after the call.
  for (const std::uint16_t physical : kTiles) EXPECT_FALSE(tile(physical).completed) << physical;
  const auto finished = qel_runtime::finish_host_graph(device, session, application());
  ASSERT_TRUE(finished) << finished.error().message();
  const auto complete = qel_runtime::verify_runtime_completion(device, application());
  ASSERT_TRUE(complete) << complete.error().message();
  const auto output = session.collect(*graph_call);
  ASSERT_TRUE(output) << output.error().message();

  std::vector<std::uint8_t> expected(weights.begin(), weights.end());
  expected.insert(expected.end(), input.begin(), input.begin() + 128);
  EXPECT_EQ(*output, expected);
  EXPECT_EQ(tile_bytes(kTarget, kStagedWeight, 256),
            std::vector<std::uint8_t>(weights.begin(), weights.begin() + 256));
  EXPECT_EQ(tile_bytes(kCombined, kDirect, 200),
            std::vector<std::uint8_t>(weights.begin() + 256, weights.end()));
  EXPECT_EQ(tile_bytes(kTarget, kDirect, 128),
            std::vector<std::uint8_t>(input.begin(), input.begin() + 128));
  EXPECT_EQ(tile_bytes(kCombined, kStagedInput, 100),
            std::vector<std::uint8_t>(input.begin() + 128, input.end()));
  // Nothing reached the tiles that only requested or idled, around the destinations either:
  // those bytes still read as never written.
  const auto unwritten = [](std::size_t size) { return card_test::unwritten_bytes(size); };
  for (const std::uint16_t physical : {kRequest, kBystander}) {
    EXPECT_EQ(tile_bytes(physical, kDirect, 256), unwritten(256)) << physical;
    EXPECT_EQ(tile_bytes(physical, kStagedWeight, 256), unwritten(256));
  }
  EXPECT_EQ(tile_bytes(kTarget, kStagedWeight + 256, 64), unwritten(64));
  EXPECT_EQ(tile_bytes(kCombined, kStagedInput + 100, 64), unwritten(64));

  // 2 (weights + inputs + outputs) acknowledgements, then completion.
  for (const std::uint16_t physical : kTiles) {
    SCOPED_TRACE(physical);
    EXPECT_TRUE(tile(physical).completed);
    EXPECT_FALSE(tile(physical).fault);
    EXPECT_EQ(tile(physical).host_phases, transfers.size());
    EXPECT_EQ(word(physical, kCompletion), 1u);
    EXPECT_EQ(word(physical, kCompletion + 4), 0x80000000u | 14u);
  }
  EXPECT_TRUE(sim->trace().violations().empty()) << sim->trace().violations().front();
}

// Breaks one thing of a sound run; the named tile faults at its host run's (or idle repeat's)
// service word when the card resolves the broken phase, and the host's wait after that phase's
// acknowledgement times out while the others keep waiting for the next one.
struct BrokenRun {
  const char* name;
  std::function<void(std::vector<StaticHostTransfer>&)> transfers;
  std::function<void(HostSessionExchange&)> tiles;
  std::uint16_t faulted;
  TileException::Code code;
  std::string failure;  // of the call that reaches the broken phase
  std::uint32_t pc = kHostRun;
};

void PrintTo(const BrokenRun& broken, std::ostream* out) { *out << broken.name; }

class HostSessionExchangeFaults : public HostSessionExchange,
                                  public ::testing::WithParamInterface<BrokenRun> {};

// Replaces the first `old_word` from `from` on.
void replace_word(qel_standin::card::TileState& tile, std::uint32_t from, std::uint32_t old_word,
                  std::uint32_t new_word) {
  for (std::uint32_t a = from; a < from + 0x400; a += 4) {
    if (tile.memory.read32(a) == old_word) {
      ASSERT_TRUE(tile.memory.write32(a, new_word));
      return;
    }
  }
  FAIL() << "word 0x" << std::hex << old_word << " not found";
}

TEST_P(HostSessionExchangeFaults, NameTheTileAndTimeOutTheHostsWait) {
  const BrokenRun& broken = GetParam();
  std::vector<StaticHostTransfer> list = transfers;
  if (broken.transfers) broken.transfers(list);
  load_and_start(list);
  if (broken.tiles) broken.tiles(*this);

  auto session = qel_driver::HostSession::create(device, layout.protocol).value();
  ASSERT_TRUE(session.start());
  std::string failure;
  if (auto r = session.invoke_streaming_deferred("initialize", pattern(456, 3)); !r) {
    failure = r.error().message();
  } else if (auto g = session.invoke_streaming_deferred("graph", pattern(228, 101)); !g) {
    failure = g.error().message();
  }
  EXPECT_EQ(failure, broken.failure);

  const qel_standin::card::TileState& faulted = tile(broken.faulted);
  ASSERT_TRUE(faulted.fault);
  EXPECT_EQ(faulted.fault->pc, broken.pc);
  for (const std::uint16_t physical : kTiles) {
    if (physical == broken.faulted) continue;
    EXPECT_FALSE(tile(physical).fault) << physical;
    EXPECT_EQ(tile(physical).wait, qel_standin::card::Wait::HostAck) << physical;
  }
  // The driver reads the fault through the tile debug interface.
  EXPECT_NE(supervisor_states().find(fmt::format("\"{}:{}@{:#x}\"", broken.faulted,
                                                 exception_text(broken.code), broken.pc)),
            std::string::npos)
      << supervisor_states();
}

// The acknowledgement after which the card could not go on, as the host's wait reports it.
std::string timeout_after(const char* call, int phase, int phases) {
  return fmt::format(
      "device timeout: host call {} phase {}/{}: device timeout: HSP register 0x3030: expected 0, "
      "observed 1",
      call, phase, phases);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, HostSessionExchangeFaults,
    ::testing::Values(BrokenRun{.name = "MissingGrant",
                                .transfers = {},
                                .tiles =
                                    [](HostSessionExchange& f) {
                                      // The request tile's bitmap for the target's first weight
                                      // grants nobody.
                                      ASSERT_TRUE(f.card().load(kRequest,
                                                                f.packet_source(kRequest, 0),
                                                                bytes_of(Words{0, 0})));
                                    },
                                .faulted = kTarget,
                                .code = TileException::Code::InvalidExchangeConfiguration,
                                .failure = timeout_after("initialize", 1, 4)},
                      BrokenRun{.name = "GrantToAnIdleTile",
                                .transfers = {},
                                .tiles =
                                    [](HostSessionExchange& f) {
                                      // The bitmap also grants the bystander, which sends nothing.
                                      const std::uint32_t bitmap = f.packet_source(kRequest, 0);
                                      ASSERT_TRUE(f.tile(kRequest).memory.write32(
                                          bitmap, f.word(kRequest, bitmap) | 1u << 1));
                                    },
                                .faulted = kBystander,
                                .code = TileException::Code::InvalidExchangeConfiguration,
                                .failure = timeout_after("initialize", 1, 4),
                                .pc = kRepeat},
                      BrokenRun{.name = "WrongReadCount",
                                .transfers = {},
                                .tiles =
                                    [](HostSessionExchange& f) {
                                      // The combined tile's first input (staged, 100 bytes) counts
                                      // one word less.
                                      replace_word(f.tile(kCombined),
                                                   f.program_address(kCombined, 3), setzi(8, 25),
                                                   setzi(8, 24));
                                    },
                                .faulted = kCombined,
                                .code = TileException::Code::InvalidExchangeConfiguration,
                                .failure = timeout_after("graph", 3, 9)},
                      BrokenRun{.name = "PacketOutsideTheHostBuffers",
                                .transfers =
                                    [](std::vector<StaticHostTransfer>& list) {
                                      list[4].host_offset =
                                          2 * kPage - 64;  // the first output runs past page 1
                                    },
                                .tiles = {},
                                .faulted = kTarget,
                                .code = TileException::Code::ExchangeError,
                                .failure = timeout_after("graph", 5, 9)},
                      BrokenRun{.name = "HeaderNamingAnotherTile",
                                .transfers = {},
                                .tiles =
                                    [](HostSessionExchange& f) {
                                      // The target's header of its direct input names another tile.
                                      const std::uint32_t source = f.packet_source(kTarget, 2);
                                      ASSERT_TRUE(f.tile(kTarget).memory.write32(
                                          source, f.word(kTarget, source) ^ (1u << 15)));
                                    },
                                .faulted = kTarget,
                                .code = TileException::Code::InvalidExchangeConfiguration,
                                .failure = timeout_after("graph", 1, 9)}),
    [](const ::testing::TestParamInfo<BrokenRun>& row) { return std::string(row.param.name); });

TEST_F(HostSessionExchange, AFaultInStartCodeFailsTheStartUpRendezvous) {
  load_and_start();
  // The combined tile reads outside tile memory before its first host phase.
  ASSERT_TRUE(card().load(kCombined, kProgram, bytes_of({ld32(0, 15, 15, 0)})));
  auto session = qel_driver::HostSession::create(device, layout.protocol).value();
  const auto started = session.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "device timeout: HSP register 0x3030: expected 0, observed 1");
  for (const std::uint16_t physical : {kRequest, kTarget, kBystander}) {
    EXPECT_EQ(tile(physical).wait, qel_standin::card::Wait::HostAck) << physical;
    EXPECT_EQ(tile(physical).host_acks, 0u);
  }
  const std::string states = supervisor_states();
  EXPECT_NE(
      states.find(fmt::format("supervisor_exceptions=[\"0:{}@{:#x}\"]",
                              exception_text(TileException::Code::InvalidMemoryAddress), kProgram)),
      std::string::npos)
      << states;
}

}  // namespace
