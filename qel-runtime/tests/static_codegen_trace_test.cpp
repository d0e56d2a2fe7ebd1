// Runs emitted control programs on the stand-in tile interpreter and compares what they do
// (synchronisation points, barriers, plan and kernel calls with their registers, host phases,
// samples, completion) with a trace built directly from the lowered program.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "qel_compiler_testing/default_mlp.hpp"
#include "qel_runtime/static_codegen.hpp"
#include "qel_standin/tile_interpreter.hpp"
#include "static_codegen_fixture.hpp"

namespace {

using namespace qel_runtime::static_codegen;
using qel_compiler::LoweredTileProgram;
using qel_standin::RoutineAction;
using qel_standin::TileMemory;
using qel_standin::TileRegisters;

// Load address for emitted code. Run tables are written from kRunTables, and plan addresses start
// at kFirstPlan, 0x40 apart.
constexpr std::uint32_t kProgramBase = 0x90000;
// Initial m11. The program must leave it unchanged, so any stack frame it opens has to be closed
// again.
constexpr std::uint32_t kStackTop = 0x4d000;
constexpr std::uint32_t kRunTables = 0x70000;
constexpr std::uint32_t kFirstPlan = 0x58000;
// Routine models overwrite registers with this value ORed with the register index. A value the
// program wrongly reuses after a call then shows up as a wrong event value.
constexpr std::uint32_t kScramble = 0xdead0000;

// One observed or predicted action: its kind and the register or address values it carries.
struct Event {
  std::string what;
  std::vector<std::uint32_t> values;
};

std::string render(const Event& e) {
  std::string out = e.what;
  for (const std::uint32_t v : e.values) out += fmt::format(" 0x{:x}", v);
  return out;
}

// Kernel events of the interpreter carry m2..m9; only the registers the call passes count.
bool matches(const Event& expected, const Event& actual) {
  if (expected.what != actual.what) return false;
  if (!expected.what.starts_with("kernel ")) return expected.values == actual.values;
  return actual.values.size() >= expected.values.size() &&
         std::equal(expected.values.begin(), expected.values.end(), actual.values.begin());
}

// What the emitted code links against: routine and kernel symbols, one plan address per exchange
// step, and fixed host phase calls.
struct TileSetup {
  RuntimeSymbols symbols;
  std::map<std::uint32_t, std::string> kernels;  // address -> operation
  std::vector<std::uint32_t> plans;              // one per Exchange step
  std::vector<HostPhaseCall> weights, inputs, outputs;
};

// Routine symbols take 0x4e000 to 0x4e060 in steps of 0x10. Each distinct kernel operation then
// gets the next slot; emplace returning false keeps a repeated operation at its first address.
TileSetup make_setup(const LoweredTileProgram& program) {
  TileSetup s;
  std::uint32_t next = 0x4e000;
  for (const auto name : {kWorkerBarrierSymbol, kCompleteSymbol, kHostRunSymbol, kRepeatCallSymbol,
                          kExchangeComputeRunSymbol, kSampleCycleSymbol, kSampleCycleNextSymbol}) {
    s.symbols.emplace(std::string(name), next);
    next += 0x10;
  }
  for (const auto& step : program.steps) {
    if (step.exchange() != nullptr) {
      s.plans.push_back(kFirstPlan + 0x40 * static_cast<std::uint32_t>(s.plans.size()));
    } else if (const auto* compute = step.compute()) {
      const std::string name = kernel_symbol(compute->command->specialization.operation);
      if (s.symbols.emplace(name, next).second) {
        s.kernels.emplace(next, std::string(compute->command->specialization.operation));
        next += 0x10;
      }
    }
  }
  // The first two weights calls form one active run (same address), and only the first carries a
  // table. The next two form one inactive run led by 0x5a100. Inputs and outputs each mix an
  // inactive and an active call, so every call there is its own run.
  s.weights = {{.address = 0x5a000, .active = true, .run_table = 0x5b000},
               {.address = 0x5a000, .active = true, .run_table = std::nullopt},
               {.address = 0x5a100, .active = false, .run_table = std::nullopt},
               {.address = 0x5a140, .active = false, .run_table = std::nullopt}};
  s.inputs = {{.address = 0x5a200, .active = false, .run_table = std::nullopt},
              {.address = 0x5a240, .active = true, .run_table = 0x5b100}};
  s.outputs = {{.address = 0x5a300, .active = true, .run_table = 0x5b200},
               {.address = 0x5a340, .active = false, .run_table = std::nullopt}};
  return s;
}

// What the host phase calls do, one event per call: an active call runs its own plan with
// the table of the run it belongs to; an inactive call runs the plan of its run's first call.
void expect_host(std::vector<Event>& trace, std::span<const HostPhaseCall> calls) {
  // For weights, call 1 walks back to call 0 and reports table 0x5b000, and call 3 walks back to
  // call 2 and reports address 0x5a100. Inactive calls join a run whatever their address; active
  // calls join only on the same address.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    std::size_t first = i;
    while (first > 0 && calls[first - 1].active == calls[i].active &&
           (!calls[i].active || calls[first - 1].address == calls[i].address)) {
      --first;
    }
    if (calls[i].active) {
      trace.push_back({"host active", {calls[i].address, *calls[first].run_table}});
    } else {
      trace.push_back({"host inactive", {calls[first].address}});
    }
  }
}

