// The 64-bit copy kernel. The compiler cuts an accumulator's evacuation into row chunks while
// the block is panel-major, so a chunk's bytes are not those rows; copying bytes as they lie
// still rebuilds the block exactly once every chunk has been copied.
#include "qel_standin/card/kernels.hpp"

#include <vector>

#include "block_io.hpp"

namespace qel_standin::card {

std::expected<void, FaultCode> copy_u64(TileMemory& memory, const CopyCall& call) {
  if (std::uint64_t{call.per_worker} * 6 + call.remainder != call.units) {
    return std::unexpected(FaultCode::InvalidOperand);
  }
  const std::uint64_t bytes = std::uint64_t{call.units} * 8;
  if (!range_ok(memory, call.source, bytes, 8) || !range_ok(memory, call.destination, bytes, 8)) {
    return std::unexpected(FaultCode::InvalidMemoryAddress);
  }
  // Through a buffer, so overlapping ranges copy as memmove does.
  thread_local std::vector<std::uint8_t> buffer;
  buffer.resize(static_cast<std::size_t>(bytes));
  if (!memory.read(call.source, buffer) || !memory.write(call.destination, buffer)) {
    return std::unexpected(FaultCode::InvalidMemoryAddress);
  }
  return {};
}

}  // namespace qel_standin::card
