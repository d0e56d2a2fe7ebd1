// svc 0x20-0x24 and 0x30: the kernel entries. Each entry sets its build constants in m0 and m1
// before its svc word; the control program passed the output in m2 and the inputs from m3 on.
#include "qel_standin/card/kernels.hpp"

#include "../cycle_costs.hpp"
#include "../services.hpp"

namespace qel_standin::card {
namespace {

// What the supervisor reads to start its workers on a kernel: their area, which must be the
// worker area of the tile's synchronisation area, and their generators' seeds, which a card
// takes from (physical tile + 1) x 8 on.
bool workers_can_start(const TileState& tile) {
  return tile.control[control::kWorkerBase] == worker_area(tile) &&
         tile.memory.contains(tile.control[control::kWorkerBase], 4) &&
         tile.control[control::kPrngSeedBase] == 8u * (std::uint32_t{tile.physical} + 1);
}

}  // namespace

ServiceResult service_kernel(TileState& tile, std::uint32_t number) {
  if (!workers_can_start(tile)) return std::unexpected(FaultCode::InvalidOperand);
  const auto& m = tile.m;
  std::expected<void, FaultCode> done;
  std::uint64_t cost = 0;
  switch (number) {
    case 0x20:  // init, small rows
    case 0x21:  // init, large rows
    case 0x22:  // accumulate, small rows
    case 0x23:  // accumulate, large rows
      done = gemm_f32(tile.memory, GemmCall{.accumulator = m[2],
                                            .left = m[3],
                                            .right = m[4],
                                            .rows = m[1],
                                            .inner = m[0],
                                            .initialise = number <= 0x21});
      cost = cycles::gemm(m[1], m[0], kGemmColumns);
      break;
    case 0x24:
      done = copy_u64(tile.memory, CopyCall{.destination = m[2],
                                            .source = m[3],
                                            .units = m[5],
                                            .per_worker = m[6],
                                            .remainder = m[7]});
      cost = cycles::copy(m[5]);
      break;
    case 0x30:
      done = gelu_c16_to_a8(tile.memory, GeluCall{.destination = m[2],
                                                  .source = m[3],
                                                  .rows = m[5],
                                                  .per_worker = m[6],
                                                  .remainder = m[7],
                                                  .columns = m[1]});
      cost = cycles::gelu(m[5], m[1]);
      break;
    default:
      return std::unexpected(FaultCode::InvalidInstruction);
  }
  if (!done) return std::unexpected(done.error());
  tile.cycles += cost;
  return ServiceFlow::Next;
}

}  // namespace qel_standin::card