// Builds the trace straight from the steps: weights once, then for each invocation the inputs,
// initial sample, per-step events, aggregate-end sample and outputs, then one completion. Plans
// are taken in step order, one per exchange.
std::vector<Event> expected_trace(const LoweredTileProgram& program, const TileSetup& s,
                                  const ProfileCode* profile, std::uint32_t invocations,
                                  bool with_host) {
  std::vector<Event> trace;
  if (with_host) expect_host(trace, s.weights);
  for (std::uint32_t invocation = 0; invocation < invocations; ++invocation) {
    if (with_host) expect_host(trace, s.inputs);
    if (profile != nullptr) trace.push_back({"sample", {profile->initial}});
    std::size_t plan = 0;
    for (std::size_t i = 0; i < program.steps.size(); ++i) {
      const auto& step = program.steps[i];
      if (const auto* exchange = step.exchange()) {
        trace.push_back({"sync", {3}});
        // The after-sync sample falls between the sync and the barrier.
        if (profile != nullptr && profile->after_sync[i]) trace.push_back({"sample next", {}});
        // A row starting with 0x40c00000 gets no barrier event; check_program uses the same test
        // to decide whether setup bytes are expected. The values 0, 1, 0 are what the barrier
        // model must read from control registers 164, 166 and 167.
        if (exchange->row->front() != 0x40c00000) trace.push_back({"barrier", {0, 1, 0}});
        trace.push_back({"plan", {s.plans[plan++]}});
      } else if (const auto* compute = step.compute()) {
        const auto& command = *compute->command;
        // Output, then inputs, then arguments. The interpreted event may carry more values, which
        // matches ignores.
        Event call{"kernel " + std::string(command.specialization.operation), {}};
        call.values.push_back(command.output_address);
        call.values.insert(call.values.end(), command.input_addresses.begin(),
                           command.input_addresses.end());
        call.values.insert(call.values.end(), command.arguments.begin(), command.arguments.end());
        trace.push_back(std::move(call));
      }
      if (profile != nullptr && profile->after_step[i]) trace.push_back({"sample next", {}});
    }
    if (profile != nullptr && profile->aggregate_end) {
      trace.push_back({"sample", {*profile->aggregate_end}});
    }
    if (with_host) expect_host(trace, s.outputs);
  }
  trace.push_back({"complete", {}});
  return trace;
}

