// Word semantics of the tile core: the control words mean what the semantics shared with the
// tile interpreter say, with the card's cycle costs, faults and waits around them. Timed
// exchange words only advance the cycle counter here:
// the data they move was delivered when the release entering their row resolved the exchange
// step, so outside a scanned row (and outside host mode) a send or receive is misconfigured.
#include "core.hpp"

#include <algorithm>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

#include "cycle_costs.hpp"
#include "host_mode.hpp"
#include "qel_exchange/decode.hpp"
#include "qel_exchange/plan_program.hpp"
#include "qel_exchange/words.hpp"
#include "qel_standin/tile_semantics.hpp"
#include "services.hpp"
#include "sync_roles.hpp"

namespace qel_standin::card {
namespace {

using namespace qel_exchange::instruction;
using qel_exchange::decode_tile_word;

// Control registers that the debug interface reads through; a program may not write them.
constexpr bool reserved_control(std::uint8_t special) {
  return special == 0 || special == 1 || special == 0x70;
}

enum class Step : std::uint8_t { Go, Stop };

// A repeat call's phase programs stand aside; a host run's take part.
bool in_repeat_call(const TileState& tile) {
  if (tile.frames.empty()) return false;
  const auto* frame = std::get_if<HostRunFrame>(&tile.frames.back());
  return frame != nullptr && frame->repeat;
}

// A phase program returns: it must have made all of a role's syncs, and one that took part must
// have left its host multiplexer, which the group's next phase selects anew. A bystander's
// program leaves nothing for the phase's resolution to confirm.
bool host_program_ends(TileState& tile) {
  const auto role = host_role_made(tile.host_syncs);
  if (!role) return false;
  if (*role == HostRole::Bystander) {
    tile.host_syncs = {};
    return true;
  }
  return tile.control[kMuxControl] == kNoMultiplexer;
}

// Applies a service's result at the svc word `at`.
Step after_service(TileState& tile, const ServiceResult& result, std::uint32_t at) {
  if (!result) {
    tile.raise(result.error(), at);
    return Step::Stop;
  }
  if (*result == ServiceFlow::Next) tile.pc = at + 4;
  return tile.runnable() ? Step::Go : Step::Stop;
}

// The effect of one decoded word at `here`: the card's execution context for the shared
// semantics of the control words, and the card's own meaning of the others. A visitor object
// rather than a set of lambdas: it is built for every word executed, and three members are
// cheaper than a closure each.
struct WordEffect {
  using Flow = Step;

  TileState& tile;
  std::uint32_t at;
  std::uint32_t word;

  // ---- the execution context ----
  [[nodiscard]] std::uint32_t here() const { return at; }
  [[nodiscard]] std::uint32_t& reg(std::uint8_t r) const { return tile.m[r]; }
  Step next(std::uint64_t cost = cycles::kControlWord) const {
    tile.cycles += cost;
    tile.pc = at + 4;
    return Step::Go;
  }
  Step jump(std::uint32_t target) const {
    tile.cycles += cycles::kControlWord;
    tile.pc = target;
    return Step::Go;
  }
  [[nodiscard]] std::optional<std::uint32_t> read32(std::uint32_t address) const {
    return tile.memory.read32(address);
  }
  [[nodiscard]] bool write32(std::uint32_t address, std::uint32_t value) const {
    return tile.memory.write32(address, value);
  }
  Step memory_fault(std::uint32_t) const { return fault(FaultCode::InvalidMemoryAddress); }
  Step put(std::uint8_t special, std::uint32_t value) const {
    if (reserved_control(special)) return fault(FaultCode::InvalidOperand);
    tile.control[special] = value;
    return next();
  }
  // Each sync must fit its role (sync_roles.hpp); a sans before it counts for it alone.
  Step sync(std::uint8_t selector) const {
    const std::optional<std::uint8_t> sans = std::exchange(tile.sans, std::nullopt);
    // Host programs' syncs cannot serve as barriers: their counts differ by role.
    if (tile.host_mode) {
      HostSyncs& made = tile.host_syncs;
      if (!host_sync_fits(made, selector, sans, in_repeat_call(tile))) {
        return fault(FaultCode::InvalidExchangeConfiguration);
      }
      made.selectors[made.count] = selector;
      made.at[made.count] = at;
      ++made.count;
      return next(0);
    }
    if (!exchange_sync_fits(tile.exchange_syncs + 1, selector, sans)) {
      return fault(FaultCode::InvalidExchangeConfiguration);
    }
    ++tile.exchange_syncs;
    tile.wait = Wait::ExchangeSync;
    return Step::Stop;
  }

