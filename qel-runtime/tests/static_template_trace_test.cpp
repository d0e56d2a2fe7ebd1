// Runs control programs with static templates on the stand-in tile interpreter, with the
// template data laid out in tile memory as packaging lays it out (sender-normalised rows, one
// shared slot per dynamic row, record tables holding record 0, encoded patch groups), and
// compares what they do with the same steps emitted one by one.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "qel_compiler_testing/default_mlp.hpp"
#include "qel_exchange/plan_patches.hpp"
#include "qel_runtime/static_codegen.hpp"
#include "qel_runtime/static_templates.hpp"
#include "qel_standin/tile_interpreter.hpp"
#include "static_codegen_fixture.hpp"
#include "static_template_code.hpp"
#include "tile_image_assembly.hpp"

namespace {

using namespace qel_runtime::static_codegen;
using qel_compiler::LoweredTileProgram;
using qel_compiler::LoweredTileStep;
using qel_runtime::IndexRange;
using qel_runtime::StaticTemplateRegion;
using qel_standin::RoutineAction;
using qel_standin::TileMemory;
using qel_standin::TileRegisters;
using Row = std::vector<std::uint32_t>;

constexpr std::uint32_t kProgramBase = 0x90000;
constexpr std::uint32_t kStackTop = 0x4d000;
constexpr std::uint32_t kFirstPlan = 0x58000;
constexpr std::uint32_t kRecords = 0x70000;
constexpr std::uint32_t kShared = 0x7f000;
constexpr std::uint32_t kOutputPlan = 0x5a000;
constexpr std::uint32_t kInitialSample = 0x5c000;
constexpr std::uint32_t kScramble = 0xdead0000;

const Row kReceiveRow = {0x41800003, 0x40a00010, 0x43a00000, 0, 0, 0, 0, 0, 0};
const Row kInactiveRow = {0x40c00000, 0x41800001, 0x43a00000, 0, 0, 0, 0, 0, 0};

// A sender's plan: optional leading delays, a delay, the send of `data_address`, return.
Row sender_row(std::uint32_t delay, std::uint32_t data_address, std::size_t leading = 0) {
  Row row = {0x41800003};
  row.insert(row.end(), leading, 0x40a00001);
  row.insert(row.end(), {0x40a00000 | delay, 0x79e00001, 0x43a00000});
  row.resize(std::max<std::size_t>(row.size(), 9), 0);
  EXPECT_TRUE(qel_exchange::patch_sender_address(row, data_address).has_value());
  return row;
}

LoweredTileStep exchange_step(std::uint64_t phase, const Row& row) {
  return LoweredTileStep::Exchange{phase, 0, qel_compiler::make_exchange_row(row)};
}

struct Scenario {
  LoweredTileProgram program;
  std::vector<StaticTemplateRegion> regions;
};

// One exchange step before and one kernel call after a region of `instances` instances of
// four phases each:
// - an exchange phase of three epochs: a sender whose data address differs per instance
//   (instance 1's row also has another delay, instance 2 sends one word later); a receiver
//   that instance 2 sits out; a sender of one fixed address;
// - a kernel call that odd instances skip;
// - a kernel call whose kernel alternates, its first input 16 bytes after its output;
// - a phase without calls.
Scenario scenario(std::uint64_t instances) {
  Scenario s;
  auto& steps = s.program.steps;
  s.program.tile = 3;
  steps.push_back(exchange_step(0, sender_row(0x8b, 0x50000)));
  std::vector<IndexRange> phases;
  for (std::uint32_t i = 0; i < instances; ++i) {
    const std::uint64_t p = 1 + 4 * std::uint64_t{i};
    phases.push_back({p, p + 4});
    steps.push_back(
        exchange_step(p, sender_row(i == 1 ? 0x8c : 0x8b, 0x50100 + 0x40 * i, i == 2 ? 1 : 0)));
    steps.push_back(exchange_step(p, i == 2 ? kInactiveRow : kReceiveRow));
    steps.push_back(exchange_step(p, sender_row(0x8b, 0x50800)));
    if (i % 2 == 1) {
      steps.push_back(codegen_fixture::idle(p + 1));
    } else {
      steps.push_back(codegen_fixture::compute("gemm", 0x60000 + 0x100 * i,
                                               {0x61000, 0x62000 + 0x40 * i}, {7}, p + 1));
    }
    steps.push_back(codegen_fixture::compute(i % 2 == 0 ? "gemm" : "gelu", 0x64000 + 0x100 * i,
                                             {0x64010 + 0x100 * i, 0x65000}, {i + 1}, p + 2));
    steps.push_back(codegen_fixture::idle(p + 3));
  }
  steps.push_back(
      codegen_fixture::compute("gelu", 0x66000, {0x67000, 0x68000}, {9}, 1 + 4 * instances));
  s.regions.push_back({"block", phases});
  return s;
}

// The runtime symbols of one program: the static routines, then its kernels, each with the
// number of operands (output, inputs, argument words) that its calls pass.
struct TileSymbols {
  RuntimeSymbols addresses;
  std::map<std::uint32_t, std::pair<std::string, std::size_t>> kernels;  // by address
};

TileSymbols symbols_for(const LoweredTileProgram& program) {
  TileSymbols out;
  std::uint32_t next = 0x4e000;
  for (const auto name : {kWorkerBarrierSymbol, kCompleteSymbol, kTemplatePatchSymbol,
                          kRepeatCallSymbol, kSampleCycleSymbol, kSampleCycleNextSymbol}) {
    out.addresses.emplace(std::string(name), next);
    next += 0x10;
  }
  for (const auto& step : program.steps) {
    const auto* compute = step.compute();
    if (compute == nullptr) continue;
    const auto& command = *compute->command;
    const std::size_t operands = 1 + command.input_addresses.size() + command.arguments.size();
    const std::string operation(command.specialization.operation.view());
    const auto [entry, fresh] = out.addresses.emplace(kernel_symbol(operation), next);
    if (fresh) {
      out.kernels[next] = {operation, operands};
      next += 0x10;
    } else {
      EXPECT_EQ(out.kernels[entry->second].second, operands) << operation;
    }
  }
  return out;
}

std::uint32_t resolve(const TileSymbols& symbols, const StaticTemplateRecordWord& word) {
  if (const auto* value = word.value()) return *value;
  return symbols.addresses.at(std::get<StaticTemplateRecordWord::Symbol>(word.word).name);
}

bool write_words(TileMemory& memory, std::uint32_t address, const Row& words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!memory.write32(address + 4 * static_cast<std::uint32_t>(i), words[i])) return false;
  }
  return true;
}