// Runs the program on the interpreter with a model of each runtime routine. Every routine
// scrambles the registers the program must not rely on across a call.
std::vector<Event> interpreted_trace(std::span<const std::uint8_t> code, const TileSetup& s,
                                     std::span<const ExchangeComputeRun> runs) {
  TileMemory memory;
  // Places the code and every run table in memory, so the run model can read entries at
  // table_address + 4 * i.
  EXPECT_TRUE(memory.write(kProgramBase, code));
  for (const auto& run : runs) {
    for (std::size_t i = 0; i < run.table_entries.size(); ++i) {
      EXPECT_TRUE(memory.write32(run.table_address + 4 * static_cast<std::uint32_t>(i),
                                 run.table_entries[i]));
    }
  }

  // Each routine address maps to a model name and the link register its call must use: m7 for the
  // barrier, m9 for host, repeat and run, and m10 for the rest. Completion's 0 is never used,
  // since the model stops there.
  qel_standin::RoutineTable table;
  const auto address_of = [&](std::string_view name) { return s.symbols.find(name)->second; };
  table[address_of(kWorkerBarrierSymbol)] = {"barrier", 7};
  table[address_of(kCompleteSymbol)] = {"complete", 0};
  table[address_of(kHostRunSymbol)] = {"host run", 9};
  table[address_of(kRepeatCallSymbol)] = {"repeat", 9};
  table[address_of(kExchangeComputeRunSymbol)] = {"run", 9};
  table[address_of(kSampleCycleSymbol)] = {"sample", 10};
  table[address_of(kSampleCycleNextSymbol)] = {"sample next", 10};
  for (const auto& [address, operation] : s.kernels) table[address] = {"kernel " + operation, 10};
  for (const std::uint32_t plan : s.plans) table[plan] = {"plan", 10};

  std::vector<Event> trace;
  // Reads the three control registers that are set to 0xbad below, so only values the program
  // writes produce 0, 1, 0.
  const auto barrier = [&](const TileRegisters& r) {
    trace.push_back({"barrier", {r.control[164], r.control[166], r.control[167]}});
  };
  qel_standin::TileHooks hooks;
  // Only the selector is recorded; the expected trace wants 3 at every exchange.
  hooks.sync = [&](std::uint32_t, std::uint8_t selector, const TileRegisters&) {
    trace.push_back({"sync", {selector}});
  };
  hooks.routine = [&](std::uint32_t address, const qel_standin::Routine& routine, TileRegisters& r,
                      TileMemory& mem) -> std::expected<RoutineAction, std::string> {
    const auto& m = r.m;
    if (routine.name == "complete") {
      trace.push_back({"complete", {}});
      return RoutineAction::Stop;
    }
    if (routine.name == "host run") {
      // One event per call in the run. m2 holds the count, m3 the table (active) or the address
      // (inactive), and m4 the active call's address.
      for (std::uint32_t i = 0; i < m[2]; ++i) trace.push_back({"host active", {m[4], m[3]}});
    } else if (routine.name == "repeat") {
      for (std::uint32_t i = 0; i < m[2]; ++i) trace.push_back({"host inactive", {m[3]}});
    } else if (routine.name == "run") {
      // The run routine: per table entry, the exchange (barrier when bit 0 is set) and then
      // the kernel on the run's output and two inputs.
      const auto kernel = s.kernels.find(m[7]);
      // A kernel address outside s.kernels returns an error, which makes the interpreter run fail.
      if (kernel == s.kernels.end()) return std::unexpected("run kernel is not a kernel");
      for (std::uint32_t i = 0; i < m[2]; ++i) {
        const auto entry = mem.read32(m[3] + 4 * i);
        if (!entry) return std::unexpected("run table outside memory");
        trace.push_back({"sync", {3}});
        if ((*entry & 1) != 0) barrier(r);
        trace.push_back({"plan", {*entry & ~1u}});
        trace.push_back({"kernel " + kernel->second, {m[4], m[5], m[6]}});
      }
    } else if (routine.name == "barrier") {
      barrier(r);
    } else if (routine.name == "plan") {
      trace.push_back({"plan", {address}});
    } else if (routine.name == "sample") {
      trace.push_back({"sample", {m[2]}});
    } else if (routine.name == "sample next") {
      trace.push_back({"sample next", {}});
    } else {
      // The remaining routines are kernels. Their event always carries m2..m9, whatever the call's
      // register count.
      trace.push_back({routine.name, {m[2], m[3], m[4], m[5], m[6], m[7], m[8], m[9]}});
    }
    // Every register up to m10 except the link register is overwritten, so the program must reload
    // values after each call. The link register is kept so the return lands after the call.
    for (std::uint8_t i = 0; i <= 10; ++i) {
      if (i != routine.link_register) r.m[i] = kScramble | i;
    }
    return RoutineAction::Return;
  };

  qel_standin::TileInterpreter tile(memory, std::move(table), std::move(hooks));
  // m11 serves as stack pointer; the invocation loop's counter frame is opened below it.
  tile.registers().m[11] = kStackTop;
  // Whatever the loader left in the control registers; the program must set them itself.
  tile.registers().control[164] = 0xbad;
  tile.registers().control[166] = 0xbad;
  tile.registers().control[167] = 0xbad;
  // run ends when the completion model returns Stop. On an interpreter error, the failure is
  // recorded and the partial trace is still compared.
  const auto summary = tile.run(kProgramBase);
  if (!summary) {
    ADD_FAILURE() << summary.error().message();
    return trace;
  }
  EXPECT_EQ(tile.registers().m[11], kStackTop) << "stack not balanced";
  return trace;
}

