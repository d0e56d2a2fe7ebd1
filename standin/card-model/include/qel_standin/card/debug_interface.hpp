// The card model's tile debug interface: one register block per physical tile. It reports the
// contexts' run states (the supervisor's from the tile, the workers inactive), stops and resumes
// the supervisor through the run-break and resume registers, and executes single instruction
// words on a debug register file of its own per tile, never on the context's registers. Only
// the words that read a status word, a program counter or a memory word are known; anything
// else ends with an error code in the status register.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "qel_standin/card/card.hpp"
#include "qel_standin/card/card_registers.hpp"
#include "qel_standin/card/host_trace.hpp"

namespace qel_standin::card {

class DebugInterface {
 public:
  // Error codes of the status register's bits 0 to 2.
  enum class Error : std::uint32_t {
    None = 0,
    UnknownInstruction = 1,
    ContextRunning = 2,  // the context must be stopped (or inactive) to execute a word
    InvalidAddress = 3,
    InvalidContext = 4,
  };

  // Answers the debug register blocks of `registers` from now on.
  DebugInterface(CardRegisters& registers, HostTrace& trace, Card& tiles);
  DebugInterface(const DebugInterface&) = delete;
  DebugInterface& operator=(const DebugInterface&) = delete;

 private:
  // One tile's block as the host sees it, and its debug register file.
  struct Block {
    std::array<std::uint32_t, 16> words{};
    std::uint32_t file = 0;  // the debug register the words move values through
    bool armed = false;      // the execute command was written
    bool busy = false;       // the last word shows busy to the next status read
  };

  [[nodiscard]] std::uint32_t load(std::uint32_t offset);
  void store(std::uint32_t offset, std::uint32_t value);
  [[nodiscard]] std::uint32_t context_states(std::uint16_t physical);
  void run_break(std::uint16_t physical, std::uint32_t mask);
  void resume(std::uint16_t physical, std::uint32_t mask);
  [[nodiscard]] Error execute(std::uint16_t physical, Block& block, std::uint32_t word);
  [[nodiscard]] std::uint32_t context_state(std::uint16_t physical, std::uint32_t context) const;

  CardRegisters& registers_;
  HostTrace& trace_;
  Card& tiles_;
  std::vector<Block> blocks_;  // by physical tile
};

}  // namespace qel_standin::card
