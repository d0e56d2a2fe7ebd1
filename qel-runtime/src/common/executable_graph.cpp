// Text form of a host transfer's direction and the host buffer size of a binding.
#include "qel_runtime/executable_graph.hpp"

#include <algorithm>

#include "qel_support/checked.hpp"

namespace qel_runtime {

std::string_view to_string(HostDirection direction) {
  switch (direction) {
    case HostDirection::ToTile:
      return "ToTile";
    case HostDirection::ToHost:
      return "ToHost";
  }
  return "ToTile";  // unreachable: the enumeration has two values
}

Result<std::uint64_t> binding_size(const qel_package::Binding& binding) {
  std::uint64_t size = 0;
  for (const qel_package::RegionSlice& slice : binding.slices) {
    const auto end = qel_support::checked_add(slice.file_offset, slice.size);
    if (!end) return fail("host binding size overflow");
    size = std::max(size, *end);
  }
  return size;
}

}  // namespace qel_runtime
