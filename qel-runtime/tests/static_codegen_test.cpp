/*
 * Checks the instruction words that emit writes for a tile's lowered program, and the errors it
 * reports. Expected sequences are built from small call and setzi encoders plus fixed setup and
 * completion words. run_emit wraps emit with the defaults held in Inputs, so each table case names
 * only the fields it changes, and it turns the bytes into little-endian words. The tests cover
 * several areas: the words each kind of step produces, the repeat loop for several invocations,
 * the exact failure messages and which check wins when several apply, and the profile rules for
 * template instances.
 */
#include "qel_runtime/static_codegen.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel_support/bytes.hpp"
#include "static_codegen_fixture.hpp"

namespace {

using namespace qel_runtime::static_codegen;
using namespace codegen_fixture;
using Words = std::vector<std::uint32_t>;

// Runtime routine addresses that all_symbols hands to emit. Each is a multiple of 4, so call can
// encode it as target / 4.
constexpr std::uint32_t kBarrier = 0x4d000;
constexpr std::uint32_t kComplete = 0x4d010;
constexpr std::uint32_t kHostRun = 0x4d020;
constexpr std::uint32_t kRepeat = 0x4d030;
constexpr std::uint32_t kRunRoutine = 0x4d040;
constexpr std::uint32_t kSample = 0x4d050;
constexpr std::uint32_t kSampleNext = 0x4d060;
constexpr std::uint32_t kGemm = 0x4e000;
constexpr std::uint32_t kOther = 0x4e100;
// Load address of the emitted code. InvocationLoop derives its branch targets from it.
constexpr std::uint32_t kBase = 0x64000;

// Maps every runtime symbol emit may look up, plus the kernels for the fixture's gemm step and for
// operation k (kernel_symbol adds the qel_stack_ prefix). A case then fails only where it removes
// a name.
RuntimeSymbols all_symbols() {
  return {{std::string(kWorkerBarrierSymbol), kBarrier},
          {std::string(kCompleteSymbol), kComplete},
          {std::string(kHostRunSymbol), kHostRun},
          {std::string(kRepeatCallSymbol), kRepeat},
          {std::string(kExchangeComputeRunSymbol), kRunRoutine},
          {std::string(kSampleCycleSymbol), kSample},
          {std::string(kSampleCycleNextSymbol), kSampleNext},
          {"qel_stack_gemm", kGemm},
          {"qel_stack_k", kOther}};
}

// Same encoding TileCode::call produces: the link register from bit 20 up and the word address
// below it. For example, call(10, 0x4c000) is 0x18000000 | 0xa00000 | 0x13000 = 0x18a13000, as in
// the tile code test.
constexpr std::uint32_t call(std::uint8_t link, std::uint32_t target) {
  return 0x18000000u | std::uint32_t{link} << 20 | target / 4;
}
// setzi encoding: the register from bit 20 up and the value in the low bits, so setzi(8, 1600)
// gives 0x19800640. The operand is not range-checked here, so only values emit accepts belong in
// expected sequences.
constexpr std::uint32_t setzi(std::uint8_t r, std::uint32_t v) {
  return 0x19000000u | std::uint32_t{r} << 20 | v;
}
// Written before every exchange plan call, whether or not the exchange is active.
constexpr std::uint32_t kSync = 0x41800003;
// Four words (16 bytes) written once before the first step, and only when the program has an
// active exchange. The trace test counts these 16 bytes as setup in its size check.
const Words kSetup{0x43f080a7, 0x43f080a4, 0x19800001, 0x438080a6};
// The two words TileCode::jump(kComplete) writes: load the completion address into m0, then branch
// through m0. Every successful program ends with them.
const Words kEnd{setzi(0, kComplete), 0x43000000};

Words words_of(const std::vector<std::uint8_t>& bytes) { return qel_support::le_words(bytes); }

// Concatenates expected fragments in order, so a case reads as one block per step or phase.
Words join(std::initializer_list<Words> parts) {
  Words out;
  for (const Words& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The defaults form a valid empty call: one invocation, every symbol, code at kBase, and no plans,
// runs, host calls or profile. Cases override single fields with designated initialisers.
struct Inputs {
  qel_compiler::LoweredTileProgram program = {};
  std::vector<std::uint32_t> plans = {};
  std::vector<ExchangeComputeRun> runs = {};
  std::vector<HostPhaseCall> weights = {};
  std::vector<HostPhaseCall> inputs = {};
  std::vector<HostPhaseCall> outputs = {};
  std::optional<ProfileCode> profile = {};
  std::uint32_t invocations = 1;
  RuntimeSymbols symbols = all_symbols();
  std::uint32_t base = kBase;
};

// Passes no templates and turns an absent profile into a null pointer. The cases without a profile
// expect no sample calls.
qel_runtime::Result<Words> run_emit(const Inputs& in) {
  const HostCode host{.weights = in.weights, .inputs = in.inputs, .outputs = in.outputs};
  const auto bytes = emit(in.program, in.symbols, in.plans, in.runs, {}, host,
                          in.profile ? &*in.profile : nullptr, in.base, in.invocations);
  if (!bytes) return std::unexpected(bytes.error());
  return words_of(*bytes);
}

// Each expected sequence covers every word emit writes, up to the completion jump. In the host
// case, an active call loads count, run table and address into m2..m4 and calls the host-run
// routine. An inactive call loads count and address and calls the repeat routine. Both use link
// m9, with weights before the steps and outputs after them.
TEST(Emit, StepWordSequences) {
  struct Case {
    const char* name;
    Inputs in;
    Words words;
  };
  // A compute call puts its output in m2 and its inputs, then arguments, from m3 upward, then
  // calls the kernel with link m10; four inputs and three arguments reach m9. A compact run
  // becomes one run-routine call with link m9 (m2 iterations, m3 table, m4..m6 the gemm's output
  // and inputs, m7 the kernel). With runs at steps 0, 2 and 6, the first covers steps 0 to 3. The
  // run at step 2 falls inside it and is passed over, and so is the run at step 6. Steps 4 to 7
  // are therefore emitted one by one.
  const Case cases[] = {
      {"no steps", {.program = program({})}, kEnd},
      {"inactive exchanges need no setup and no barrier",
       {.program = program({exchange(false), idle(), exchange(false)}),
        .plans = {0x58000, 0x58040}},
       join({{kSync, call(10, 0x58000), kSync, call(10, 0x58040)}, kEnd})},
      {"an active exchange",
       {.program = program({exchange(false), exchange(true)}), .plans = {0x58000, 0x58040}},
       join({kSetup,
             {kSync, call(10, 0x58000), kSync, call(7, kBarrier), call(10, 0x58040)},
             kEnd})},
      {"compute with inputs and arguments in m3 upwards",
       {.program = program({compute("k", 0x60000, {0x61000, 0x62000}, {5, 6})})},
       join({{setzi(2, 0x60000), setzi(3, 0x61000), setzi(4, 0x62000), setzi(5, 5), setzi(6, 6),
              call(10, kOther)},
             kEnd})},
      {"seven value registers are the limit",
       {.program = program({compute("k", 1, {2, 3, 4, 5}, {6, 7, 8})})},
       join({{setzi(2, 1), setzi(3, 2), setzi(4, 3), setzi(5, 4), setzi(6, 5), setzi(7, 6),
              setzi(8, 7), setzi(9, 8), call(10, kOther)},
             kEnd})},
      {"compact run",
       {.program = program({exchange(), gemm(), exchange(false), gemm(), idle()}),
        .plans = {0x58000, 0x58040},
        .runs = {{.start_step = 0,
                  .iterations = 2,
                  .table_address = 0x70000,
                  .table_entries = {0x58001, 0x58040}}}},
       join({kSetup,
             {setzi(2, 2), setzi(3, 0x70000), setzi(4, 0x60000), setzi(5, 0x61000),
              setzi(6, 0x62000), setzi(7, kGemm), call(9, kRunRoutine)},
             kEnd})},
      {"a run passed over is never used, nor any later one",
       {.program = program({exchange(false), gemm(), exchange(false), gemm(), exchange(false),
                            gemm(), exchange(false), gemm()}),
        .plans = {0x58000, 0x58040, 0x58080, 0x580c0},
        .runs =
            {{.start_step = 0, .iterations = 2, .table_address = 0x70000, .table_entries = {}},
             {.start_step = 2, .iterations = 1, .table_address = 0x70000, .table_entries = {}},
             {.start_step = 6, .iterations = 1, .table_address = 0x70000, .table_entries = {}}}},
       join({{setzi(2, 2), setzi(3, 0x70000), setzi(4, 0x60000), setzi(5, 0x61000),
              setzi(6, 0x62000), setzi(7, kGemm), call(9, kRunRoutine)},
             {kSync, call(10, 0x58080), setzi(2, 0x60000), setzi(3, 0x61000), setzi(4, 0x62000),
              call(10, kGemm), kSync, call(10, 0x580c0), setzi(2, 0x60000), setzi(3, 0x61000),
              setzi(4, 0x62000), call(10, kGemm)},
             kEnd})},
      {"host phases around the steps",
       {.program = program({idle()}),
        .weights = {{.address = 0x58100, .active = true, .run_table = 0x59000}},
        .inputs = {{.address = 0x58200, .active = false, .run_table = std::nullopt}},
        .outputs = {{.address = 0x58300, .active = false, .run_table = std::nullopt}}},
       join({{setzi(2, 1), setzi(3, 0x59000), setzi(4, 0x58100), call(9, kHostRun)},
             {setzi(2, 1), setzi(3, 0x58200), call(9, kRepeat)},
             {setzi(2, 1), setzi(3, 0x58300), call(9, kRepeat)},
             kEnd})},
      {"samples: initial, after sync, after step, aggregate end",
       {.program = program({exchange(true), idle(), exchange(false)}),
        .plans = {0x58000, 0x58040},
        .profile = ProfileCode{.initial = 0x6f000,
                               .after_sync = {true, false, false},
                               .after_step = {false, true, true},
                               .aggregate_end = 0x6f100}},
       join({kSetup,
             {setzi(2, 0x6f000), call(10, kSample)},
             {kSync, call(10, kSampleNext), call(7, kBarrier), call(10, 0x58000)},
             {call(10, kSampleNext)},
             {kSync, call(10, 0x58040), call(10, kSampleNext)},
             {setzi(2, 0x6f100), call(10, kSample)},
             kEnd})},
  };
  // In the sampling case, the after-sync sample sits between the sync and the barrier, and step
  // samples follow the step's own words. The initial and aggregate-end samples load their address
  // into m2 and call the sample routine with link m10.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto words = run_emit(c.in);
    // ASSERT stops the test at the first case that fails, printing emit's message instead of
    // comparing words.
    ASSERT_TRUE(words.has_value()) << words.error().message();
    EXPECT_EQ(*words, c.words);
  }
}

// With three invocations, the program stacks a counter, runs the per-invocation body, and loops
// until the counter reaches zero.
TEST(Emit, InvocationLoop) {
  Inputs in{.program = program({idle()}),
            .inputs = {{.address = 0x58200, .active = false, .run_table = std::nullopt}}};
  in.invocations = 3;
  const auto words = run_emit(in);
  ASSERT_TRUE(words.has_value()) << words.error().message();
  // Loop head after the counter frame (word 3); the exit lands on the frame close (word 12).
  const std::uint32_t head = kBase + 3 * 4;
  // With kBase 0x64000, head is 0x6400c and done is 0x64030, so the brz word carries 0x64030 / 4 =
  // 0x1900c.
  const std::uint32_t done = kBase + 12 * 4;
  // By the encodings in the tile code test, the frame is add_immediate(11, 11, -8), setzi(0, 3),
  // st32(0, 11, 15, 0). The tail loads the counter, adds -1 and stores it, branches to done on
  // zero, and jumps back to head through m0. At done it adds 8 to m11, restoring the stack before
  // the completion jump. The input call sits inside the loop because inputs repeat per invocation.
  EXPECT_EQ(*words, join({{0x22bbfff8, setzi(0, 3), 0x4fb0f000},
                          {setzi(2, 1), setzi(3, 0x58200), call(9, kRepeat)},
                          {0x01b0f000, 0x2200ffff, 0x4fb0f000, 0x13000000 | done / 4,
                           setzi(0, head), 0x43000000, 0x22bb0008},
                          kEnd}));
}

// Each case must fail with exactly the given message. Where several faults exist, the message
// shows which check emit makes first.
TEST(Emit, Failures) {
  struct Case {
    const char* name;
    Inputs in;
    std::string message;
  };
  // Symbol tables each missing one name, plus one missing both the gemm kernel and the run
  // routine, to show which lookup comes first.
  RuntimeSymbols no_barrier = all_symbols();
  no_barrier.erase(std::string(kWorkerBarrierSymbol));
  RuntimeSymbols no_complete = all_symbols();
  no_complete.erase(std::string(kCompleteSymbol));
  RuntimeSymbols no_run_routine = all_symbols();
  no_run_routine.erase(std::string(kExchangeComputeRunSymbol));
  RuntimeSymbols no_gemm = all_symbols();
  no_gemm.erase("qel_stack_gemm");
  RuntimeSymbols no_kernel_nor_run_routine = no_gemm;
  no_kernel_nor_run_routine.erase(std::string(kExchangeComputeRunSymbol));
  // Two (exchange, gemm) pairs as one run with its table at `table`.
  const auto run_with = [](std::uint32_t table, RuntimeSymbols symbols) {
    return Inputs{
        .program = program({exchange(), gemm(), exchange(), gemm()}),
        .plans = {0x58000, 0x58040},
        .runs = {{.start_step = 0, .iterations = 2, .table_address = table, .table_entries = {}}},
        .symbols = std::move(symbols)};
  };
  const std::vector<std::uint32_t> many_inputs(253, 0x61000);
  // Replaces the idle step with a compute step whose command is null, which emit reports by step
  // index.
  auto commandless = program({idle()});
  commandless.steps[0] = qel_compiler::LoweredTileStep::Compute{.command = nullptr};
  // A two-step program gets two sync entries but only one step entry, so the boundary count check
  // fails.
  const auto short_profile = ProfileCode{.initial = 0x6f000,
                                         .after_sync = {false, false},
                                         .after_step = {false},
                                         .aggregate_end = std::nullopt};
  // The profile length check runs before any symbol lookup, because its case passes an empty
  // symbol table. The barrier and completion symbols are required even for an empty program. Eight
  // values exceed m3..m9, and a compute with no inputs fails the same check, which then counts
  // only its argument. setzi takes up to 0xfffff, so 0x100000 fails. An iteration count of 2^32
  // fails the 32-bit conversion. A run whose steps after the exchanges are idle is rejected at its
  // start step.
  const Case cases[] = {
      {"zero invocations",
       {.program = program({}), .invocations = 0},
       "static graph invocation count must be nonzero"},
      {"profile one entry short, checked before symbols",
       {.program = program({idle(), idle()}), .profile = short_profile, .symbols = {}},
       "profile boundary count differs from tile step count"},
      {"barrier required without exchanges",
       {.program = program({}), .symbols = no_barrier},
       "static runtime has no qel_stack_static_worker_barrier symbol"},
      {"completion routine",
       {.program = program({}), .symbols = no_complete},
       "static runtime has no qel_stack_static_complete symbol"},
      {"kernel symbol",
       {.program = program({compute("relu", 0x60000, {0x61000})})},
       "static runtime has no qel_stack_relu symbol"},
      {"one plan too many",
       {.program = program({exchange()}), .plans = {0x58000, 0x58040}},
       "unused exchange plan address"},
      {"one plan too few",
       {.program = program({exchange(), exchange()}), .plans = {0x58000}},
       "missing exchange plan address"},
      {"a run covering the last exchanges makes a short list unused",
       {.program = program({exchange(), gemm(), exchange(), gemm()}),
        .plans = {0x58000},
        .runs =
            {{.start_step = 0, .iterations = 2, .table_address = 0x70000, .table_entries = {}}}},
       "unused exchange plan address"},
      {"eight value registers",
       {.program = program({compute("k", 1, {2, 3, 4, 5}, {6, 7, 8, 9})})},
       "kernel k on tile 5 needs 8 input/argument registers; at most 7 are available"},
      {"no inputs",
       {.program = program({compute("k", 1, {}, {6})})},
       "kernel k on tile 5 needs 1 input/argument registers; at most 7 are available"},
      {"argument beyond setzi",
       {.program = program({compute("k", 1, {2}, {0x100000})})},
       "exchange schedule is not encodable: setzi operand"},
      {"plan address beyond call",
       {.program = program({exchange()}), .plans = {0x200000}},
       "exchange schedule is not encodable: call operand"},
      {"run iterations beyond 32 bits",
       {.program = program({exchange(), gemm(), exchange(), gemm()}),
        .plans = {0x58000, 0x58040},
        .runs = {{.start_step = 0,
                  .iterations = 0x100000000,
                  .table_address = 0x70000,
                  .table_entries = {}}}},
       "out of range integral type conversion attempted"},
      {"a run not starting with an exchange and a two-input compute",
       {.program = program({exchange(), idle(), exchange(), idle()}),
        .plans = {0x58000, 0x58040},
        .runs =
            {{.start_step = 0, .iterations = 2, .table_address = 0x70000, .table_entries = {}}}},
       "compact exchange/compute run at step 0 has no two-input compute step"},
      // The run's words are written in order and each symbol is looked up for its own word.
      {"run table beyond setzi before a missing run routine", run_with(0x100000, no_run_routine),
       "exchange schedule is not encodable: setzi operand"},
      {"run table beyond setzi before a missing kernel", run_with(0x100000, no_gemm),
       "exchange schedule is not encodable: setzi operand"},
      {"run kernel before the run routine", run_with(0x70000, no_kernel_nor_run_routine),
       "static runtime has no qel_stack_gemm symbol"},
      // 253 inputs fit the 8-bit count, but the argument words would start at m256.
      {"argument registers beyond 255",
       {.program = program({compute("k", 1, many_inputs)})},
       "kernel input register overflow"},
      {"a compute step without command", {.program = commandless}, "compute step 0 has no command"},
      {"loop head beyond the address space",
       {.program = program({}), .invocations = 2, .base = 0xfffffff8},
       "generated code address overflow"},
  };
  // The last case places the code at 0xfffffff8 with two invocations. The loop head at base + 12
  // lies past 2^32, so emit reports the overflow.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto words = run_emit(c.in);
    ASSERT_FALSE(words.has_value());
    EXPECT_EQ(words.error().message(), c.message);
  }
}

// Two template instances cover steps [0, 2) and [2, 4), each an exchange then an idle step. A sync
// sample only at index 2, or step samples at indices 1 and 2, puts samples at different local
// positions in the two instances, and that difference is reported. Sync samples at both 0 and 2
// agree across the instances but then fail, because templates allow no sync samples.
TEST(Emit, TemplateProfileChecks) {
  const auto p = program({exchange(), idle(), exchange(), idle()});
  const std::vector<std::uint32_t> plans{0x58000, 0x58040};
  StaticTemplatePlan plan;
  plan.name = "layer";
  plan.instance_steps = {{0, 2}, {2, 4}};
  const std::vector<StaticTemplatePlan> templates{plan};
  struct Case {
    const char* name;
    std::vector<bool> after_sync;
    std::vector<bool> after_step;
    const char* message;
  };
  const Case cases[] = {
      {"sync sample only in a later instance",
       {false, false, true, false},
       {false, false, false, false},
       "static template instances have different profile boundaries"},
      {"sync sample in the first instance",
       {true, false, true, false},
       {false, false, false, false},
       "static templates cannot profile exchange sync boundaries"},
      {"step samples differ",
       {false, false, false, false},
       {false, true, true, false},
       "static template instances have different profile boundaries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProfileCode profile{.initial = 0x6f000,
                              .after_sync = c.after_sync,
                              .after_step = c.after_step,
                              .aggregate_end = std::nullopt};
    // Unlike run_emit, this call passes the templates itself. A default HostCode has no host
    // calls.
    const auto bytes = emit(p, all_symbols(), plans, {}, templates, HostCode{}, &profile, kBase, 1);
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().message(), c.message);
  }
}

}  // namespace
