// A host run: one application package on the card, from bring-up to the bytes its "graph" call
// produced, one invocation after another.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "qel_runtime/error.hpp"
#include "qel_runtime/host_run_options.hpp"

namespace qel_driver {
class Device;
}

namespace qel_package {
class Application;
}

namespace qel_runtime {

// Sees the open device and the host result after the session has ended, before the device
// closes; its error becomes the run's.
using HostRunInspector =
    std::function<Result<void>(qel_driver::Device&, std::span<const std::uint8_t>)>;

// `input`: each invocation's input block in order, then the resident inputs. Returns each
// invocation's "graph" output in order. Blocks every signal of the calling thread for good.
[[nodiscard]] Result<std::vector<std::uint8_t>> run_host_with_options(
    const qel_package::Application& app, std::span<const std::uint8_t> bootloader,
    std::span<const std::uint8_t> configuration, std::string_view device_path,
    std::span<const std::uint8_t> input, HostRunOptions options);

// The same run with an optional inspector (empty: nothing looks at the device at the end).
[[nodiscard]] Result<std::vector<std::uint8_t>> run_host_impl(
    const qel_package::Application& app, std::span<const std::uint8_t> bootloader,
    std::span<const std::uint8_t> configuration, std::string_view device_path,
    std::span<const std::uint8_t> input, HostRunOptions options, const HostRunInspector& inspector);

}  // namespace qel_runtime
