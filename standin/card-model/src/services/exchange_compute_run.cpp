// svc 8: a compact run of (Exchange, Compute) pairs. For each entry e of the run table at m3
// (m2 entries) it does what the unrolled steps would: the control sync, the worker barrier
// when bit 0 marks an active row, a call of the plan at e & ~1, then a call of the kernel in
// m7 with the output in m2 and the inputs in m3 and m4 (the caller's m4, m5 and m6). The tile
// code it calls returns to kResumeAddress, where the frame on the tile takes over again, so
// the run survives blocking at every sync and nests like the calls it stands for.
#include "../cycle_costs.hpp"
#include "../services.hpp"

namespace qel_standin::card {
namespace {

// The native control sync: the tile blocks at X(xs + 1) with its pc on the svc word.
ServiceResult control_sync(TileState& tile, ComputeRunFrame& frame) {
  frame.phase = ComputeRunFrame::Phase::Plan;
  tile.pc = frame.service_pc;
  ++tile.exchange_syncs;
  tile.wait = Wait::ExchangeSync;
  tile.frame_resumes = true;
  return ServiceFlow::Moved;
}

ServiceResult next_iteration(TileState& tile, ComputeRunFrame& frame) {
  if (frame.index == frame.iterations) {
    tile.pc = frame.service_pc + 4;
    tile.frames.pop_back();
    return ServiceFlow::Moved;
  }
  tile.cycles += cycles::kComputeRunIteration;
  return control_sync(tile, frame);
}

}  // namespace

ServiceResult service_exchange_compute_run(TileState& tile) {
  tile.frames.push_back(ComputeRunFrame{.service_pc = tile.pc,
                                        .table = tile.m[3],
                                        .iterations = tile.m[2],
                                        .output = tile.m[4],
                                        .input0 = tile.m[5],
                                        .input1 = tile.m[6]});
  return next_iteration(tile, std::get<ComputeRunFrame>(tile.frames.back()));
}

ServiceResult continue_exchange_compute_run(TileState& tile) {
  auto& frame = std::get<ComputeRunFrame>(tile.frames.back());
  switch (frame.phase) {
    case ComputeRunFrame::Phase::Plan: {
      const auto entry = load_word(tile, frame.table + 4 * frame.index);
      if (!entry) return std::unexpected(entry.error());
      if ((*entry & 1) != 0) {
        if (auto barrier = service_worker_barrier(tile); !barrier) return barrier;
      }
      frame.phase = ComputeRunFrame::Phase::Kernel;
      tile.m[reg::kKernelLink] = kResumeAddress;
      tile.pc = *entry & ~1u;
      return ServiceFlow::Moved;
    }
    case ComputeRunFrame::Phase::Kernel:
      frame.phase = ComputeRunFrame::Phase::Done;
      tile.m[2] = frame.output;
      tile.m[3] = frame.input0;
      tile.m[4] = frame.input1;
      tile.m[reg::kKernelLink] = kResumeAddress;
      tile.pc = tile.m[7];
      return ServiceFlow::Moved;
    case ComputeRunFrame::Phase::Done:
      ++frame.index;
      return next_iteration(tile, frame);
  }
  return std::unexpected(FaultCode::InvalidInstruction);
}

}  // namespace qel_standin::card
