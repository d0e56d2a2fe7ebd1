// svc 1: the worker barrier. Kernels run synchronously in the supervisor, so there is never a
// worker to wait for; the call costs its cycles and reads what a card's barrier needs: the
// tile's block of eight synchronisation contexts, which the start routine hands over in
// control register 243 and which a card numbers from logical tile x 8.
#include "../cycle_costs.hpp"
#include "../services.hpp"

namespace qel_standin::card {

ServiceResult service_worker_barrier(TileState& tile) {
  if (tile.control[control::kWorkerSyncContextBase] != 8u * std::uint32_t{tile.logical}) {
    return std::unexpected(FaultCode::InvalidOperand);
  }
  tile.cycles += cycles::kSimpleService;
  return ServiceFlow::Next;
}

}  // namespace qel_standin::card
