// Word semantics of the tile core. Timed exchange words only advance the cycle counter here:
// the data they move was delivered when the release entering their row resolved the exchange
// step, so outside a scanned row (and outside host mode) a send or receive is misconfigured.
#include "core.hpp"

#include <variant>

#include "cycle_costs.hpp"
#include "qel_exchange/plan_program.hpp"
#include "qel_exchange/words.hpp"
#include "qel_standin/tile_words.hpp"
#include "services.hpp"

namespace qel_standin::card {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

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
  auto& m = tile.m;
  const auto fault = [&](FaultCode code) {
    tile.raise(code, here);
    return Step::Stop;
  };
  const auto next = [&](std::uint64_t cost = cycles::kControlWord) {
    tile.cycles += cost;
    tile.pc = here + 4;
    return Step::Go;
  };
  // Sends and receives outside a scanned row; delays are harmless anywhere.
  const auto exchange_word = [&]() {
    if (!tile.in_row && !tile.host_mode) return fault(FaultCode::InvalidExchangeConfiguration);
    return next(qel_exchange::instruction_advance(*word));
  };
  const auto data_address = [&](std::uint8_t base, std::uint8_t delta, std::uint16_t offset) {
    return m[base] + m[delta] + 4u * offset;
  };

  return std::visit(
      Overloaded{
          [&](const Setzi& i) {
            m[i.reg] = i.immediate;
            return next();
          },
          [&](const Call& i) {
            m[i.link] = here + 4;
            tile.cycles += cycles::kControlWord;
            tile.pc = i.target;
            return Step::Go;
          },
          [&](const BranchIfZero& i) {
            tile.cycles += cycles::kControlWord;
            tile.pc = m[i.reg] == 0 ? i.target : here + 4;
            return Step::Go;
          },
          [&](const Branch& i) {
            if (*word == qel_exchange::kReturnWord) tile.in_row = false;
            tile.cycles += cycles::kControlWord;
            tile.pc = m[i.reg];
            return Step::Go;
          },
          [&](const PutSpecial& i) {
            if (reserved_control(i.special)) return fault(FaultCode::InvalidOperand);
            tile.control[i.special] = m[i.reg];
            return next();
          },
          [&](const Load32& i) {
            const auto value = tile.memory.read32(data_address(i.base, i.delta, i.offset));
            if (!value) return fault(FaultCode::InvalidMemoryAddress);
            m[i.destination] = *value;
            return next();
          },
          [&](const Store32& i) {
            if (!tile.memory.write32(data_address(i.base, i.delta, i.offset), m[i.source])) {
              return fault(FaultCode::InvalidMemoryAddress);
            }
            return next();
          },
          [&](const AddImmediate& i) {
            m[i.destination] = m[i.source] + static_cast<std::uint32_t>(i.immediate);
            return next();
          },
          [&](const Sync& i) {
            // Host programs' syncs cannot serve as barriers: their counts differ by role.
            if (tile.host_mode) return next(0);
            if (i.selector != 1 && i.selector != 3) {
              return fault(FaultCode::InvalidExchangeConfiguration);
            }
            ++tile.exchange_syncs;
            tile.wait = Wait::ExchangeSync;
            return Step::Stop;
          },
          [&](const Sans&) { return next(); },
          [&](const Service& i) {
            return after_service(tile, run_service(tile, i.number), here);
          },
          [&](const Delay&) { return next(qel_exchange::instruction_advance(*word)); },
          [&](const PicDelay&) { return exchange_word(); },
          [&](const XpicDelay&) { return exchange_word(); },
          [&](const Send&) { return exchange_word(); },
          [&](const SendContinuation&) { return exchange_word(); },
      },
      *instruction);
}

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
      const std::uint32_t service_pc = tile.frames.back().service_pc;
      if (after_service(tile, continue_exchange_compute_run(tile), service_pc) == Step::Stop) {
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

}  // namespace qel_standin::card