// The storage of one patch group as packaging encodes it, which the patch routine below reads
// back.
Row encode_patch_group(const TileSymbols& symbols, IndexRange slots, std::uint64_t split,
                       const StaticTemplatePatch& patch) {
  const auto span = template_patch_group_span(slots, patch);
  EXPECT_TRUE(span.has_value());
  const std::map<std::string, std::uint32_t> addresses(symbols.addresses.begin(),
                                                       symbols.addresses.end());
  auto out = encode_template_patch_group(slots, split, patch, *span, addresses);
  EXPECT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->size(), template_patch_storage_words_range(slots, patch));
  return *out;
}

// The patch routine: applies the group at m3 to the record half that m7 names, whose address
// the call frame at m11 holds.
std::expected<void, std::string> apply_patch_group(const TileRegisters& r, TileMemory& memory) {
  const auto read = [&](std::uint32_t address) -> std::expected<std::uint32_t, std::string> {
    const auto word = memory.read32(address);
    if (!word) return std::unexpected(fmt::format("patch reads outside memory at 0x{:x}", address));
    return *word;
  };
  const auto table = read(r.m[11] + (r.m[7] != 0 ? 4 : 0));
  const auto head = read(r.m[3]);
  if (!table || !head) return std::unexpected("patch frame or group outside memory");
  const std::uint32_t first_slot = *head & 0xffff;
  const std::uint32_t blocks = *head >> 16;
  std::uint32_t at = r.m[3] + 4;
  std::vector<std::uint32_t> slots;
  for (std::uint32_t g = 0; g < blocks; ++g, at += 4) {
    const auto mask = read(at);
    if (!mask) return std::unexpected(mask.error());
    for (std::uint32_t bit = 0; bit < 32; ++bit) {
      if ((*mask >> bit & 1) != 0) slots.push_back(first_slot + 32 * g + bit);
    }
  }
  const auto count = static_cast<std::uint32_t>(slots.size());
  const std::uint32_t flags_at = at;
  std::uint32_t narrow_count = 0;
  for (std::uint32_t v = 0; v < count; ++v) {
    const auto flags = read(flags_at + 4 * (v / 32));
    if (!flags) return std::unexpected(flags.error());
    if ((*flags >> (v % 32) & 1) != 0) ++narrow_count;
  }
  const std::uint32_t narrow_at = flags_at + 4 * ((count + 31) / 32);
  std::uint32_t wide_at = narrow_at + 4 * ((narrow_count + 1) / 2);
  std::uint32_t narrow_index = 0;
  for (std::uint32_t v = 0; v < count; ++v) {
    const std::uint32_t target = *table + 4 * slots[v];
    const auto flags = read(flags_at + 4 * (v / 32));
    const auto old = read(target);
    if (!flags || !old) return std::unexpected("patch target outside memory");
    std::uint32_t value = 0;
    if ((*flags >> (v % 32) & 1) != 0) {
      const auto pair = read(narrow_at + 4 * (narrow_index / 2));
      if (!pair) return std::unexpected(pair.error());
      const auto delta = static_cast<std::int16_t>(*pair >> (16 * (narrow_index % 2)) & 0xffff);
      value = *old + static_cast<std::uint32_t>(static_cast<std::int32_t>(delta));
      ++narrow_index;
    } else {
      const auto word = read(wide_at);
      if (!word) return std::unexpected(word.error());
      value = *word;
      wide_at += 4;
    }
    if (!memory.write32(target, value)) return std::unexpected("patch target outside memory");
  }
  return {};
}

