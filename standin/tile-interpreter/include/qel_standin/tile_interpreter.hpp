// A stand-in tile processor for control programs: it executes the words that the generator
// writes (setzi, call, brz, br, put, ld32, st32, add immediate, the synchronisation word) on
// a tile memory from an entry address. Where execution reaches an address of its routine
// table (runtime routines, kernels, plans) it hands control to a callback, which models that
// code natively, and continues at the routine's link register. Any other word is a fault.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>

#include "qel_standin/tile_memory.hpp"

namespace qel_standin {

struct TileRegisters {
  std::array<std::uint32_t, 16> m{};         // $m0 .. $m15
  std::array<std::uint32_t, 256> control{};  // special registers written by put
};

// Code that the interpreter does not execute but hands to the routine callback.
struct Routine {
  std::string name;
  std::uint8_t link_register = 10;  // where execution continues when the callback returns
};

using RoutineTable = std::map<std::uint32_t, Routine>;

enum class RoutineAction : std::uint8_t {
  Return,  // continue at the routine's link register
  Stop,    // the program is done (the completion routine)
};

struct TileHooks {
  // An error text becomes a Routine fault at the routine's address.
  std::function<std::expected<RoutineAction, std::string>(
      std::uint32_t address, const Routine& routine, TileRegisters& registers, TileMemory& memory)>
      routine;
  // Called for every synchronisation word executed; may be empty.
  std::function<void(std::uint32_t address, std::uint8_t selector, const TileRegisters& registers)>
      sync;
};

struct TileFault {
  enum class Kind : std::uint8_t {
    UnknownWord,      // `word` at `address` is not a control program instruction
    FetchOutOfRange,  // `address` is outside tile memory or not word aligned
    MemoryAccess,     // `word` at `address` accesses `data_address` outside memory or unaligned
    Routine,          // the routine callback refused; `detail` says why
    WordLimit,        // no stop within the word limit
  };

  Kind kind = Kind::UnknownWord;
  std::uint32_t address = 0;
  std::uint32_t word = 0;
  std::uint32_t data_address = 0;
  std::string detail = {};

  // "tile fault at 0x4d004: unknown word 0x12345678", ...
  [[nodiscard]] std::string message() const;
};

struct TileRunSummary {
  std::uint64_t words = 0;          // instruction words executed
  std::uint64_t routine_calls = 0;  // hand-offs to the routine callback
  std::uint32_t stop_address = 0;   // the routine that stopped the program
};

inline constexpr std::uint64_t kDefaultWordLimit = 100'000'000;

class TileInterpreter {
 public:
  // The memory must outlive the interpreter.
  TileInterpreter(TileMemory& memory, RoutineTable routines, TileHooks hooks);

  [[nodiscard]] TileRegisters& registers() { return registers_; }
  [[nodiscard]] const TileRegisters& registers() const { return registers_; }

  // Runs from `entry` until a routine callback stops the program.
  [[nodiscard]] std::expected<TileRunSummary, TileFault> run(
      std::uint32_t entry, std::uint64_t word_limit = kDefaultWordLimit);

 private:
  TileMemory& memory_;
  RoutineTable routines_;
  TileHooks hooks_;
  TileRegisters registers_;
};

}  // namespace qel_standin