  Step fault(FaultCode code) const {
    tile.raise(code, at);
    return Step::Stop;
  }
  // Sends and receives belong to a scanned row; delays go anywhere. A host program's sends
  // go to the host multiplexer, and it receives nothing.
  Step exchange_word() const {
    if (!tile.in_row || tile.host_mode) return fault(FaultCode::InvalidExchangeConfiguration);
    return next(qel_exchange::instruction_advance(word));
  }
  template <typename SendWord>
  Step send(const SendWord& i, bool continuation) const {
    if (!tile.host_mode) return exchange_word();
    if (!host_send_fits(tile.host_syncs)) return fault(FaultCode::InvalidExchangeConfiguration);
    if (auto sent = host_send(tile, i.count_minus_one + 1, i.base_word, i.direction, continuation);
        !sent) {
      return fault(sent.error());
    }
    return next(qel_exchange::instruction_advance(word));
  }

  // ---- the words ----
  template <ControlWord I>
  Step operator()(const I& i) const {
    return semantics::execute(*this, i);
  }
  Step operator()(const Branch& i) const {
    if (word == qel_exchange::kReturnWord) {
      tile.in_row = false;
      if (tile.host_mode && !host_program_ends(tile)) {
        return fault(FaultCode::InvalidExchangeConfiguration);
      }
    }
    return semantics::execute(*this, i);
  }
  Step operator()(const Sans& i) const {
    tile.sans = i.selector;
    return next();
  }
  Step operator()(const Service& i) const {
    return after_service(tile, run_service(tile, i.number), at);
  }
  Step operator()(const Delay&) const { return next(qel_exchange::instruction_advance(word)); }
  Step operator()(const PicDelay&) const { return exchange_word(); }
  Step operator()(const XpicDelay&) const { return exchange_word(); }
  Step operator()(const Send& i) const { return send(i, false); }
  Step operator()(const SendContinuation& i) const {
    if (tile.host_mode && i.reserved) return fault(FaultCode::InvalidExchangeConfiguration);
    return send(i, true);
  }
};

// Executes the word at the tile's pc.
Step execute(TileState& tile) {
  const std::uint32_t here = tile.pc;
  const auto word = tile.memory.read32(here);
  if (!word) {
    tile.raise(FaultCode::InvalidProgramCounter, here);
    return Step::Stop;
  }
  const auto instruction = decode_tile_word(*word);
  if (!instruction) {
    tile.raise(FaultCode::InvalidInstruction, here);
    return Step::Stop;
  }
  return std::visit(WordEffect{tile, here, *word}, *instruction);
}

// Host phase programs that take no part in a phase are a handful of words.
constexpr int kInertProgramWords = 16;

// ---- endless loops ----
//
// A tile that runs this many words without blocking is watched: the core takes a head (pc,
// registers, cycle counter) and records the words executed from there until the pc is back at
// the head. Such an iteration proves the loop endless when
//   - every word of it is a control word that writes nothing but registers (setzi, add, ld32,
//     the branches and calls, sans, delays, the worker barrier), a store of the value the word
//     already holds, or a put of the value the control register already holds: memory and
//     control registers stay as they are;
//   - the registers that decide anything (branch conditions and targets, load and store
//     addresses, stored and put values, and every register those are computed from within the
//     iteration, closed over the iteration's end) hold the same values as at the head.
// Then the next iteration takes the same branches, loads the same values and ends in the same
// state for those registers, and so on for ever: nothing outside the tile changes its memory
// while it runs (exchange and host data move only when every tile waits). Registers the loop
// only counts in (a counter nothing reads) may differ; the card leaves them as they were, since
// no word of the loop can ever show them. An exchange sync, any other service, a send or any
// other word ends the watch until the next one.
//
// Ordinary tiles block long before the threshold; a loop that turns out to change what it reads
// (a countdown) is looked at again only after a quiet stretch that doubles each time, so that
// a long loop that ends runs at almost full speed.
constexpr std::uint64_t kWatchAfterWords = std::uint64_t{1} << 16;
constexpr std::uint64_t kFirstQuiet = std::uint64_t{1} << 10;
constexpr std::uint64_t kMaxQuiet = std::uint64_t{1} << 20;
constexpr std::size_t kFirstPathLimit = 64;
constexpr std::size_t kMaxPathLimit = std::size_t{1} << 14;

using RegisterSet = std::uint16_t;  // bit r: register m[r]

constexpr RegisterSet bit(std::uint8_t r) { return static_cast<RegisterSet>(1u << r); }

// Whether executing `instruction` at the tile's pc leaves memory and control registers as they
// are, and depends on nothing but registers, memory and its own word.
bool changes_only_registers(const TileState& tile, const TileInstruction& instruction) {
  if (const auto* store = std::get_if<Store32>(&instruction)) {
    const std::uint32_t address =
        data_address(tile.m[store->base], tile.m[store->delta], store->offset);
    const auto held = tile.memory.read32(address);
    return held && *held == tile.m[store->source];
  }
  if (const auto* put = std::get_if<PutSpecial>(&instruction)) {
    return !reserved_control(put->special) && tile.control[put->special] == tile.m[put->reg];
  }
  // The worker barrier only costs its cycles.
  if (const auto* service = std::get_if<Service>(&instruction)) return service->number == 1;
  return std::holds_alternative<Setzi>(instruction) || std::holds_alternative<Call>(instruction) ||
         std::holds_alternative<BranchIfZero>(instruction) ||
         std::holds_alternative<Branch>(instruction) ||
         std::holds_alternative<Load32>(instruction) ||
         std::holds_alternative<AddImmediate>(instruction) ||
         std::holds_alternative<Sans>(instruction) || std::holds_alternative<Delay>(instruction);
}

// The registers whose values at the head decide the iteration `path` and, through it, their
// own values at its end: the backward closure described above.
RegisterSet deciding_registers(std::span<const std::uint32_t> path) {
  RegisterSet decided = 0;
  while (true) {
    RegisterSet live = decided;  // needed at the iteration's end: at the next head
    for (auto word = path.rbegin(); word != path.rend(); ++word) {
      const auto instruction = decode_tile_word(*word);
      if (!instruction) continue;  // not reached: the word executed
      std::visit(
          [&live](const auto& i) {
            using I = std::decay_t<decltype(i)>;
            if constexpr (std::is_same_v<I, Setzi>) {
              live &= static_cast<RegisterSet>(~bit(i.reg));
            } else if constexpr (std::is_same_v<I, Call>) {
              live &= static_cast<RegisterSet>(~bit(i.link));  // the return address is fixed
            } else if constexpr (std::is_same_v<I, BranchIfZero> || std::is_same_v<I, Branch>) {
              live |= bit(i.reg);
            } else if constexpr (std::is_same_v<I, AddImmediate>) {
              if ((live & bit(i.destination)) != 0) {
                live &= static_cast<RegisterSet>(~bit(i.destination));
                live |= bit(i.source);
              }
            } else if constexpr (std::is_same_v<I, Load32>) {
              // The address decides whether the load faults, whatever the value is used for.
              live &= static_cast<RegisterSet>(~bit(i.destination));
              live |= static_cast<RegisterSet>(bit(i.base) | bit(i.delta));
            } else if constexpr (std::is_same_v<I, Store32>) {
              live |= static_cast<RegisterSet>(bit(i.source) | bit(i.base) | bit(i.delta));
            } else if constexpr (std::is_same_v<I, PutSpecial>) {
              live |= bit(i.reg);
            }
          },
          *instruction);
    }
    const RegisterSet widened = static_cast<RegisterSet>(decided | live);
    if (widened == decided) return decided;
    decided = widened;
  }
}

void arm(LoopWatch& watch, const TileState& tile) {
  watch.armed = true;
  watch.head_pc = tile.pc;
  watch.head_m = tile.m;
  watch.head_cycles = tile.cycles;
  watch.head_in_row = tile.in_row;
  watch.path.clear();
}

// Whether the iteration just completed (the pc is back at the head) proves the loop endless.
bool iteration_repeats(const TileState& tile) {
  const LoopWatch& watch = tile.loop;
  if (tile.in_row != watch.head_in_row || tile.cycles == watch.head_cycles) return false;
  const RegisterSet decided = deciding_registers(watch.path);
  for (std::uint8_t r = 0; r < 16; ++r) {
    if ((decided & bit(r)) != 0 && tile.m[r] != watch.head_m[r]) return false;
  }
  return true;
}

// Executes the word at the pc of a watched tile, and looks at the iteration when it ends.
Step execute_watched(TileState& tile) {
  LoopWatch& watch = tile.loop;
  const auto word = tile.memory.read32(tile.pc);
  const auto instruction = word ? decode_tile_word(*word) : std::nullopt;
  if (!instruction || !changes_only_registers(tile, *instruction)) {
    watch.armed = false;
    return execute(tile);
  }
  if (!watch.armed) arm(watch, tile);
  const Step step = execute(tile);
  if (step == Step::Stop) return step;
  watch.path.push_back(*word);
  if (tile.pc == watch.head_pc) {
    if (iteration_repeats(tile)) {
      watch.endless = EndlessLoop{.pc = tile.pc, .cycles = tile.cycles - watch.head_cycles};
      return step;
    }
    // It changes what it reads: look again after a quiet stretch.
    watch.armed = false;
    watch.watch_from = watch.words + watch.quiet;
    watch.quiet = std::min(2 * watch.quiet, kMaxQuiet);
  } else if (watch.path.size() >= watch.path_limit) {
    // The head may lie before the loop, or the loop is longer: a new head, further on.
    watch.armed = false;
    watch.path_limit = std::min(2 * watch.path_limit, kMaxPathLimit);
  }
  return step;
}

void forget_watch(LoopWatch& watch) {
  watch.words = 0;
  watch.watch_from = kWatchAfterWords;
  watch.quiet = kFirstQuiet;
  watch.armed = false;
  watch.path_limit = kFirstPathLimit;
  watch.path.clear();
  watch.endless.reset();
}

// Lets the time of a tile in an endless loop pass up to `cycle_limit`, in whole iterations.
void pass_endless_time(TileState& tile, std::uint64_t cycle_limit) {
  const std::uint64_t period = tile.loop.endless->cycles;
  if (cycle_limit == UINT64_MAX || tile.cycles >= cycle_limit) return;
  const std::uint64_t iterations = (cycle_limit - tile.cycles + period - 1) / period;
  tile.cycles += iterations * period;
}

}  // namespace

std::uint64_t run_tile(TileState& tile, std::uint64_t word_budget, std::uint64_t cycle_limit) {
  LoopWatch& watch = tile.loop;
  if (watch.watch_from == 0) forget_watch(watch);
  if (watch.endless) {
    if (!tile.runnable()) return 0;
    if (tile.pc == watch.endless->pc) {
      pass_endless_time(tile, cycle_limit);
      return 0;
    }
    forget_watch(watch);  // moved by someone else: watch afresh
  }
  std::uint64_t words = 0;
  while (tile.runnable()) {
    if (tile.frame_resumes || tile.pc == kResumeAddress) {
      forget_watch(watch);
      if (tile.frames.empty()) {
        tile.raise(FaultCode::InvalidProgramCounter, tile.pc);
        break;
      }
      tile.frame_resumes = false;
      const std::uint32_t service_pc =
          std::visit([](const auto& frame) { return frame.service_pc; }, tile.frames.back());
      if (after_service(tile, continue_service_frame(tile), service_pc) == Step::Stop) {
        break;
      }
      continue;
    }
    if (words == word_budget || tile.cycles >= cycle_limit) break;
    ++words;
    const Step step = ++watch.words < watch.watch_from ? execute(tile) : execute_watched(tile);
    if (step == Step::Stop) {
      forget_watch(watch);
      break;
    }
    if (watch.endless) {
      pass_endless_time(tile, cycle_limit);
      break;
    }
  }
  return words;
}

std::optional<std::uint64_t> inert_host_program_cycles(const TileState& tile,
                                                       std::uint32_t program) {
  // The costs are those WordEffect charges in host mode. The syncs must be a bystander's, as a
  // repeat call's program runs them from no sans and no sync: a program that faults when it
  // runs must run.
  std::uint64_t cycles = 0;
  HostSyncs made;
  std::optional<std::uint8_t> sans;
  for (int i = 0; i < kInertProgramWords; ++i) {
    const auto word = tile.memory.read32(program + 4u * static_cast<std::uint32_t>(i));
    if (!word) return std::nullopt;
    if (*word == qel_exchange::kReturnWord) {
      if (host_role_made(made) != HostRole::Bystander) return std::nullopt;
      return cycles + cycles::kControlWord;
    }
    const auto instruction = decode_tile_word(*word);
    if (!instruction) return std::nullopt;
    if (const auto* aside = std::get_if<Sans>(&*instruction)) {
      sans = aside->selector;
      cycles += cycles::kControlWord;
    } else if (std::holds_alternative<Delay>(*instruction)) {
      cycles += qel_exchange::instruction_advance(*word);
    } else if (const auto* sync = std::get_if<Sync>(&*instruction)) {
      if (!host_sync_fits(made, sync->selector, std::exchange(sans, std::nullopt), true)) {
        return std::nullopt;
      }
      made.selectors[made.count++] = sync->selector;
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace qel_standin::card