// Plan addresses and rows as packaging prepares them.
struct PlanLayout {
  std::vector<std::uint32_t> addresses;  // one per Exchange step
  std::vector<Row> rows;                 // the stored row of each Exchange step
  std::vector<std::optional<StaticPlanPatch>> patches;
  std::map<std::uint32_t, Row> memory;  // what lies at each plan address
};

// Stores `row` at `next` and moves `next` past it, 8-byte aligned.
void store_row(PlanLayout& layout, std::uint32_t& next, Row row) {
  const auto bytes = 4 * static_cast<std::uint32_t>(row.size());
  layout.memory[next] = std::move(row);
  next += (bytes + 7) / 8 * 8;
}

// Without templates every distinct row is stored once.
PlanLayout plain_layout(const LoweredTileProgram& program) {
  PlanLayout out;
  std::map<Row, std::uint32_t> by_row;
  std::uint32_t next = kFirstPlan;
  for (const auto& step : program.steps) {
    const auto* e = step.exchange();
    if (e == nullptr) continue;
    auto [it, fresh] = by_row.emplace(*e->row, next);
    if (fresh) store_row(out, next, *e->row);
    out.addresses.push_back(it->second);
    out.rows.push_back(*e->row);
    out.patches.emplace_back();
  }
  return out;
}

