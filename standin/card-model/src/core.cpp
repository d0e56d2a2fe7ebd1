// Word semantics of the tile core. Timed exchange words only advance the cycle counter here:
// the data they move was delivered when the release entering their row resolved the exchange
// step, so outside a scanned row (and outside host mode) a send or receive is misconfigured.
#include "core.hpp"

#include <variant>

#include "cycle_costs.hpp"
#include "host_mode.hpp"
#include "qel_exchange/plan_program.hpp"
#include "qel_exchange/words.hpp"
#include "qel_standin/tile_words.hpp"
#include "services.hpp"

namespace qel_standin::card {
namespace {

// Control registers that the debug interface reads through; a program may not write them.
constexpr bool reserved_control(std::uint8_t special) {
  return special == 0 || special == 1 || special == 0x70;
}

enum class Step : std::uint8_t { Go, Stop };

// Applies a service's result at the svc word `at`.
Step after_service(TileState& tile, const ServiceResult& result, std::uint32_t at) {
  if (!result) {
    tile.raise(result.error(), at);
    return Step::Stop;
  }
  if (*result == ServiceFlow::Next) tile.pc = at + 4;
  return tile.runnable() ? Step::Go : Step::Stop;
}

// The effect of one decoded word at `here`. A visitor object rather than a set of lambdas:
// it is built for every word executed, and three members are cheaper than a closure each.
struct WordEffect {
  TileState& tile;
  std::uint32_t here;
  std::uint32_t word;

  Step fault(FaultCode code) const {
    tile.raise(code, here);
    return Step::Stop;
  }
  Step next(std::uint64_t cost = cycles::kControlWord) const {
    tile.cycles += cost;
    tile.pc = here + 4;
    return Step::Go;
  }
  Step jump(std::uint32_t target) const {
    tile.cycles += cycles::kControlWord;
    tile.pc = target;
    return Step::Go;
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
    if (auto sent = host_send(tile, i.count_minus_one + 1, i.base_word, i.direction, continuation);
        !sent) {
      return fault(sent.error());
    }
    return next(qel_exchange::instruction_advance(word));
  }
  std::uint32_t data_address(std::uint8_t base, std::uint8_t delta, std::uint16_t offset) const {
    return tile.m[base] + tile.m[delta] + 4u * offset;
  }

  Step operator()(const Setzi& i) const {
    tile.m[i.reg] = i.immediate;
    return next();
  }
  Step operator()(const Call& i) const {
    tile.m[i.link] = here + 4;
    return jump(i.target);
  }
  Step operator()(const BranchIfZero& i) const {
    return jump(tile.m[i.reg] == 0 ? i.target : here + 4);
  }
  Step operator()(const Branch& i) const {
    if (word == qel_exchange::kReturnWord) tile.in_row = false;
    return jump(tile.m[i.reg]);
  }
  Step operator()(const PutSpecial& i) const {
    if (reserved_control(i.special)) return fault(FaultCode::InvalidOperand);
    tile.control[i.special] = tile.m[i.reg];
    return next();
  }
  Step operator()(const Load32& i) const {
    const auto value = tile.memory.read32(data_address(i.base, i.delta, i.offset));
    if (!value) return fault(FaultCode::InvalidMemoryAddress);
    tile.m[i.destination] = *value;
    return next();
  }
  Step operator()(const Store32& i) const {
    if (!tile.memory.write32(data_address(i.base, i.delta, i.offset), tile.m[i.source])) {
      return fault(FaultCode::InvalidMemoryAddress);
    }
    return next();
  }
  Step operator()(const AddImmediate& i) const {
    tile.m[i.destination] = tile.m[i.source] + static_cast<std::uint32_t>(i.immediate);
    return next();
  }
  Step operator()(const Sync& i) const {
    // Host programs' syncs cannot serve as barriers: their counts differ by role.
    if (tile.host_mode) return next(0);
    if (i.selector != 1 && i.selector != 3) return fault(FaultCode::InvalidExchangeConfiguration);
    ++tile.exchange_syncs;
    tile.wait = Wait::ExchangeSync;
    return Step::Stop;
  }
  Step operator()(const Sans&) const { return next(); }
  Step operator()(const Service& i) const {
    return after_service(tile, run_service(tile, i.number), here);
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

}  // namespace

std::uint64_t run_tile(TileState& tile, std::uint64_t word_budget) {
  std::uint64_t words = 0;
  while (tile.runnable()) {
    if (tile.frame_resumes || tile.pc == kResumeAddress) {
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
    if (words == word_budget) break;
    ++words;
    if (execute(tile) == Step::Stop) break;
  }
  return words;
}

std::optional<std::uint64_t> inert_host_program_cycles(const TileState& tile,
                                                       std::uint32_t program) {
  // The costs are those WordEffect charges in host mode.
  std::uint64_t cycles = 0;
  for (int i = 0; i < kInertProgramWords; ++i) {
    const auto word = tile.memory.read32(program + 4u * static_cast<std::uint32_t>(i));
    if (!word) return std::nullopt;
    if (*word == qel_exchange::kReturnWord) return cycles + cycles::kControlWord;
    const auto instruction = decode_tile_word(*word);
    if (!instruction) return std::nullopt;
    if (std::holds_alternative<Sans>(*instruction)) {
      cycles += cycles::kControlWord;
    } else if (std::holds_alternative<Delay>(*instruction)) {
      cycles += qel_exchange::instruction_advance(*word);
    } else if (!std::holds_alternative<Sync>(*instruction)) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace qel_standin::card
