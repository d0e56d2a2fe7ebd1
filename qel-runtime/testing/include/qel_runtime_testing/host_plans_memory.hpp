// What one tile's host plans hold in memory, for the figures that tests and benchmarks check.
#pragma once

#include <cstddef>

#include "qel_runtime/tile_host_plans.hpp"

namespace qel_runtime_testing {

// The record itself and the capacity of its lists.
[[nodiscard]] inline std::size_t host_plans_bytes(const qel_runtime::TileHostPlans& plans) {
  return sizeof(qel_runtime::TileHostPlans) +
         sizeof(qel_runtime::AddressRange) *
             (plans.executable_objects.capacity() + plans.ordinary_data_objects.capacity() +
              plans.data_objects.capacity()) +
         sizeof(qel_runtime::ActiveHostPhase) * plans.active.capacity();
}

}  // namespace qel_runtime_testing