// Rows inside a region lose their send address to a patch; when the instances' rows still
// differ, all instances share one slot, which the template body completes before each use.
PlanLayout template_layout(const LoweredTileProgram& program,
                           const std::vector<StaticTemplateRegion>& regions) {
  using Key = std::tuple<std::size_t, std::uint64_t, std::uint64_t>;  // region, phase, epoch
  std::map<std::uint64_t, std::pair<std::size_t, std::uint64_t>> phase_templates;
  for (std::size_t r = 0; r < regions.size(); ++r) {
    for (const auto& phases : regions[r].phase_instances) {
      for (std::uint64_t p = phases.start; p < phases.end; ++p) {
        phase_templates[p] = {r, p - phases.start};
      }
    }
  }
  std::map<std::uint64_t, std::uint64_t> epochs;
  std::vector<std::optional<Key>> keys;
  std::vector<std::optional<std::pair<std::size_t, std::uint32_t>>> senders;
  std::vector<Row> stored;
  std::map<Key, std::set<Row>> variants;
  for (const auto& step : program.steps) {
    const auto* e = step.exchange();
    if (e == nullptr) continue;
    const std::uint64_t epoch = epochs[e->phase]++;
    Row row = *e->row;
    std::optional<Key> key;
    std::optional<std::pair<std::size_t, std::uint32_t>> sender;
    if (const auto t = phase_templates.find(e->phase); t != phase_templates.end()) {
      key = Key{t->second.first, t->second.second, epoch};
      sender = qel_exchange::normalize_sender_instruction(row);
      variants[*key].insert(row);
    }
    keys.push_back(key);
    senders.push_back(sender);
    stored.push_back(row);
  }

  PlanLayout out;
  std::map<Row, std::uint32_t> by_row;
  std::map<Key, std::uint32_t> dynamic_slots;
  std::uint32_t next = kFirstPlan;
  for (std::size_t k = 0; k < stored.size(); ++k) {
    std::uint32_t address = 0;
    if (keys[k] && variants[*keys[k]].size() > 1) {
      auto [it, fresh] = dynamic_slots.emplace(*keys[k], next);
      if (fresh) {
        std::size_t longest = 0;
        for (const auto& v : variants[*keys[k]]) longest = std::max(longest, v.size());
        Row canonical = stored[k];
        canonical.resize(longest, 0);
        store_row(out, next, std::move(canonical));
      }
      address = it->second;
    } else {
      auto [it, fresh] = by_row.emplace(stored[k], next);
      if (fresh) store_row(out, next, stored[k]);
      address = it->second;
    }
    out.addresses.push_back(address);
    out.rows.push_back(stored[k]);
    if (senders[k]) {
      const auto index = static_cast<std::uint16_t>(senders[k]->first);
      out.patches.push_back(StaticPlanPatch{address + 4u * index, index, senders[k]->second});
    } else {
      out.patches.emplace_back();
    }
  }
  return out;
}

// The shared tables, record 0 and the patch groups of every template.
void write_template_data(TileMemory& memory, const TileSymbols& symbols,
                         const std::vector<StaticTemplatePlan>& plans) {
  for (const auto& plan : plans) {
    const auto& first = plan.records.front();
    Row words;
    for (const auto& w : first) words.push_back(resolve(symbols, w));
    Row shared;
    for (const auto& w : plan.shared) shared.push_back(resolve(symbols, w));
    EXPECT_TRUE(write_words(memory, plan.shared_address, shared));
    EXPECT_TRUE(write_words(memory, plan.record_addresses.front(),
                            Row(words.begin(), words.begin() + plan.record_split)));
    EXPECT_TRUE(write_words(memory, plan.record_secondary_addresses.front(),
                            Row(words.begin() + plan.record_split, words.end())));
    const auto groups = template_patch_ranges(first.size(), plan.record_split).groups();
    for (std::size_t i = 1; i < plan.patches.size(); ++i) {
      for (std::size_t g = 0; g < groups.size(); ++g) {
        if (template_patch_storage_words_range(groups[g], plan.patches[i]) == 0) continue;
        EXPECT_TRUE(write_words(
            memory, plan.patch_addresses[i][g],
            encode_patch_group(symbols, groups[g], plan.record_split, plan.patches[i])));
      }
    }
  }
}

