// Loading, start-up and the reactive run loop of the card model.
#include "qel_standin/card/card.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "barriers.hpp"
#include "core.hpp"
#include "host_releases.hpp"
#include "idle_repeats.hpp"
#include "qel_support/tile_memory_map.hpp"

namespace qel_standin::card {
namespace {

// Physical numbers use eleven bits (row, block, lane); the K730 uses part of that range.
constexpr std::size_t kPhysicalNumbers = std::size_t{1} << 11;

// Fewer runnable tiles than this run on the calling thread. While host phases stream, a round
// holds one or two tiles that execute a few words; waking the pool for them costs far more
// than the words, and on a loaded machine a descheduled worker stalls every such round.
// Compute rounds hold most of the card and gain from the pool.
constexpr long long kPoolTiles = 32;

bool in_idle_repeat(const TileState* tile) {
  if (tile->frames.empty()) return false;
  const auto* frame = std::get_if<HostRunFrame>(&tile->frames.back());
  return frame != nullptr && frame->repeat;
}

}  // namespace

Card::Card(qel_exchange::Topology topology)
    : topology_(std::move(topology)),
      by_physical_(kPhysicalNumbers),
      on_card_(kPhysicalNumbers),
      idle_(std::make_unique<IdleRepeats>()) {
  logical_of_.resize(kPhysicalNumbers);
  for (std::size_t logical = 0; logical < topology_.logical_to_physical.size(); ++logical) {
    const std::uint16_t physical = topology_.logical_to_physical[logical];
    if (physical >= on_card_.size()) continue;
    on_card_[physical] = true;
    logical_of_[physical] = static_cast<std::uint16_t>(logical);
  }
}

Card::~Card() = default;
Card::Card(Card&&) noexcept = default;
Card& Card::operator=(Card&&) noexcept = default;

bool Card::load(std::uint16_t physical_tile, std::uint32_t address,
                std::span<const std::uint8_t> bytes) {
  TileMemory* memory = memory_to_load(physical_tile);
  return memory != nullptr && memory->write(address, bytes);
}

TileMemory* Card::memory_to_load(std::uint16_t physical_tile) {
  if (physical_tile >= on_card_.size() || !on_card_[physical_tile]) return nullptr;
  auto& slot = by_physical_[physical_tile];
  if (!slot) {
    // A card's memory is there; the model's is address space that the host may refuse.
    auto memory = TileMemory::reserve(qel_support::tile_memory::kBase,
                                      qel_support::tile_memory::kEnd, kUnwrittenMemoryWord);
    if (!memory) {
      if (!memory_refusal_) {
        memory_refusal_ = fmt::format(
            "the system refused the {} bytes of address space asked for the memory of tile {}: "
            "{}",
            memory.error().bytes, physical_tile, memory.error().error.message());
      }
      return nullptr;
    }
    slot =
        std::make_unique<TileState>(physical_tile, logical_of_[physical_tile], std::move(*memory));
    const auto at = std::ranges::upper_bound(order_, physical_tile, {}, &TileState::physical);
    order_.insert(at, slot.get());
    running_stale_ = true;
  }
  // An endless loop was endless only for the memory it read; the core watches afresh.
  slot->loop = LoopWatch{};
  return &slot->memory;
}

void Card::start() {
  acknowledgement_pending_ = false;
  latest_cycles_ = 0;
  host_stage_ = HostStage::StartingUp;
  // The tiles start afresh: nothing held is worth bringing up to date.
  idle_ = std::make_unique<IdleRepeats>();
  running_stale_ = true;
  for (TileState* tile : order_) {
    // Everything but the memory starts afresh, also when the card ran before.
    *tile = TileState(tile->physical, tile->logical, std::move(tile->memory));
    tile->pc = qel_support::tile_memory::kEntryCode;
    tile->run_state = RunState::Running;
  }
}

TileState* Card::tile(std::uint16_t physical_tile) {
  if (physical_tile >= by_physical_.size()) return nullptr;
  TileState* found = by_physical_[physical_tile].get();
  if (found != nullptr && idle_->holds(physical_tile)) {
    idle_->let_go(*found);
    running_stale_ = true;
  }
  return found;
}

std::span<TileState* const> Card::tiles() {
  idle_->let_go_all();
  running_stale_ = true;
  return order_;
}

void Card::refresh_running() {
  if (!running_stale_) return;
  running_.clear();
  for (TileState* tile : order_) {
    if (!idle_->holds(tile->physical)) running_.push_back(tile);
  }
  running_stale_ = false;
}

RunReport Card::run(std::uint64_t word_budget, std::uint64_t cycle_slice) {
  RunReport report;
  const std::uint64_t cycles_before = latest_cycles_;
  const std::uint64_t cycle_limit =
      cycle_slice > UINT64_MAX - latest_cycles_ ? UINT64_MAX : latest_cycles_ + cycle_slice;
  std::vector<TileState*> runnable;
  std::vector<std::uint64_t> used;
  const auto tile_at = [this](std::uint32_t physical) {
    return physical < by_physical_.size() ? tile(static_cast<std::uint16_t>(physical)) : nullptr;
  };
  while (true) {
    refresh_running();
    runnable.clear();
    for (TileState* tile : running_) {
      if (tile->runnable()) runnable.push_back(tile);
    }
    if (!runnable.empty()) {
      const std::uint64_t remaining = word_budget - report.words;
      if (remaining == 0) break;
      if (remaining < runnable.size()) runnable.resize(remaining);
      // Between releases tiles share nothing, so they may run on the worker pool. Each gets an
      // equal share of the budget fixed before the round: the outcome does not depend on the
      // number of threads.
      const std::uint64_t share = std::max<std::uint64_t>(1, remaining / runnable.size());
      used.assign(runnable.size(), 0);
      // A tile in an idle repeat executes a few words per host phase: the pool would cost more
      // than the words, so those tiles run here, in one pass, and only the others go to it.
      const auto idle_end = std::stable_partition(runnable.begin(), runnable.end(), in_idle_repeat);
      const auto idle = static_cast<std::size_t>(idle_end - runnable.begin());
      for (std::size_t i = 0; i < idle; ++i) used[i] = run_tile(*runnable[i], share, cycle_limit);
      const auto first = static_cast<long long>(idle);
      const auto count = static_cast<long long>(runnable.size());
#pragma omp parallel for schedule(dynamic, 1) if (count - first >= kPoolTiles)
      for (long long i = first; i < count; ++i) {
        const auto index = static_cast<std::size_t>(i);
        used[index] = run_tile(*runnable[index], share, cycle_limit);
      }
      for (const std::uint64_t words : used) report.words += words;
      bool still_running = false;  // at the slice's end, or in an endless loop
      bool endless_only = true;    // every tile that still runs loops endlessly
      bool unfinished = false;     // a tile stopped short of the slice's end and goes on
      for (TileState* tile : runnable) {
        latest_cycles_ = std::max(latest_cycles_, tile->cycles);
        if (tile->runnable()) {
          // An endless loop falls short of the slice's end only when the slice has none: no
          // number of iterations reaches it.
          const bool endless = tile->in_endless_loop();
          endless_only = endless_only && endless;
          if (tile->cycles >= cycle_limit || endless) {
            still_running = true;
          } else {
            unfinished = true;
          }
        }
        if (hold_idle_repeats_ && idle_->hold(*tile)) running_stale_ = true;
      }
      // A tile still runs at the end of the slice, or loops for ever: no release can come before
      // it stops, so the host moves next, and the card goes on at its next access.
      if (still_running && !unfinished) {
        report.endless = endless_only;
        break;
      }
      continue;
    }
    // Held tiles wait for the host, so no exchange step is released while there are any.
    if (idle_->empty() && release_exchange_sync(running_, topology_) == Release::Released) {
      ++report.releases;
      continue;
    }
    if (release_host_phase(running_, *idle_, host_buffers(), tile_at, reading_host_memory_) ==
        Release::Released) {
      ++report.releases;
      continue;
    }
    if (acknowledgement_pending_ && take_acknowledgement()) {
      ++report.releases;
      continue;
    }
    if (!idle_->empty()) {
      if (host_turn(running_, *idle_)) break;  // the host moves next
      // Stuck with tiles held: the deadlock rule looks at every tile as it stands.
      idle_->let_go_all();
      running_stale_ = true;
      refresh_running();
    }
    report.deadlock = fault_deadlocked_tiles(running_);
    break;
  }
  // Tiles held in idle repeats carry the counter of the last host release.
  if (!idle_->empty()) latest_cycles_ = std::max(latest_cycles_, idle_->latest_counter());
  report.cycles = latest_cycles_ - cycles_before;
  return report;
}

std::vector<std::span<std::uint8_t>> Card::host_buffers() const {
  return host_.buffers ? host_.buffers() : std::vector<std::span<std::uint8_t>>{};
}

void Card::acknowledge() {
  acknowledgement_pending_ = true;
  // No tile runs yet: nothing waits for the host.
  if (host_stage_ == HostStage::NotStarted) (void)take_acknowledgement();
}

bool Card::take_acknowledgement() {
  switch (host_stage_) {
    case HostStage::NotStarted:
      break;
    case HostStage::StartingUp:
      if (std::ranges::any_of(order_, [](const TileState* t) { return t->fault.has_value(); })) {
        return false;
      }
      host_stage_ = HostStage::Running;
      break;
    case HostStage::Running:
      refresh_running();
      if (!host_turn(running_, *idle_)) return false;
      // Tiles whose repeat ends with this acknowledgement go on by themselves after it.
      if (idle_->let_go_ending()) {
        running_stale_ = true;
        refresh_running();
      }
      release_host_acknowledgement(running_, *idle_);
      break;
  }
  acknowledgement_pending_ = false;
  if (host_.take_acknowledgement) host_.take_acknowledgement();
  return true;
}

}  // namespace qel_standin::card
