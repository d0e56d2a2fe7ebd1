// The tile debug interface: a tile's debug register block, single instructions executed in a
// stopped context, and the status, program counter and memory reads built from them.
#include "qel_driver/tile_debug.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "qel_driver/card_interface.hpp"
#include "qel_driver/tile_exception.hpp"
#include "qel_driver/wait.hpp"
#include "qel_support/tile_memory_map.hpp"

namespace qel_driver {

namespace ci = card_interface;
namespace td = card_interface::tile_debug;

namespace {

// The interface's waits spin on one register without sleeping.
constexpr auto kSpinTimeout = std::chrono::milliseconds(100);
// The state register holds 2 bits for each of 16 contexts (the run-break and resume masks one
// bit for each of 32); a context number past it would shift out of the register.
constexpr std::uint32_t kStateFieldContexts = 16;
// The start of the last whole word, so the range check rejects any address whose four bytes would
// reach kEnd or beyond.
constexpr std::uint32_t kLastTileWord = qel_support::tile_memory::kEnd - 4;

// Returned as std::unexpected, so a function with any DriverResult<T> can return it as it is.
std::unexpected<DriverError> context_out_of_range() {
  return std::unexpected(DriverError::invalid("tile context out of range"));
}

// A trapped context counts as stopped as well; this serves both as the first check in
// with_tile_context and as the test its polling loop waits on.
bool stopped(std::uint32_t state) { return state == td::kStopped || state == td::kTrapped; }

}  // namespace

// The code is masked to its low four bits before indexing, so no value can read past the 16 names:
// 0x11, for example, gives "TEXCPT_RBRK".
std::string_view TileException::architecture_name() const {
  static constexpr std::array<std::string_view, 16> kNames = {
      "TEXCPT_NONE",          "TEXCPT_RBRK",       "TEXCPT_PBRK0",      "TEXCPT_PBRK1",
      "TEXCPT_BOS",           "TEXCPT_FP",         "TEXCPT_CONFLICT",   "TEXCPT_EXCONF",
      "TEXCPT_INVALID_ADDR",  "TEXCPT_INVALID_OP", "TEXCPT_INVALID_PC", "TEXCPT_DBRK",
      "TEXCPT_INVALID_INSTR", "TEXCPT_EXERR",      "TEXCPT_MEMERR",     "TEXCPT_IBRK"};
  return kNames[static_cast<std::size_t>(code_) & 0xf];
}

// Runs the words one at a time in `context` and stops at the first failure; only after all succeed
// does it read the data register. Each caller's sequence ends in td::kPutData.
DriverResult<std::uint32_t> TileDebug::read_through_data(
    std::uint16_t physical_tile, std::uint32_t context,
    std::initializer_list<std::uint32_t> words) {
  for (const std::uint32_t word : words) {
    if (auto r = execute_tile_instruction(physical_tile, context, word); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  return read_tile_debug(physical_tile, td::kData);
}

DriverResult<std::uint32_t> TileDebug::read_tile_debug(std::uint16_t physical_tile,
                                                       std::uint32_t debug_register) {
  // The tile and register become one configuration offset; read_config's errors pass through as
  // they are.
  return device_->read_config(ci::tile_debug_offset(physical_tile, debug_register));
}

DriverResult<void> TileDebug::write_tile_debug(std::uint16_t physical_tile,
                                               std::uint32_t debug_register, std::uint32_t value) {
  return device_->write_config(ci::tile_debug_offset(physical_tile, debug_register), value);
}

DriverResult<std::uint32_t> TileDebug::tile_context_state(std::uint16_t physical_tile,
                                                          std::uint32_t context) {
  // The check against the state register's 16 fields comes before the read, so an out-of-range
  // context reaches no register.
  if (context >= kStateFieldContexts) return context_out_of_range();
  auto states = read_tile_debug(physical_tile, td::kContextStates);
  // The error already has the result type, so it is returned unchanged.
  if (!states) return states;
  return td::context_state(context).get(*states);
}

// Writes the command, context select and instruction registers in that order, then spins until the
// status busy bit clears.
DriverResult<void> TileDebug::execute_tile_instruction(std::uint16_t physical_tile,
                                                       std::uint32_t context,
                                                       std::uint32_t instruction) {
  if (auto r = write_tile_debug(physical_tile, td::kCommand, td::kExecuteCommand); !r) return r;
  if (auto r = write_tile_debug(physical_tile, td::kContextSelect, context); !r) return r;
  if (auto r = write_tile_debug(physical_tile, td::kInstruction, instruction); !r) return r;
  // Every poll is a fresh status read, and polling ends once the busy bit is clear or 100 ms have
  // passed.
  const auto status = poll_until(
      *device_, kSpinTimeout, kSpin, [&] { return read_tile_debug(physical_tile, td::kStatus); },
      [](std::uint32_t value) { return td::kStatusBusyBit.clear_in(value); });
  if (!status) return std::unexpected(status.error());
  // A failed read and a timeout are told apart: the first passes on the read's own error, the
  // second becomes a timeout.
  if (!status->satisfied) return std::unexpected(DriverError::timeout("TDI instruction"));
  // Even with busy clear, a nonzero error field fails the instruction; the message shows the whole
  // status word in hex.
  if (td::kStatusError.get(status->value) != 0) {
    return std::unexpected(DriverError::invalid(
        fmt::format("TDI instruction failed with status 0x{:x}", status->value)));
  }
  return {};
}

// Reads the run-break mask and the context state. Unless the context counts as stopped already, it
// sets the context's run-break bit and polls until the context stops. It then runs the operation,
// restores the old mask and resumes the context if its bit was clear. A context that was stopped
// already is never touched, so it stays stopped.
DriverResult<std::uint32_t> TileDebug::with_tile_context(std::uint16_t physical_tile,
                                                         std::uint32_t context,
                                                         bool inactive_is_quiescent,
                                                         const Operation& operation) {
  // The narrower of the two registers the context indexes decides.
  if (context >= kStateFieldContexts) return context_out_of_range();
  const std::uint32_t context_bit = td::context_bit(context).mask();
  auto old_run_break = read_tile_debug(physical_tile, td::kRunBreak);
  if (!old_run_break) return old_run_break;
  auto initial_state = tile_context_state(physical_tile, context);
  if (!initial_state) return initial_state;
  // With inactive_is_quiescent, an inactive context is treated as stopped and left untouched, so
  // it is neither stopped nor resumed.
  const bool already_stopped =
      stopped(*initial_state) || (inactive_is_quiescent && *initial_state == td::kInactive);

  if (!already_stopped) {
    if (auto r = write_tile_debug(physical_tile, td::kRunBreak, *old_run_break | context_bit); !r) {
      return std::unexpected(std::move(r.error()));
    }
    // A stop that does not complete keeps its run-break bit and nothing is resumed: the context
    // stops when it can and stays stopped for whoever looks at the failure, instead of being
    // let run on past the point where it would not stop.
    const auto state = poll_until(
        *device_, kSpinTimeout, kSpin, [&] { return tile_context_state(physical_tile, context); },
        stopped);
    if (!state) return std::unexpected(state.error());
    if (!state->satisfied) return std::unexpected(DriverError::timeout("stopping tile context"));
  }

  // Its error is held, not returned, so the context is restored even when the operation fails.
  auto result = operation();

  // From here on the context is let run again whatever the operation's outcome.
  if (!already_stopped) {
    // The whole mask read before is written back, which clears only the bit this call added.
    if (auto r = write_tile_debug(physical_tile, td::kRunBreak, *old_run_break); !r) {
      return std::unexpected(std::move(r.error()));
    }
    // Resume only when the bit was clear before this call; a context under an earlier run-break
    // stays under it.
    if ((*old_run_break & context_bit) == 0) {
      if (auto r = write_tile_debug(physical_tile, td::kResume, context_bit); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
  }
  // A failure while restoring wins over the operation's result; otherwise the operation's value or
  // error is returned.
  return result;
}

DriverResult<std::uint32_t> TileDebug::with_stopped_tile_context(std::uint16_t physical_tile,
                                                                 std::uint32_t context,
                                                                 const Operation& operation) {
  return with_tile_context(physical_tile, context, false, operation);
}

DriverResult<std::uint32_t> TileDebug::read_tile_context_status(std::uint16_t physical_tile,
                                                                std::uint32_t context) {
  // Checked against td::kContexts here; with_tile_context checks again against the 16 state
  // fields.
  if (context >= td::kContexts) return context_out_of_range();
  return with_stopped_tile_context(physical_tile, context, [&] {
    // Gets the status, then moves it to the data register, where read_through_data reads it.
    return read_through_data(physical_tile, context, {td::kGetStatus, td::kPutData});
  });
}

DriverResult<std::uint32_t> TileDebug::read_tile_worker_status(std::uint16_t physical_tile,
                                                               std::uint32_t context) {
  // The supervisor context is refused; any other context goes on to the general status read and
  // its range checks.
  if (context == td::kSupervisor) {
    return std::unexpected(DriverError::invalid("worker status requires a worker context"));
  }
  return read_tile_context_status(physical_tile, context);
}

DriverResult<std::uint32_t> TileDebug::read_tile_program_counter(std::uint16_t physical_tile,
                                                                 std::uint32_t context) {
  // There is no range check here: with_tile_context refuses any context of 16 or more.
  return with_stopped_tile_context(physical_tile, context, [&] {
    return read_through_data(physical_tile, context, {td::kGetProgramCounter, td::kPutData});
  });
}

// Works only inside a stopped context. The address goes into the data register first, so get-data
// can take it before the load-word and put-data words.
DriverResult<std::uint32_t> TileDebug::read_tile_word_in_context(std::uint16_t physical_tile,
                                                                 std::uint32_t context,
                                                                 std::uint32_t address) {
  if (auto r = write_tile_debug(physical_tile, td::kData, address); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return read_through_data(physical_tile, context, {td::kGetData, td::kLoadWord, td::kPutData});
}

DriverResult<std::uint32_t> TileDebug::read_tile_word_from_context(std::uint16_t physical_tile,
                                                                   std::uint32_t context,
                                                                   std::uint32_t address,
                                                                   bool inactive_is_quiescent) {
  // The address must be word-aligned and between kBase and kLastTileWord: kEnd - 2 fails the
  // alignment test, and kEnd fails the upper bound.
  if (address % 4 != 0 || address < qel_support::tile_memory::kBase || address > kLastTileWord) {
    return std::unexpected(
        DriverError::invalid(fmt::format("invalid tile memory address 0x{:x}", address)));
  }
  return with_tile_context(physical_tile, context, inactive_is_quiescent, [&] {
    return read_tile_word_in_context(physical_tile, context, address);
  });
}

DriverResult<std::uint32_t> TileDebug::read_tile_word(std::uint16_t physical_tile,
                                                      std::uint32_t address) {
  // The supervisor context, with an inactive state not counted as stopped, so the context is
  // halted for the read and resumed afterwards.
  return read_tile_word_from_context(physical_tile, td::kSupervisor, address, false);
}

DriverResult<std::uint32_t> TileDebug::read_tile_word_from_inactive_context(
    std::uint16_t physical_tile, std::uint32_t context, std::uint32_t address) {
  // Only worker contexts; an inactive one counts as quiescent, so it is read in place without a
  // stop or resume.
  if (context == td::kSupervisor) {
    return std::unexpected(
        DriverError::invalid("inactive SRAM diagnostic requires a worker context"));
  }
  return read_tile_word_from_context(physical_tile, context, address, true);
}

}  // namespace qel_driver