struct RunResult {
  std::vector<std::string> trace;
  std::size_t patch_calls = 0;
  std::size_t invocations_ended = 0;
  // Per end of invocation: whether every template's record tables held record 0.
  std::vector<bool> records_at_first;
};

bool records_at_first(const TileMemory& memory, const TileSymbols& symbols,
                      const std::vector<StaticTemplatePlan>& plans) {
  for (const auto& plan : plans) {
    const auto& first = plan.records.front();
    for (std::size_t s = 0; s < first.size(); ++s) {
      const bool primary = s < plan.record_split;
      const std::uint32_t table =
          primary ? plan.record_addresses.front() : plan.record_secondary_addresses.front();
      const auto slot = static_cast<std::uint32_t>(primary ? s : s - plan.record_split);
      if (memory.read32(table + 4 * slot) != resolve(symbols, first[s])) return false;
    }
  }
  return true;
}

std::string plan_event(const TileMemory& memory, std::uint32_t address) {
  std::string out = "plan";
  for (std::uint32_t i = 0;; ++i) {
    const auto word = memory.read32(address + 4 * i);
    if (!word) break;
    out += fmt::format(" {:08x}", *word);
    if (*word == 0x43a00000) break;
  }
  return out;
}

// Every routine clobbers the registers that the program may not rely on across it. The
// template exchange routine relies on the barrier keeping m8 and m9 (the barrier returns
// through m7 for that reason) and on plans keeping m9.
RunResult run_program(std::span<const std::uint8_t> code, const TileSymbols& symbols,
                      const PlanLayout& layout, const std::vector<StaticTemplatePlan>& plans) {
  TileMemory memory;
  EXPECT_TRUE(memory.write(kProgramBase, code));
  for (const auto& [address, row] : layout.memory) EXPECT_TRUE(write_words(memory, address, row));
  write_template_data(memory, symbols, plans);

  qel_standin::RoutineTable table;
  for (const auto& [name, address] : symbols.addresses) {
    const bool kernel = symbols.kernels.contains(address);
    const std::uint8_t link =
        name == kWorkerBarrierSymbol                                             ? 7
        : kernel || name == kSampleCycleSymbol || name == kSampleCycleNextSymbol ? 10
                                                                                 : 9;
    table[address] = {name, link};
  }
  for (const auto& [address, row] : layout.memory) table[address] = {"plan", 10};

  RunResult result;
  qel_standin::TileHooks hooks;
  hooks.sync = [&](std::uint32_t, std::uint8_t selector, const TileRegisters&) {
    result.trace.push_back(fmt::format("sync {}", selector));
  };
  hooks.routine = [&](std::uint32_t address, const qel_standin::Routine& routine, TileRegisters& r,
                      TileMemory& mem) -> std::expected<RoutineAction, std::string> {
    std::vector<std::uint8_t> kept = {routine.link_register, 11, 15};
    if (routine.name == "qel_stack_static_complete") {
      result.trace.push_back("complete");
      return RoutineAction::Stop;
    }
    if (routine.name == "qel_stack_static_worker_barrier") {
      result.trace.push_back("barrier");
      kept.insert(kept.end(), {8, 9});
    } else if (routine.name == "plan") {
      result.trace.push_back(plan_event(mem, address));
      kept.push_back(9);
    } else if (routine.name == "qel_stack_static_template_patch") {
      ++result.patch_calls;
      if (auto applied = apply_patch_group(r, mem); !applied) {
        return std::unexpected(applied.error());
      }
    } else if (routine.name == "qel_stack_static_repeat_call") {
      result.trace.push_back(fmt::format("host {} 0x{:x}", r.m[2], r.m[3]));
      if (r.m[3] == kOutputPlan) {
        ++result.invocations_ended;
        result.records_at_first.push_back(records_at_first(mem, symbols, plans));
      }
    } else if (routine.name == "qel_stack_static_sample_cycle") {
      result.trace.push_back(fmt::format("sample 0x{:x}", r.m[2]));
    } else if (routine.name == "qel_stack_static_sample_cycle_next") {
      result.trace.push_back("sample next");
    } else if (const auto kernel = symbols.kernels.find(address); kernel != symbols.kernels.end()) {
      std::string event = "kernel " + kernel->second.first;
      for (std::size_t k = 0; k < kernel->second.second; ++k) {
        event += fmt::format(" {:x}", r.m[2 + k]);
      }
      result.trace.push_back(event);
    } else {
      return std::unexpected("unexpected routine " + routine.name);
    }
    for (std::uint8_t i = 0; i <= 10; ++i) {
      if (std::find(kept.begin(), kept.end(), i) == kept.end()) r.m[i] = kScramble | i;
    }
    return RoutineAction::Return;
  };

  qel_standin::TileInterpreter tile(memory, std::move(table), std::move(hooks));
  tile.registers().m[11] = kStackTop;
  const auto summary = tile.run(kProgramBase);
  if (!summary) {
    ADD_FAILURE() << summary.error().message();
    return result;
  }
  EXPECT_EQ(tile.registers().m[11], kStackTop) << "stack not balanced";
  return result;
}

