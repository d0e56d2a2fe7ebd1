// svc 1: the worker barrier. Kernels run synchronously in the supervisor, so there is never a
// worker to wait for; the call only costs its cycles.
#include "../cycle_costs.hpp"
#include "../services.hpp"

namespace qel_standin::card {

ServiceResult service_worker_barrier(TileState& tile) {
  tile.cycles += cycles::kSimpleService;
  return ServiceFlow::Next;
}

}  // namespace qel_standin::card
