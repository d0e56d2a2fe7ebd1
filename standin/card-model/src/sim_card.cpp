// The in-process card as the driver sees it, and the registry of named cards.
#include "qel_standin/card/sim_card.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "qel_driver/card_interface.hpp"

namespace qel_standin::card {

namespace {

namespace ci = qel_driver::card_interface;

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<SimCard>, std::less<>> cards;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

// What an unfinished tile does as the host lets go of the card.
std::string_view what_it_does(const TileState& tile) {
  if (tile.run_state == RunState::Stopped) return "stopped by a run-break";
  switch (tile.wait) {
    case Wait::None:
      return tile.in_endless_loop() ? "in an endless loop" : "running";
    case Wait::ExchangeSync:
      return "waiting at an exchange sync";
    case Wait::HostAck:
      return "waiting for a host acknowledgement";
    case Wait::HostPhase:
      return "waiting for a host phase";
  }
  return "running";
}

}  // namespace

SimCard::SimCard()
    : registers_(trace_, faults_),
      requests_(trace_, faults_, registers_),
      autoloader_(registers_, trace_, tiles_),
      loader_(registers_, requests_, trace_, tiles_, autoloader_),
      debug_(registers_, trace_, tiles_) {
  registers_.set_execution_hook([this] { (void)run_tiles(); });
  // The host's acknowledgements in GS2 wait until the tiles take them.
  registers_.set_mark_handler(ci::kGs2, [this](std::uint32_t) { tiles_.acknowledge(); });
  tiles_.connect_host({.buffers = [this] { return requests_.attached_buffers(); },
                       .take_acknowledgement = [this] { registers_.take_mark(ci::kGs2); }});
  // What a host phase reads of host memory, the host's last acknowledgement handed over.
  tiles_.on_reading_host_memory([this] { registers_.check_hand_over_fenced(ci::kGs2); });
}

RunReport SimCard::run_tiles() {
  const RunReport report = tiles_.run();
  clock_.pass_tile_cycles(report.cycles);
  return report;
}

std::string SimCard::refusal() {
  // The card could not even hold what the host loaded.
  if (const auto& refused = tiles_.memory_refusal()) return *refused;
  (void)run_tiles();
  const TileState* first = nullptr;
  std::size_t faulted = 0;
  for (const TileState* tile : tiles_.tiles()) {
    if (!tile->fault) continue;
    ++faulted;
    if (first == nullptr || tile->cycles < first->cycles) first = tile;
  }
  if (first != nullptr) {
    const auto word = first->memory.read32(first->fault->pc);
    return fmt::format("tile {} faulted with {} at {:#x}, word {} ({} of {} tiles faulted)",
                       first->physical, fault_code_name(first->fault->code), first->fault->pc,
                       word ? fmt::format("{:#010x}", *word) : std::string("outside tile memory"),
                       faulted, tiles_.tiles().size());
  }
  if (!trace_.violations().empty()) {
    return fmt::format("host protocol violation: {} ({} in all)", trace_.violations().front(),
                       trace_.violations().size());
  }
  if (auto unfinished = unfinished_tiles(); !unfinished.empty()) return unfinished;
  return early_completions();
}

std::string SimCard::unfinished_tiles() {
  // A tile that never waits again holds up every tile that waits for it: it is named first.
  const auto holds_up = [](const TileState* tile) {
    return tile->run_state == RunState::Stopped || tile->runnable();
  };
  const TileState* first = nullptr;
  std::size_t unfinished = 0;
  for (const TileState* tile : tiles_.tiles()) {
    // A tile the card never started ran nothing to finish.
    if (tile->completed || tile->run_state == RunState::Inactive) continue;
    ++unfinished;
    if (first == nullptr || (holds_up(tile) && !holds_up(first))) first = tile;
  }
  if (first == nullptr) return {};
  return fmt::format("tile {} did not complete: {} at {:#x} ({} of {} tiles unfinished)",
                     first->physical, what_it_does(*first), first->pc, unfinished,
                     tiles_.tiles().size());
}

// Every tile takes part in every host phase and every exchange sync of its program: the card
// releases each only when all tiles that have not completed reach it. A completed tile takes no
// part any more, so one that jumped to its trap while the others still had phases or steps to go
// lets them go on without it; what it leaves behind is its counts, short of the others'.
std::string SimCard::early_completions() {
  const auto counts = [](const TileState* tile) {
    return std::pair{tile->host_phases, tile->exchange_syncs};
  };
  std::uint32_t phases = 0;
  std::uint32_t syncs = 0;
  for (const TileState* tile : tiles_.tiles()) {
    if (!tile->completed) continue;
    phases = std::max(phases, tile->host_phases);
    syncs = std::max(syncs, tile->exchange_syncs);
  }
  const TileState* first = nullptr;
  std::size_t early = 0;
  for (const TileState* tile : tiles_.tiles()) {
    if (!tile->completed || (tile->host_phases == phases && tile->exchange_syncs == syncs)) {
      continue;
    }
    ++early;
    if (first == nullptr || counts(tile) < counts(first)) first = tile;
  }
  if (first == nullptr) return {};
  const bool phase_short = first->host_phases < phases;
  return fmt::format("tile {} completed after {} of {} {} ({} of {} tiles completed early)",
                     first->physical, phase_short ? first->host_phases : first->exchange_syncs,
                     phase_short ? phases : syncs, phase_short ? "host phases" : "exchange syncs",
                     early, tiles_.tiles().size());
}

SimCardRegistration::SimCardRegistration(std::string name, std::shared_ptr<SimCard> card)
    : name_(std::move(name)) {
  std::scoped_lock lock(registry().mutex);
  registry().cards.insert_or_assign(name_, std::move(card));
}

SimCardRegistration::~SimCardRegistration() {
  std::scoped_lock lock(registry().mutex);
  registry().cards.erase(name_);
}

std::shared_ptr<SimCard> find_sim_card(std::string_view name) {
  if (name.empty()) return std::make_shared<SimCard>();
  std::scoped_lock lock(registry().mutex);
  const auto found = registry().cards.find(name);
  return found == registry().cards.end() ? nullptr : found->second;
}

}  // namespace qel_standin::card