struct Variant {
  std::uint64_t instances;
  std::uint32_t invocations;
  bool profile;
};

class StaticTemplateTrace : public testing::TestWithParam<Variant> {};

// Reports the first event where the traces part.
void expect_same_trace(const RunResult& expected, const RunResult& actual) {
  const std::size_t n = std::min(expected.trace.size(), actual.trace.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (expected.trace[i] != actual.trace[i]) {
      ADD_FAILURE() << "event " << i << ": expected " << expected.trace[i] << ", got "
                    << actual.trace[i];
      return;
    }
  }
  EXPECT_EQ(expected.trace.size(), actual.trace.size()) << "trace lengths differ";
}

struct Comparison {
  std::vector<StaticTemplatePlan> plans;
  RunResult expected;  // the steps emitted one by one
  RunResult actual;    // with the regions as templates
};

// Emits `program` without templates and with `regions` as templates, and runs both.
std::optional<Comparison> compare(const LoweredTileProgram& program,
                                  const std::vector<StaticTemplateRegion>& regions,
                                  std::uint32_t invocations, const ProfileCode* profile) {
  const TileSymbols symbols = symbols_for(program);
  const std::vector<HostPhaseCall> outputs = {{kOutputPlan, false, std::nullopt}};
  const HostCode host{{}, {}, outputs};

  const auto plain = plain_layout(program);
  const auto plain_code = emit(program, symbols.addresses, plain.addresses, {}, {}, host, profile,
                               kProgramBase, invocations);
  if (!plain_code) {
    ADD_FAILURE() << plain_code.error().message();
    return std::nullopt;
  }

  const auto layout = template_layout(program, regions);
  auto planned = plan_static_templates(program, layout.addresses, layout.rows, layout.patches,
                                       regions, kRecords, invocations > 1);
  if (!planned) {
    ADD_FAILURE() << planned.error().message();
    return std::nullopt;
  }
  Comparison out;
  out.plans = std::move(planned->plans);
  std::uint32_t shared = kShared;
  for (auto& plan : out.plans) {
    plan.shared_address = shared;
    shared += 4 * static_cast<std::uint32_t>(plan.shared.size());
  }
  const auto templated_code = emit(program, symbols.addresses, layout.addresses, {}, out.plans,
                                   host, profile, kProgramBase, invocations);
  if (!templated_code) {
    ADD_FAILURE() << templated_code.error().message();
    return std::nullopt;
  }
  out.expected = run_program(*plain_code, symbols, plain, {});
  out.actual = run_program(*templated_code, symbols, layout, out.plans);
  EXPECT_EQ(out.actual.invocations_ended, invocations);
  // A cyclic plan leaves record 0 behind after every invocation, so the next one starts right.
  if (invocations > 1) {
    EXPECT_EQ(out.actual.records_at_first, std::vector<bool>(invocations, true));
  }
  return out;
}

