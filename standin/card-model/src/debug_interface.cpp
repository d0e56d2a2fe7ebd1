// The tile debug register blocks: context states, run-break and resume of the supervisor, and
// the fixed instruction words executed on a per-tile debug register file.
#include "qel_standin/card/debug_interface.hpp"

#include <fmt/format.h>

#include "qel_driver/card_interface.hpp"
#include "qel_support/tile_memory_map.hpp"

namespace qel_standin::card {

namespace ci = qel_driver::card_interface;
namespace td = ci::tile_debug;
namespace tm = qel_support::tile_memory;

namespace {

// One register block per physical tile number; this count sizes both the handled address range and
// `blocks_`.
constexpr std::uint32_t kPhysicalNumbers = 2048;
// The supervisor's bit in the context masks written to the run-break and resume words.
constexpr std::uint32_t kSupervisorBit = td::context_bit(td::kSupervisor).mask();

}  // namespace

DebugInterface::DebugInterface(CardRegisters& registers, HostTrace& trace, Card& tiles)
    : registers_(registers), trace_(trace), tiles_(tiles), blocks_(kPhysicalNumbers) {
  // Every host access in this range comes to `load` or `store` with its absolute offset, which
  // they reduce by `kTileDebugBase` themselves.
  registers_.handle_range(
      ci::kTileDebugBase, ci::kTileDebugBase + kPhysicalNumbers * ci::kTileDebugStride,
      CardRegisters::Handler{
          .load = [this](std::uint32_t offset) { return load(offset); },
          .store = [this](std::uint32_t offset, std::uint32_t value) { store(offset, value); }});
}

// Only the supervisor of an existing tile reports a state, its `run_state` as a number; a physical
// number without a tile reports every context inactive.
std::uint32_t DebugInterface::context_state(std::uint16_t physical, std::uint32_t context) const {
  const TileState* tile = tiles_.tile(physical);
  // Workers stay inactive: kernels run in the supervisor.
  if (tile == nullptr || context != td::kSupervisor) return td::kInactive;
  return static_cast<std::uint32_t>(tile->run_state);
}

// Each context's state goes into its own field of one word.
std::uint32_t DebugInterface::context_states(std::uint16_t physical) {
  // The tiles' current state: whatever the host's last accesses let them do has been done.
  registers_.run_card();
  std::uint32_t states = 0;
  for (std::uint32_t context = 0; context < td::kContexts; ++context) {
    states |= td::context_state(context).put(context_state(physical, context));
  }
  return states;
}

// The offset splits into a tile and a word index: with stride S, offset `kTileDebugBase + 2*S + 8`
// is word 2 of tile 2.
std::uint32_t DebugInterface::load(std::uint32_t offset) {
  const auto physical =
      static_cast<std::uint16_t>((offset - ci::kTileDebugBase) / ci::kTileDebugStride);
  const std::uint32_t index = (offset - ci::kTileDebugBase) % ci::kTileDebugStride / 4;
  Block& block = blocks_[physical];
  switch (index) {
    case td::kContextStates:
      return context_states(physical);
    case td::kStatus:
      // Busy shows once after an executed instruction, then clears, so the next status read gives
      // the bare error code.
      if (block.busy) {
        block.busy = false;
        return block.words[index] | td::kStatusBusy;
      }
      return block.words[index];
    default:
      return block.words[index];
  }
}

void DebugInterface::store(std::uint32_t offset, std::uint32_t value) {
  const auto physical =
      static_cast<std::uint16_t>((offset - ci::kTileDebugBase) / ci::kTileDebugStride);
  const std::uint32_t index = (offset - ci::kTileDebugBase) % ci::kTileDebugStride / 4;
  Block& block = blocks_[physical];
  switch (index) {
    case td::kContextStates:
      trace_.violation(fmt::format("store to the read-only context states of tile {}", physical));
      return;
    case td::kRunBreak:
      // The run-break word is kept so that `resume` can check it later.
      block.words[index] = value;
      run_break(physical, value);
      return;
    case td::kResume:
      resume(physical, value);
      return;
    case td::kCommand:
      block.words[index] = value;
      // Any other command disarms, so an instruction counts only when the last command written was
      // the execute command.
      block.armed = value == td::kExecuteCommand;
      return;
    case td::kInstruction: {
      block.words[index] = value;
      if (!block.armed) {
        trace_.violation(
            fmt::format("TDI instruction 0x{:x} written to tile {} without the execute command",
                        value, physical));
        return;
      }
      // Disarming means each instruction needs a fresh execute command.
      block.armed = false;
      // The status word holds the `Error` code of the execution.
      block.words[td::kStatus] = static_cast<std::uint32_t>(execute(physical, block, value));
      block.busy = true;
      return;
    }
    default:
      block.words[index] = value;
      return;
  }
}

void DebugInterface::run_break(std::uint16_t physical, std::uint32_t mask) {
  TileState* tile = tiles_.tile(physical);
  // Only a running tile stops; a stopped tile, a tile in any other state, or a mask without the
  // supervisor bit changes nothing.
  if (tile != nullptr && (mask & kSupervisorBit) != 0 && tile->run_state == RunState::Running) {
    // A blocked tile keeps its wait and takes it up again when resumed.
    tile->run_state = RunState::Stopped;
  }
}

void DebugInterface::resume(std::uint16_t physical, std::uint32_t mask) {
  TileState* tile = tiles_.tile(physical);
  if (tile == nullptr || (mask & kSupervisorBit) == 0 || tile->run_state != RunState::Stopped) {
    return;
  }
  // The host must clear the supervisor bit in run-break before resuming; otherwise the tile stays
  // stopped and a violation is recorded.
  if ((blocks_[physical].words[td::kRunBreak] & kSupervisorBit) != 0) {
    trace_.violation(fmt::format("tile {} resumed while its run-break bit is set", physical));
    return;
  }
  tile->run_state = RunState::Running;
}

DebugInterface::Error DebugInterface::execute(std::uint16_t physical, Block& block,
                                              std::uint32_t word) {
  // `block.file` is the block's one data register: instructions move values between it and the
  // data word or the tile's status, pc and memory.
  const std::uint32_t context = block.words[td::kContextSelect];
  if (context >= td::kContexts) return Error::InvalidContext;
  if (context_state(physical, context) == td::kRunning) return Error::ContextRunning;
  const TileState* tile = tiles_.tile(physical);
  // Contexts other than the supervisor, and physical numbers without a tile, read zero for status
  // and pc.
  const bool supervisor = tile != nullptr && context == td::kSupervisor;
  switch (word) {
    case td::kGetStatus:
      block.file = supervisor ? tile->status : 0;
      return Error::None;
    case td::kGetProgramCounter:
      block.file = supervisor ? tile->pc : 0;
      return Error::None;
    case td::kGetData:
      block.file = block.words[td::kData];
      return Error::None;
    case td::kPutData:
      block.words[td::kData] = block.file;
      return Error::None;
    case td::kLoadWord: {
      // Every context of a tile sees the same memory; a tile never loaded holds zeros.
      if (tile == nullptr) {
        // The word's address is checked as a tile's memory would check it, without taking
        // address space for one.
        const std::uint32_t address = block.file;
        // The `< kBase` test comes first, so the subtraction cannot wrap: `kBase + kSize - 4`
        // passes, while `kBase + kSize` and any unaligned address fail.
        if (address % 4 != 0 || address < tm::kBase || address - tm::kBase > tm::kSize - 4) {
          return Error::InvalidAddress;
        }
        block.file = 0;
        return Error::None;
      }
      const auto value = tile->memory.read32(block.file);
      // On a failed read `block.file` keeps its previous value.
      if (!value) return Error::InvalidAddress;
      block.file = *value;
      return Error::None;
    }
    default:
      return Error::UnknownInstruction;
  }
}

}  // namespace qel_standin::card
