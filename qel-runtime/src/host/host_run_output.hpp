// The host result of a run: each invocation's collected "graph" output, one after another.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "qel_runtime/error.hpp"

namespace qel_runtime {

// Appends one invocation's collected output to `result`; `output_size` is the span of the
// call's output slices, the length every invocation's share of the result has.
[[nodiscard]] Result<void> append_invocation_output(std::vector<std::uint8_t>& result,
                                                    std::span<const std::uint8_t> output,
                                                    std::uint64_t output_size);

}  // namespace qel_runtime
