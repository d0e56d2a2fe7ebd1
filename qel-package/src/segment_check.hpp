// The per-segment checks that both validation and tile image reconstruction rely on: inside
// tile memory, no more file bytes than memory bytes, and inside its blob.
#pragma once

#include <vector>

#include "qel_package/application.hpp"

namespace qel_package::detail {

// The segment's exclusive end address, or the validation error that the segment earns.
[[nodiscard]] Result<std::uint32_t> check_segment(std::uint32_t physical_tile,
                                                  const Segment& segment,
                                                  const std::vector<Blob>& blobs);

}  // namespace qel_package::detail
