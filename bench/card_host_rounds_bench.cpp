// What one host acknowledgement round costs on all 1472 tiles of the card model, every tile in an
// idle repeat (svc 4) as most tiles are in most host phases of the default network: over the
// idle phase program, which the card holds, and for the argument's number of tiles over a
// program that is not inert, so that they run every phase themselves as the tiles that take
// part in a phase do. Two views: the card alone (acknowledge, run), and the host's view through
// the driver on "sim:" (the write into GS2 and the poll until the card took it). Each host phase
// takes two rounds; the default network has about 70,000. Run with OMP_NUM_THREADS=1 and 8.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "peak_memory.hpp"
#include "qel_driver/card_interface.hpp"
#include "qel_driver/device.hpp"
#include "qel_exchange/topology.hpp"
#include "qel_exchange/words.hpp"
#include "qel_runtime/tile_host_plans.hpp"
#include "qel_standin/card/card.hpp"
#include "qel_standin/card/sim_card.hpp"
#include "qel_standin/card/sim_port.hpp"

namespace {

namespace ci = qel_driver::card_interface;
using qel_standin::card::Card;

constexpr std::uint32_t kEntry = 0x4c010;
constexpr std::uint32_t kCompletion = 0x4d000;
constexpr std::uint32_t kRepeat = 0x4d110;
constexpr std::uint32_t kIdle = 0x4d120;
constexpr std::uint32_t kBusy = 0x4d140;
constexpr std::uint32_t kProgram = 0x60000;
constexpr std::int64_t kRounds = 4000;
// Enough phases that no tile leaves its repeat while the benchmark runs.
constexpr std::uint32_t kPhases = 1u << 19;

std::vector<std::uint8_t> bytes_of(std::span<const std::uint32_t> words) {
  std::vector<std::uint8_t> bytes;
  for (const std::uint32_t w : words) {
    for (int s = 0; s < 32; s += 8) bytes.push_back(static_cast<std::uint8_t>(w >> s));
  }
  return bytes;
}

// Every tile of the card idles through kPhases host phases and then completes; the first `busy`
// tiles on a program that costs as many cycles as the idle program but has to be run.
bool load_idle_tiles(Card& card, std::int64_t busy) {
  namespace x = qel_exchange;
  const std::array<std::uint32_t, 2> entry = {x::encode_setzi_m(0, kProgram).value(),
                                              x::encode_br_m(0).value()};
  const std::array<std::uint32_t, 2> repeat = {0xf0000004u, x::encode_br_m(9).value()};
  std::array<std::uint32_t, 3> busy_program = qel_runtime::kIdleHostPhaseProgram;
  busy_program[0] = x::encode_setzi_m(5, 0).value();
  for (const std::uint16_t physical : x::Topology::k730().logical_to_physical) {
    const std::array<std::uint32_t, 7> program = {
        x::encode_setzi_m(8, kCompletion).value(),
        x::encode_put_special_m(240, 8).value(),
        x::encode_setzi_m(2, kPhases).value(),
        x::encode_setzi_m(3, busy-- > 0 ? kBusy : kIdle).value(),
        x::encode_call_m_immediate(9, kRepeat).value(),
        0xf0000002u,
        0};
    if (!card.load(physical, kEntry, bytes_of(entry)) ||
        !card.load(physical, kRepeat, bytes_of(repeat)) ||
        !card.load(physical, kIdle, bytes_of(qel_runtime::kIdleHostPhaseProgram)) ||
        !card.load(physical, kBusy, bytes_of(busy_program)) ||
        !card.load(physical, kProgram, bytes_of(program))) {
      return false;
    }
  }
  return true;
}

void report(benchmark::State& state) {
  state.counters["rounds_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Shown as elapsed time / value: the seconds for the default network's 70,000 rounds.
  state.counters["default_mlp_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) / 70000.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["peak_memory_kib"] = qel_bench::peak_memory_kib();
}

void BM_CardAcknowledgementRound(benchmark::State& state) {
  Card card;
  std::array<std::vector<std::uint8_t>, 2> pages{std::vector<std::uint8_t>(4096),
                                                 std::vector<std::uint8_t>(4096)};
  card.connect_host({.buffers =
                         [&] {
                           return std::vector<std::span<std::uint8_t>>{pages[0], pages[1]};
                         },
                     .take_acknowledgement = [] {}});
  if (!load_idle_tiles(card, state.range(0))) {
    return state.SkipWithError("tile memory refused the program");
  }
  card.start();
  (void)card.run();
  card.acknowledge();  // the start-up acknowledgement
  (void)card.run();
  for (auto _ : state) {
    card.acknowledge();
    (void)card.run();
    if (card.acknowledgement_pending()) return state.SkipWithError("acknowledgement not taken");
  }
  report(state);
}
BENCHMARK(BM_CardAcknowledgementRound)
    ->Arg(0)
    ->Arg(8)
    ->Arg(1472)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(kRounds);

void BM_SessionAcknowledgementRound(benchmark::State& state) {
  qel_standin::card::register_card_model();
  auto sim = std::make_shared<qel_standin::card::SimCard>();
  qel_standin::card::SimCardRegistration registration("host-rounds-bench", sim);
  auto device = qel_driver::Device::open("sim:host-rounds-bench");
  if (!device || !device->initialize()) return state.SkipWithError("the card did not open");
  if (!load_idle_tiles(sim->tiles(), state.range(0))) {
    return state.SkipWithError("tile memory refused the program");
  }
  sim->tiles().start();
  const auto acknowledge = [&] {
    return device->write_sync_mark(ci::kGs2, 1).has_value() &&
           device->wait_mark(ci::kGs2, 0, std::chrono::seconds(10)).has_value();
  };
  if (!device->set_mark(1) || !acknowledge()) return state.SkipWithError("no start-up");
  for (auto _ : state) {
    if (!acknowledge()) return state.SkipWithError("acknowledgement not taken");
  }
  report(state);
}
BENCHMARK(BM_SessionAcknowledgementRound)
    ->Arg(0)
    ->Arg(8)
    ->Arg(1472)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(kRounds);

}  // namespace

BENCHMARK_MAIN();
