// The sizes of a run's host input: the bytes one call reads and the host buffer bytes of a set
// of bindings, from which the host run checks and splits the input it was given.
#pragma once

#include <cstdint>
#include <span>

#include "qel_runtime/error.hpp"

namespace qel_package {
struct Binding;
struct HostCall;
}  // namespace qel_package

namespace qel_runtime {

// The prefix of `input` that `call` reads: up to its furthest input slice end.
[[nodiscard]] Result<std::span<const std::uint8_t>> call_input(const qel_package::HostCall& call,
                                                               std::span<const std::uint8_t> input);

// The host buffer bytes of all `bindings` together.
[[nodiscard]] Result<std::uint64_t> bindings_size(std::span<const qel_package::Binding> bindings);

}  // namespace qel_runtime
