// Service numbers of the stand-in runtime and kernels, and what answers each.
#include "../services.hpp"

namespace qel_standin::card {

// Numbers 1 to 8 each select one runtime service. 0x20 to 0x24 and 0x30 share service_kernel,
// which is passed the number. Any other number faults as an invalid instruction.
ServiceResult run_service(TileState& tile, std::uint32_t number) {
  switch (number) {
    case 1:
      return service_worker_barrier(tile);
    case 2:
      return service_complete(tile);
    case 3:
      return service_host_run(tile);
    case 4:
      return service_repeat_call(tile);
    case 5:
      return service_sample_cycle(tile);
    case 6:
      return service_sample_cycle_next(tile);
    case 7:
      return service_template_patch(tile);
    case 8:
      return service_exchange_compute_run(tile);
    case 0x20:
    case 0x21:
    case 0x22:
    case 0x23:
    case 0x24:
    case 0x30:
      return service_kernel(tile, number);
    default:
      return std::unexpected(FaultCode::InvalidInstruction);
  }
}

// The tile must have a frame. Any frame that is not a HostRunFrame is continued as an exchange
// compute run.
ServiceResult continue_service_frame(TileState& tile) {
  return std::holds_alternative<HostRunFrame>(tile.frames.back())
             ? continue_host_run(tile)
             : continue_exchange_compute_run(tile);
}

}  // namespace qel_standin::card