void expect_same_trace(const std::vector<Event>& expected, const std::vector<Event>& actual) {
  // Compares up to the shorter length and reports only the first mismatch. A matching prefix with
  // a different length still fails on the length check.
  const std::size_t n = std::min(expected.size(), actual.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!matches(expected[i], actual[i])) {
      ADD_FAILURE() << "event " << i << ": expected " << render(expected[i]) << ", got "
                    << render(actual[i]);
      return;
    }
  }
  EXPECT_EQ(expected.size(), actual.size()) << "trace lengths differ";
}

// One emit configuration: compact runs planned or not, profile and host code present or not, and
// the invocation count.
struct Variant {
  bool runs;
  bool profile;
  bool host;
  std::uint32_t invocations;
};

// Emits `program` in every variant, runs it, and compares it with the lowered program. Without
// host code and profile, also checks the size against the step code size prediction.
void check_program(const LoweredTileProgram& program, const Variant& v) {
  SCOPED_TRACE(fmt::format("tile {} runs {} profile {} host {} invocations {}", program.tile,
                           v.runs, v.profile, v.host, v.invocations));
  const TileSetup s = make_setup(program);
  // v.runs is passed as the last argument, so variants with and without it get their own run
  // lists, which are then emitted and modelled alike.
  const auto runs = plan_exchange_compute_runs(program, s.plans, kRunTables, v.runs);
  ASSERT_TRUE(runs.has_value()) << runs.error().message();

  std::optional<ProfileCode> profile;
  if (v.profile) {
    profile = ProfileCode{
        .initial = 0x6f000, .after_sync = {}, .after_step = {}, .aggregate_end = 0x6f800};
    // Sync samples at every third step and step samples at every odd step, so both kinds occur, as
    // do steps with none. Sync flags at non-exchange steps are never read.
    for (std::size_t i = 0; i < program.steps.size(); ++i) {
      profile->after_sync.push_back(i % 3 == 0);
      profile->after_step.push_back(i % 2 == 1);
    }
  }
  const HostCode host =
      v.host ? HostCode{.weights = s.weights, .inputs = s.inputs, .outputs = s.outputs}
             : HostCode{};
  const auto code = emit(program, s.symbols, s.plans, runs->runs, {}, host,
                         profile ? &*profile : nullptr, kProgramBase, v.invocations);
  ASSERT_TRUE(code.has_value()) << code.error().message();

  expect_same_trace(
      expected_trace(program, s, profile ? &*profile : nullptr, v.invocations, v.host),
      interpreted_trace(*code, s, runs->runs));

  // The size check runs only without host code and profile, whose words step_code_size does not
  // count. Worked example: an empty program with one invocation is 8 bytes, the two completion
  // words. Three invocations add the 40-byte loop of 3 frame words and 7 tail words.
  if (!v.host && !v.profile) {
    const StepCodeSize size = step_code_size(program, runs->runs);
    const bool active = std::ranges::any_of(program.steps, [](const auto& step) {
      return step.exchange() != nullptr && step.exchange()->row->front() != 0x40c00000;
    });
    const std::uint64_t setup = active ? 16 : 0;
    const std::uint64_t loop = v.invocations > 1 ? 40 : 0;  // counter frame and loop tail
    const std::uint64_t completion = 8;
    EXPECT_EQ(code->size(),
              size.exchange + size.compute + size.fused_run + setup + loop + completion);
  }
}

