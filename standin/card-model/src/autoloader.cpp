// The autoloader's registers: data words in, two checked start commands, the install into the
// tiles and the busy bit.
#include "qel_standin/card/autoloader.hpp"

#include <fmt/format.h>

#include <utility>

#include "qel_driver/card_interface.hpp"
#include "qel_support/bytes.hpp"
#include "qel_support/tile_memory_map.hpp"

namespace qel_standin::card {

namespace ci = qel_driver::card_interface;

namespace {

// Sizes the per-tile install flags so that every physical number below 2048 has an entry, the same
// eleven-bit range the card indexes its tiles by.
constexpr std::uint32_t kPhysicalNumbers = 2048;

}  // namespace

Autoloader::Autoloader(CardRegisters& registers, HostTrace& trace, Card& tiles,
                       qel_exchange::Topology topology)
    : trace_(trace),
      tiles_(tiles),
      topology_(std::move(topology)),
      installed_on_(kPhysicalNumbers) {
  // The range runs from the control word through the four bytes of the data word. Loads of control
  // report busy, the descriptor reads back what was last written, and every other offset, the data
  // word included, reads 0.
  registers.handle_range(
      ci::kAutoloaderControl, ci::kAutoloaderData + 4,
      CardRegisters::Handler{
          .load =
              [this](std::uint32_t offset) {
                if (offset == ci::kAutoloaderControl) return load_control();
                return offset == ci::kAutoloaderDescriptor ? descriptor_ : 0u;
              },
          .store = [this](std::uint32_t offset, std::uint32_t value) { store(offset, value); }});
}

// Numbers beyond the flag table read as not installed instead of indexing past it.
bool Autoloader::installed_on(std::uint16_t physical_tile) const {
  return physical_tile < installed_on_.size() && installed_on_[physical_tile];
}

// The first read after a command returns kAutoloaderBusy and clears it, so the second read returns
// 0.
std::uint32_t Autoloader::load_control() {
  // The command finishes once the host has seen it busy.
  const bool busy = std::exchange(busy_, false);
  return busy ? ci::kAutoloaderBusy : 0;
}

void Autoloader::store(std::uint32_t offset, std::uint32_t value) {
  if (offset == ci::kAutoloaderData) {
    // The word is still appended, so the staged image no longer matches the checked command.
    if (staged_) trace_.violation("autoloader data written after the words were staged");
    words_.push_back(value);
  } else if (offset == ci::kAutoloaderDescriptor) {
    descriptor_ = value;
  } else if (value == 0) {
    words_.clear();
    staged_ = false;
  } else {
    command(value);
  }
}

void Autoloader::command(std::uint32_t value) {
  // The new command still runs, and busy is set again after any command, valid or not, so the
  // host's next poll sees busy once.
  if (busy_) {
    trace_.violation(fmt::format("autoloader command 0x{:x} while the last one is busy", value));
  }
  // Stage is tested first: a value carrying every stage bit is a stage command even if it also has
  // the busy bit.
  if ((value & ci::kAutoloaderStage) == ci::kAutoloaderStage) {
    stage(value);
  } else if ((value & ci::kAutoloaderBusy) != 0) {
    install(value);
  } else {
    trace_.violation(fmt::format("unknown autoloader command 0x{:x}", value));
  }
  busy_ = true;
}

std::uint32_t Autoloader::expected_load_pointer() const {
  // Callers reach this only with at least one word staged. For 1 KiB (256 words) the field holds
  // 255.
  return ci::kAutoloaderLoadPointer.put(static_cast<std::uint32_t>(words_.size() - 1));
}

void Autoloader::stage(std::uint32_t value) {
  const std::size_t bytes = 4 * words_.size();
  if (bytes == 0 || bytes % ci::kBootloaderAlignment != 0 || bytes > ci::kBootloaderMaxBytes) {
    trace_.violation(fmt::format("autoloader staged {} bytes, not 1 to 4 whole KiB", bytes));
    return;
  }
  // For example, 2048 bytes gives 2, which the descriptor's KiB field must carry together with the
  // zone bit.
  const auto kib = static_cast<std::uint32_t>(bytes >> 10);
  if (descriptor_ != (ci::kAutoloaderStageKib.put(kib) | ci::kAutoloaderZone) ||
      value != (expected_load_pointer() | ci::kAutoloaderStage)) {
    trace_.violation(
        fmt::format("autoloader stage command 0x{:x} with descriptor 0x{:x} does not "
                    "describe {} staged bytes",
                    value, descriptor_, bytes));
    return;
  }
  // Every failed check returns before this line, so only a command that matches the staged words
  // arms install.
  staged_ = true;
}

void Autoloader::install(std::uint32_t value) {
  if (!staged_) {
    trace_.violation("autoloader install command before the words were staged");
    return;
  }
  const auto kib = static_cast<std::uint32_t>(words_.size() * 4 >> 10);
  // Everything from the tile count field up counts as the count: bits above it make a count that
  // no card has, instead of being dropped.
  constexpr std::uint32_t kBelowTileCount =
      (std::uint32_t{1} << ci::kAutoloaderTileCount.shift) - 1;
  const std::uint32_t low = value & kBelowTileCount;
  // The field holds the count minus one, so a field of 3 installs on 4 tiles.
  const std::uint32_t tiles = (value >> ci::kAutoloaderTileCount.shift) + 1;
  if (tiles > topology_.tile_count()) {
    trace_.violation(fmt::format("autoloader install for {} tiles on a card of {}", tiles,
                                 topology_.tile_count()));
    return;
  }
  // Here the descriptor carries the KiB count unshifted beside the install bit, unlike the stage
  // check.
  if (descriptor_ != (kib | ci::kAutoloaderInstall) ||
      low != (expected_load_pointer() | ci::kAutoloaderBusy)) {
    trace_.violation(fmt::format(
        "autoloader install command 0x{:x} with descriptor 0x{:x} does not fit {} staged bytes",
        value, descriptor_, 4 * words_.size()));
    return;
  }
  installed_ = qel_support::le_bytes_of_words(words_);
  // The same image goes to the bootloader base of logical tiles 0 to tiles-1, each mapped to its
  // physical tile.
  for (std::uint32_t logical = 0; logical < tiles; ++logical) {
    const std::uint16_t physical = topology_.logical_to_physical[logical];
    if (!tiles_.load(physical, qel_support::tile_memory::kBootloaderBase, installed_)) {
      // The model's own shortfall, not the host's: the card's verdict names it, and the load
      // that follows cannot succeed.
      if (tiles_.memory_refusal()) break;
      trace_.violation(fmt::format("autoloader cannot install on tile {}", physical));
      continue;
    }
    // Only successful loads set a flag. Flags from earlier installs are never cleared.
    installed_on_[physical] = true;
  }
}

}  // namespace qel_standin::card
