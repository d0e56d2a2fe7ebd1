// Execution of control program words on the stand-in tile.
#include "qel_standin/tile_interpreter.hpp"

#include <fmt/format.h>

#include "qel_exchange/decode.hpp"

#include <type_traits>
#include <utility>

namespace qel_standin {
namespace {

using namespace qel_exchange::instruction;
using qel_exchange::decode_tile_word;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Services, sans and the timed exchange words belong to the card model; a control program run
// here holds none of them.
bool is_control_program_word(const TileInstruction& instruction) {
  return std::visit(
      []<class T>(const T&) {
        return !(std::is_same_v<T, Sans> || std::is_same_v<T, Service> ||
                 std::is_same_v<T, Delay> || std::is_same_v<T, PicDelay> ||
                 std::is_same_v<T, XpicDelay> || std::is_same_v<T, Send> ||
                 std::is_same_v<T, SendContinuation>);
      },
      instruction);
}

}  // namespace

std::string TileFault::message() const {
  switch (kind) {
    case Kind::UnknownWord:
      return fmt::format("tile fault at 0x{:x}: unknown word 0x{:08x}", address, word);
    case Kind::FetchOutOfRange:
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
  return "tile fault";
}

TileInterpreter::TileInterpreter(TileMemory& memory, RoutineTable routines, TileHooks hooks)
    : memory_(memory), routines_(std::move(routines)), hooks_(std::move(hooks)) {}

std::expected<TileRunSummary, TileFault> TileInterpreter::run(std::uint32_t entry,
                                                              std::uint64_t word_limit) {
  TileRunSummary summary;
  auto& m = registers_.m;
  std::uint32_t pc = entry;
  while (true) {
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
        summary.stop_address = pc;
        return summary;
      }
      pc = m[routine->second.link_register & 0xf];
      continue;
    }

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
    if (!instruction || !is_control_program_word(*instruction)) {
      return std::unexpected(
          TileFault{.kind = TileFault::Kind::UnknownWord, .address = pc, .word = *word});
    }
    ++summary.words;

    const std::uint32_t here = pc;
    const auto memory_fault = [&](std::uint32_t data_address) {
      return TileFault{.kind = TileFault::Kind::MemoryAccess,
                       .address = here,
                       .word = *word,
                       .data_address = data_address};
    };
    pc += 4;
    std::optional<TileFault> fault;
    std::visit(
        Overloaded{
            [&](const Setzi& i) { m[i.reg] = i.immediate; },
            [&](const Call& i) {
              m[i.link] = pc;
              pc = i.target;
            },
            [&](const BranchIfZero& i) {
              if (m[i.reg] == 0) pc = i.target;
            },
            [&](const Branch& i) { pc = m[i.reg]; },
            [&](const PutSpecial& i) { registers_.control[i.special] = m[i.reg]; },
            [&](const Load32& i) {
              const std::uint32_t address = m[i.base] + m[i.delta] + 4u * i.offset;
              if (const auto value = memory_.read32(address)) {
                m[i.destination] = *value;
              } else {
                fault = memory_fault(address);
              }
            },
            [&](const Store32& i) {
              const std::uint32_t address = m[i.base] + m[i.delta] + 4u * i.offset;
              if (!memory_.write32(address, m[i.source])) fault = memory_fault(address);
            },
            [&](const AddImmediate& i) {
              m[i.destination] = m[i.source] + static_cast<std::uint32_t>(i.immediate);
            },
            [&](const Sync& i) {
              if (hooks_.sync) hooks_.sync(here, i.selector, registers_);
            },
            [](const auto&) {},  // refused above
        },
        *instruction);
    if (fault) return std::unexpected(std::move(*fault));
  }
}

}  // namespace qel_standin
