// svc 5 and 6: cycle samples. Each stores the low 32 bits of the cycle counter as it stood at
// the svc word: svc 5 at the slot the program passes in m2, svc 6 at the slot after the
// previous sample. Control registers 245 and 246 hold the address of the word that carries the
// next slot between calls: the tile's worker area, which both must name, so that the next
// sample lands after the previous one and nothing else of the tile's memory is written.
#include "../cycle_costs.hpp"
#include "../services.hpp"

namespace qel_standin::card {

ServiceResult service_sample_cycle(TileState& tile) {
  if (tile.control[control::kSampleWorkerBase] != worker_area(tile)) {
    return std::unexpected(FaultCode::InvalidOperand);
  }
  const std::uint32_t slot = tile.m[2];
  const auto counter = static_cast<std::uint32_t>(tile.cycles);
  if (auto s = store_word(tile, slot, counter); !s) return std::unexpected(s.error());
  if (auto s = store_word(tile, tile.control[control::kSampleWorkerBase], slot + 4); !s) {
    return std::unexpected(s.error());
  }
  tile.cycles += cycles::kSimpleService;
  return ServiceFlow::Next;
}

ServiceResult service_sample_cycle_next(TileState& tile) {
  const std::uint32_t next = tile.control[control::kSampleNextWorkerBase];
  if (next != worker_area(tile)) return std::unexpected(FaultCode::InvalidOperand);
  const auto slot = load_word(tile, next);
  if (!slot) return std::unexpected(slot.error());
  const auto counter = static_cast<std::uint32_t>(tile.cycles);
  if (auto s = store_word(tile, *slot, counter); !s) return std::unexpected(s.error());
  if (auto s = store_word(tile, next, *slot + 4); !s) return std::unexpected(s.error());
  tile.cycles += cycles::kSimpleService;
  return ServiceFlow::Next;
}

}  // namespace qel_standin::card
