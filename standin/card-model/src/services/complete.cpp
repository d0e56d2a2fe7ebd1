// svc 2: completion. Stores 1 in the completion word and the milestone (the host
// acknowledgements taken, bit 31 marking completion) in the word after it, then stops the
// supervisor with the completion trap: run state 3, status 0. It never returns.
#include "../cycle_costs.hpp"
#include "../services.hpp"

namespace qel_standin::card {

ServiceResult service_complete(TileState& tile) {
  const std::uint32_t completion = tile.control[control::kCompletionAddress];
  if (auto stored = store_word(tile, completion, 1); !stored)
    return std::unexpected(stored.error());
  if (auto stored = store_word(tile, completion + 4, 0x80000000u | tile.host_acks); !stored) {
    return std::unexpected(stored.error());
  }
  tile.cycles += cycles::kSimpleService;
  tile.run_state = RunState::Trapped;
  tile.status = 0;
  tile.completed = true;
  return ServiceFlow::Moved;
}

}  // namespace qel_standin::card
