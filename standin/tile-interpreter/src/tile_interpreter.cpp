// Execution of control program words on the stand-in tile.
#include "qel_standin/tile_interpreter.hpp"

#include <fmt/format.h>

#include "qel_exchange/decode.hpp"
#include "qel_standin/tile_semantics.hpp"

#include <type_traits>
#include <utility>

namespace qel_standin {
namespace {

using namespace qel_exchange::instruction;
using qel_exchange::decode_tile_word;

// Services, sans and the timed exchange words belong to the card model; a control program run
// here holds none of them.
bool is_control_program_word(const TileInstruction& instruction) {
  // The lambda is instantiated for each variant alternative, and `ControlWord<T>` is decided at
  // compile time. The decoder's variant holds more word kinds than the nine that control programs
  // may use.
  return std::visit([]<class T>(const T&) { return ControlWord<T>; }, instruction);
}

// The interpreter's execution context for the word at `at`: a refused memory access is a
// fault with its data address, and a sync is reported to the hook and passed.
struct InterpreterContext {
  using Flow = std::optional<TileFault>;  // empty: carry on at `pc`

  // The context lives for a single word. Its references point at the interpreter's own state and
  // at `run`'s loop counter.
  TileRegisters& registers;
  TileMemory& memory;
  const TileHooks& hooks;
  std::uint32_t at;
  std::uint32_t word;
  // This refers to `run`'s program counter, so `next` and `jump` decide where the loop fetches
  // next.
  std::uint32_t& pc;

  [[nodiscard]] std::uint32_t here() const { return at; }
  [[nodiscard]] std::uint32_t& reg(std::uint8_t r) { return registers.m[r]; }
  Flow next() {
    // The sum wraps modulo 2^32 at the top of the address space. A fetch from the wrapped address
    // then fails as out of range.
    pc = at + 4;
    return std::nullopt;
  }
  Flow jump(std::uint32_t target) {
    pc = target;
    return std::nullopt;
  }
  [[nodiscard]] std::optional<std::uint32_t> read32(std::uint32_t address) {
    return memory.read32(address);
  }
  [[nodiscard]] bool write32(std::uint32_t address, std::uint32_t value) {
    return memory.write32(address, value);
  }
  // The fault records the faulting instruction's own address and word. The refused data address
  // goes in its own field so the message can show both.
  Flow memory_fault(std::uint32_t address) {
    return TileFault{.kind = TileFault::Kind::MemoryAccess,
                     .address = at,
                     .word = word,
                     .data_address = address};
  }
  Flow put(std::uint8_t special, std::uint32_t value) {
    // `special` is an 8-bit index into 256 control registers, so every value lands inside the
    // array.
    registers.control[special] = value;
    return next();
  }
  Flow sync(std::uint8_t selector) {
    // A sync has no effect here beyond the optional report; execution always continues with the
    // next word.
    if (hooks.sync) hooks.sync(at, selector, registers);
    return next();
  }
};

}  // namespace

std::string TileFault::message() const {
  switch (kind) {
    case Kind::UnknownWord:
      return fmt::format("tile fault at 0x{:x}: unknown word 0x{:08x}", address, word);
    case Kind::FetchOutOfRange:
      // A misaligned fetch and an out-of-range fetch share one kind, so the address tells them
      // apart. For example, 0x4d002 is unaligned.
      if (address % 4 != 0) {
        return fmt::format("tile fault at 0x{:x}: unaligned instruction fetch", address);
      }
      return fmt::format("tile fault at 0x{:x}: instruction fetch outside tile memory", address);
    case Kind::MemoryAccess:
      if (data_address % 4 != 0) {
        return fmt::format(
            "tile fault at 0x{:x}: word 0x{:08x} makes an unaligned access to 0x{:x}", address,
            word, data_address);
      }
      return fmt::format("tile fault at 0x{:x}: word 0x{:08x} accesses 0x{:x} outside tile memory",
                         address, word, data_address);
    case Kind::Routine:
    case Kind::WordLimit:
      return fmt::format("tile fault at 0x{:x}: {}", address, detail);
  }
  // This is reached only by a `Kind` value outside the enumerators.
  return "tile fault";
}

TileInterpreter::TileInterpreter(TileMemory& memory, RoutineTable routines, TileHooks hooks)
    : memory_(memory), routines_(std::move(routines)), hooks_(std::move(hooks)) {}

std::expected<TileRunSummary, TileFault> TileInterpreter::run(std::uint32_t entry,
                                                              std::uint64_t word_limit) {
  // The registers are members and are not reset here, so a second `run` starts with whatever the
  // first left.
  TileRunSummary summary;
  auto& m = registers_.m;
  std::uint32_t pc = entry;
  while (true) {
    // The routine table is consulted before any fetch. A routine's address therefore needs no
    // valid word in memory, and hand-offs never count toward `words` or the limit.
    if (const auto routine = routines_.find(pc); routine != routines_.end()) {
      ++summary.routine_calls;
      if (!hooks_.routine) {
        return std::unexpected(
            TileFault{.kind = TileFault::Kind::Routine,
                      .address = pc,
                      .detail = "no routine handler for " + routine->second.name});
      }
      const auto action = hooks_.routine(pc, routine->second, registers_, memory_);
      if (!action) {
        return std::unexpected(TileFault{.kind = TileFault::Kind::Routine,
                                         .address = pc,
                                         .detail = routine->second.name + ": " + action.error()});
      }
      if (*action == RoutineAction::Stop) {
        // The stopping routine's address is reported so the caller can tell which completion ended
        // the run.
        summary.stop_address = pc;
        return summary;
      }
      // Masking keeps the index within the 16 registers: a link register of 26 reads `$m10`.
      pc = m[routine->second.link_register & 0xf];
      continue;
    }

    // The check precedes the fetch, so exactly `word_limit` words can run. A limit of 0 faults at
    // the first word that is not a routine.
    if (summary.words == word_limit) {
      return std::unexpected(
          TileFault{.kind = TileFault::Kind::WordLimit,
                    .address = pc,
                    .detail = fmt::format("no completion after {} words", word_limit)});
    }
    const auto word = memory_.read32(pc);
    if (!word) {
      return std::unexpected(TileFault{.kind = TileFault::Kind::FetchOutOfRange, .address = pc});
    }
    const auto instruction = decode_tile_word(*word);
    // Words that decode but belong to the card model (services, exchange words) fault the same way
    // as undecodable ones.
    if (!instruction || !is_control_program_word(*instruction)) {
      return std::unexpected(
          TileFault{.kind = TileFault::Kind::UnknownWord, .address = pc, .word = *word});
    }
    // A word is counted once it is accepted, even if executing it then faults.
    ++summary.words;

    InterpreterContext context{.registers = registers_,
                               .memory = memory_,
                               .hooks = hooks_,
                               .at = pc,
                               .word = *word,
                               .pc = pc};
    // Only the nine control words reach `execute`. The else branch exists so the visit compiles
    // for the other alternatives, which the check above has already refused.
    std::optional<TileFault> fault = std::visit(
        [&context]<class I>(const I& i) -> std::optional<TileFault> {
          if constexpr (ControlWord<I>) {
            return semantics::execute(context, i);
          } else {
            return std::nullopt;  // refused above
          }
        },
        *instruction);
    if (fault) return std::unexpected(std::move(*fault));
  }
}

}  // namespace qel_standin
