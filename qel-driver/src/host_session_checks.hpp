// The range checks that the host session's slice copies share with the session's own check of
// a call before its first copy.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "qel_driver/host_session.hpp"

namespace qel_driver {

// The slice's offset in the arena; `missing_page` names an absent page, and a slice that
// passes its page's end (or the arena's) is refused.
[[nodiscard]] DriverResult<std::size_t> slice_arena_offset(const HostBuffer& storage,
                                                           const HostPages& pages,
                                                           const qel_package::HostSlice& slice,
                                                           std::string_view missing_page);
// Refuses a slice that passes the end of the call's input or output bytes.
[[nodiscard]] DriverResult<void> check_slice_data(const qel_package::HostSlice& slice,
                                                  std::size_t data_size);
// A call's input or output length: the largest slice end, 0 without slices.
[[nodiscard]] DriverResult<std::size_t> call_data_size(
    std::span<const qel_package::HostSlice> slices);

}  // namespace qel_driver