// Seven combinations. Profile and host are only tried together, and runs only without a profile.
const Variant kVariants[] = {
    {.runs = false, .profile = false, .host = false, .invocations = 1},
    {.runs = true, .profile = false, .host = false, .invocations = 1},
    {.runs = false, .profile = false, .host = false, .invocations = 3},
    {.runs = true, .profile = false, .host = false, .invocations = 3},
    {.runs = true, .profile = false, .host = true, .invocations = 3},
    {.runs = false, .profile = true, .host = true, .invocations = 1},
    {.runs = false, .profile = true, .host = true, .invocations = 3},
};

// The third program mixes active and inactive exchanges, gemms with another output address, and a
// compute with three inputs and the largest setzi argument 0xfffff. The fourth runs on tile 9 and
// starts with non-exchange steps.
TEST(ControlProgramTrace, HandBuiltPrograms) {
  using namespace codegen_fixture;
  const LoweredTileProgram programs[] = {
      program({}),
      program({exchange(false), idle(), exchange(false)}),
      program({exchange(), gemm(), exchange(false), gemm(), exchange(), gemm(), idle(), exchange(),
               gemm(0x60100), exchange(false), gemm(0x60100),
               compute("k", 0x63000, {0x61000, 0x62000, 0x64000}, {1, 2, 0xfffff}),
               exchange(false)}),
      program({idle(), compute("k", 0x63000, {0x61000}), exchange(), gemm(), exchange(), gemm()},
              9),
  };
  for (const auto& p : programs) {
    for (const Variant& v : kVariants) check_program(p, v);
  }
}

// The end-to-end program's default network: batch 512, width 2048, 8 layers, the row block
// that the compiler chooses for it, on every tile of the card.
TEST(ControlProgramTrace, DefaultMlpTiles) {
  // 1472 is the number of tile programs the test expects for the card.
  const auto& programs = qel_compiler_testing::default_mlp_programs();
  ASSERT_TRUE(programs.has_value()) << programs.error().message();
  ASSERT_EQ(programs->size(), 1472u);

  std::size_t tiles_with_runs = 0;
  for (const LoweredTileProgram& program : *programs) {
    const TileSetup s = make_setup(program);
    const auto runs = plan_exchange_compute_runs(program, s.plans, kRunTables, true);
    ASSERT_TRUE(runs.has_value()) << runs.error().message();
    if (!runs->runs.empty()) ++tiles_with_runs;
    // Every tile without and with runs, once and three times; host phases and profiles on a
    // spread sample.
    for (const Variant& v : kVariants) {
      // Host and profile variants run only on tiles whose index is a multiple of 23.
      if ((v.host || v.profile) && program.tile % 23 != 0) continue;
      check_program(program, v);
      // Stops at the first failing program, so later tiles do not repeat the same failure.
      if (::testing::Test::HasFailure()) return;
    }
  }
  // At least one tile must get a compact run; otherwise the runs variants would check nothing
  // beyond the plain ones.
  EXPECT_GT(tiles_with_runs, 0u) << "the default network should exercise compact runs";
}

}  // namespace