TEST_P(StaticTemplateTrace, TemplatedProgramDoesWhatTheStepsDo) {
  const Variant v = GetParam();
  const Scenario s = scenario(v.instances);
  std::optional<ProfileCode> profile;
  if (v.profile) {
    // Samples after every step, and after synchronisation outside the template.
    const std::size_t steps = s.program.steps.size();
    profile = ProfileCode{kInitialSample, std::vector<bool>(steps, false),
                          std::vector<bool>(steps, true), kInitialSample + 0x100};
    profile->after_sync.front() = true;
  }
  const auto c = compare(s.program, s.regions, v.invocations, profile ? &*profile : nullptr);
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(c->plans.size(), 1u);

  // The scenario exercises every kind of template value and step.
  const auto& steps = c->plans[0].steps;
  const auto& sender = *steps[0].exchange();
  EXPECT_TRUE(sender.sender_instruction.has_value());
  EXPECT_EQ(sender.sender_address.has_value(), v.instances > 2);
  EXPECT_FALSE(sender.plan_words.empty());
  EXPECT_TRUE(std::holds_alternative<TemplateValue::Shared>(
      steps[2].exchange()->sender_instruction->value));
  EXPECT_TRUE(steps[3].compute()->condition.has_value());
  EXPECT_TRUE(steps[4].compute()->kernel.has_value());
  EXPECT_TRUE(
      std::holds_alternative<TemplateValue::RecordOffset>(steps[4].compute()->operands[1].value));
  EXPECT_TRUE(steps[5].idle());

  expect_same_trace(c->expected, c->actual);
  EXPECT_GT(c->actual.patch_calls, 0u);
}

INSTANTIATE_TEST_SUITE_P(Regions, StaticTemplateTrace,
                         testing::Values(Variant{2, 1, false}, Variant{3, 1, false},
                                         Variant{2, 3, false}, Variant{3, 3, false},
                                         Variant{3, 2, true}),
                         [](const testing::TestParamInfo<Variant>& param_info) {
                           return fmt::format("instances{}_invocations{}{}",
                                              param_info.param.instances,
                                              param_info.param.invocations,
                                              param_info.param.profile ? "_profiled" : "");
                         });

}  // namespace

namespace {

// The default network's first seven layers as instances of one template: each is 32 pairs of
// an exchange and a GEMM call, then the GELU transition's exchange and call (66 phases).
TEST(StaticTemplateTraceDefaultNetwork, LayersAsOneTemplate) {
  const auto& programs = qel_compiler_testing::default_mlp_programs();
  ASSERT_TRUE(programs.has_value()) << programs.error().message();
  constexpr std::uint64_t kLayerPhases = 66;
  std::vector<IndexRange> layers;
  for (std::uint64_t l = 0; l < 7; ++l)
    layers.push_back({kLayerPhases * l, kLayerPhases * (l + 1)});
  const std::vector<StaticTemplateRegion> regions = {{"layer", layers}};
  // Tiles spread over the card, with different roles in the exchanges.
  for (std::size_t t = 0; t < programs->size(); t += 97) {
    SCOPED_TRACE(testing::Message() << "tile " << t);
    const auto c = compare((*programs)[t], regions, 2, nullptr);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->plans[0].steps.size(), kLayerPhases);
    expect_same_trace(c->expected, c->actual);
  }
}

}  // namespace
