// A host run: one application package on the card, from bring-up to the bytes its "graph" call
// produced, one invocation after another.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "qel_runtime/error.hpp"
#include "qel_runtime/host_run_options.hpp"

namespace qel_package {
class Application;
}

namespace qel_runtime {

// `input`: each invocation's input block in order, then the resident inputs. Returns each
// invocation's "graph" output in order. Blocks every signal of the calling thread for good.
[[nodiscard]] Result<std::vector<std::uint8_t>> run_host_with_options(
    const qel_package::Application& app, std::span<const std::uint8_t> bootloader,
    std::span<const std::uint8_t> configuration, std::string_view device_path, std::span<const std::uint8_t> input,
    HostRunOptions options);

}  // namespace qel_runtime
