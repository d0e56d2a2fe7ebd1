// The host run: bring-up, load, session, the streamed calls, the completion checks and the
// collected output, and the sizes of the host input it checks and splits. The session is
// declared after the device so that it ends first.
#include "qel_runtime/host_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "host_run_input.hpp"
#include "host_run_output.hpp"
#include "qel_driver/device.hpp"
#include "qel_driver/host_session.hpp"
#include "qel_driver/loader.hpp"
#include "qel_package/application.hpp"
#include "qel_runtime/completion_checks.hpp"
#include "qel_runtime/executable_graph.hpp"
#include "qel_support/checked.hpp"
#include "qel_support/log.hpp"

namespace qel_runtime {
namespace {

// Log target of the info and debug records below.
constexpr std::string_view kModule = "qel_runtime";

// First call of the exchange with that exact name, or null; run_host_impl needs "graph" and treats
// "initialize" as optional.
const qel_package::HostCall* find_call(const qel_package::HostExchange& exchange,
                                       std::string_view name) {
  const auto found = std::ranges::find(exchange.calls, name, &qel_package::HostCall::name);
  return found == exchange.calls.end() ? nullptr : &*found;
}

// One invocation's output length is the furthest end among its output slices, not their sum:
// slices at [0,8) and [4,20) give 20. A call without output slices gives 0.
Result<std::uint64_t> output_size(const qel_package::HostCall& call) {
  std::uint64_t size = 0;
  for (const qel_package::HostSlice& slice : call.outputs) {
    const auto end = qel_support::checked_add(slice.file_offset, slice.size);
    if (!end) return fail("host call output slice end overflow");
    size = std::max(size, *end);
  }
  return size;
}

// A load that a card cannot take shows the host a timeout and no more; the card model says why
// it refused, and its verdict follows the host's own error.
Error with_device_verdict(qel_driver::Device& device, const qel_driver::DriverError& error) {
  // When confirm_run finds nothing wrong, the host's error is returned alone.
  if (auto confirmed = device.confirm_run(); !confirmed) {
    return Error(fmt::format("{}; {}", error.message(), confirmed.error().message()));
  }
  return Error(error);
}

}  // namespace

// Returns the prefix of input that reaches the furthest end of the call's input slices; later
// bytes are cut off, and a shorter input fails. For example, slices ending at 16 and 24 on a
// 32-byte input give its first 24 bytes.
Result<std::span<const std::uint8_t>> call_input(const qel_package::HostCall& call,
                                                 std::span<const std::uint8_t> input) {
  std::uint64_t size = 0;
  for (const qel_package::HostSlice& slice : call.inputs) {
    const auto end = qel_support::checked_add(slice.file_offset, slice.size);
    if (!end) return fail("host call input slice end overflow");
    size = std::max(size, *end);
  }
  // The end is computed in 64 bits and has to fit size_t before the span can be cut.
  const auto length = qel_support::narrow<std::size_t>(size);
  if (!length) return fail(length.error());
  if (input.size() < *length) return fail("host input is shorter than generated call range");
  return input.first(*length);
}

// Adds the host size of each binding (its furthest slice end) and fails on 64-bit overflow; an
// empty set gives 0.
Result<std::uint64_t> bindings_size(std::span<const qel_package::Binding> bindings) {
  std::uint64_t total = 0;
  for (const qel_package::Binding& binding : bindings) {
    const auto size = binding_size(binding);
    if (!size) return std::unexpected(size.error());
    const auto sum = qel_support::checked_add(total, *size);
    if (!sum) return fail("binding set size overflow");
    total = *sum;
  }
  return total;
}

Result<void> append_invocation_output(std::vector<std::uint8_t>& result,
                                      std::span<const std::uint8_t> output,
                                      std::uint64_t output_size) {
  // The session's output of a call spans the call's output slices, as `output_size` does: any
  // other length means the two disagree on the call, and cutting or padding it would shift the
  // outputs of every later invocation.
  if (output.size() != output_size) {
    return fail(
        fmt::format("host graph output of {} bytes differs from the call's output size of {} "
                    "bytes",
                    output.size(), output_size));
  }
  // Outputs are appended in invocation order, so invocation i's bytes start at i × output_size.
  result.insert(result.end(), output.begin(), output.end());
  return {};
}

Result<std::vector<std::uint8_t>> run_host_with_options(const qel_package::Application& app,
                                                        std::span<const std::uint8_t> bootloader,
                                                        std::span<const std::uint8_t> configuration,
                                                        std::string_view device_path,
                                                        std::span<const std::uint8_t> input,
                                                        HostRunOptions options) {
  // Runs without an inspector.
  return run_host_impl(app, bootloader, configuration, device_path, input, std::move(options), {});
}

// Steps in order: block signals, open and initialize the device, replay the configuration, load,
// apply the config writes, create and start the session. Then the optional initialize call, each
// graph invocation with the completion checks before the last output is collected, ending the
// session, the inspector, and finally confirm_run. Any failing step returns its error at once.
Result<std::vector<std::uint8_t>> run_host_impl(const qel_package::Application& app,
                                                std::span<const std::uint8_t> bootloader,
                                                std::span<const std::uint8_t> configuration,
                                                std::string_view device_path,
                                                std::span<const std::uint8_t> input,
                                                HostRunOptions options,
                                                const HostRunInspector& inspector) {
  // Before anything touches the thread or the card.
  if (app.host_exchange.calls.empty()) return fail("application has no generated host graph call");

  if (auto blocked = qel_driver::block_device_interrupt_signals(); !blocked) {
    return fail(blocked.error());
  }
  auto opened = qel_driver::Device::open(device_path);
  if (!opened) return fail(opened.error());
  qel_driver::Device& device = *opened;
  if (auto r = device.initialize(); !r) return fail(r.error());
  if (auto r = device.replay_configuration(configuration); !r) return fail(r.error());
  {
    // The loader lives only in this block, so it is destroyed before the config writes and before
    // the session is created.
    auto loader = qel_driver::Loader::create(device, bootloader);
    if (!loader) return fail(loader.error());
    if (auto r = loader->load(app, app.host_exchange.startup_mark); !r) {
      // A refused load gets the device's own explanation appended to the driver error.
      return std::unexpected(with_device_verdict(device, r.error()));
    }
  }
  for (const qel_package::DeviceConfigWrite& write : app.device_config_writes) {
    if (auto r = device.write_config(write.offset, write.value); !r) return fail(r.error());
  }

  auto created = qel_driver::HostSession::create(device, app.host_exchange);
  if (!created) return fail(created.error());
  // Held in an optional so that reset() can end the session explicitly while the device stays
  // open.
  std::optional<qel_driver::HostSession> session(std::move(*created));
  if (options.write_jitter) {
    const auto& jitter = *options.write_jitter;
    QEL_INFO(
        kModule, "enabling host acknowledgement jitter", {"seed", jitter.seed},
        {"max_delay_us",
         static_cast<std::uint64_t>(
             std::chrono::duration_cast<std::chrono::microseconds>(jitter.max_delay).count())});
    // Jitter is set before start, so it applies from the startup rendezvous on.
    session->set_write_jitter(jitter.seed, jitter.max_delay);
  }
  // A failed startup carries both summaries, read while the device still holds the failing state.
  if (auto started = session->start(); !started) {
    const std::string states = supervisor_state_summary(device, app);
    const std::string sources = host_source_summary(device, app);
    return fail(fmt::format(
        "generated host startup rendezvous: {}; supervisor states: {}; device outputs: {}",
        started.error().message(), states, sources));
  }

  const qel_package::HostCall* graph = find_call(app.host_exchange, "graph");
  if (graph == nullptr) return fail("application has no generated graph call");
  const auto out_size = output_size(*graph);
  if (!out_size) return std::unexpected(out_size.error());

  // The host input is graph->invocations blocks, each the size of all inputs, followed by the
  // weights' bytes. For example, 3 invocations of 64 bytes with 256 resident bytes need exactly
  // 448 bytes; any other length is refused.
  const auto invocation_bytes = bindings_size(app.inputs);
  if (!invocation_bytes) return std::unexpected(invocation_bytes.error());
  const auto resident_bytes = bindings_size(app.weights);
  if (!resident_bytes) return std::unexpected(resident_bytes.error());
  const auto batched =
      qel_support::checked_mul<std::uint64_t>(*invocation_bytes, graph->invocations);
  if (!batched) return fail("batched host input size overflow");
  const auto expected = qel_support::checked_add<std::uint64_t>(*batched, *resident_bytes);
  if (!expected) return fail("host input size overflow");
  if (input.size() != *expected) {
    return fail(fmt::format(
        "application expects {} input bytes ({} invocations of {} bytes, {} resident), got {}",
        *expected, graph->invocations, *invocation_bytes, *resident_bytes, input.size()));
  }
  // Both fit: they are at most the input's length.
  const auto batched_length = static_cast<std::size_t>(*batched);
  const auto block_length = static_cast<std::size_t>(*invocation_bytes);
  const auto invocation_inputs = input.first(batched_length);
  // The resident bytes are the tail after every invocation block.
  const auto resident_input = input.subspan(batched_length);

  // The optional initialize call reads its input from the resident bytes only, through their
  // prefix that its slices reach.
  if (const qel_package::HostCall* initialize = find_call(app.host_exchange, "initialize")) {
    const auto call_bytes = call_input(*initialize, resident_input);
    if (!call_bytes) return std::unexpected(call_bytes.error());
    // Collecting the deferred result at once makes initialize finish before the first graph
    // invocation.
    const auto streamed = session->invoke_streaming_deferred(initialize->name, *call_bytes);
    if (!streamed)
      return std::unexpected(generated_call_error(device, app, *initialize, streamed.error()));
    // Its output is not part of the host result.
    if (auto collected = session->collect(*streamed); !collected) return fail(collected.error());
  }

  const auto result_size = qel_support::checked_mul<std::uint64_t>(*out_size, graph->invocations);
  // A 64-bit overflow of the product and a product too large for size_t both end as a
  // NarrowingError.
  const auto result_length = result_size ? qel_support::narrow<std::size_t>(*result_size)
                                         : std::expected<std::size_t, qel_support::NarrowingError>(
                                               std::unexpected(qel_support::NarrowingError{}));
  if (!result_length) return fail(result_length.error());
  std::vector<std::uint8_t> result;
  result.reserve(*result_length);
  // i × block_length is at most batched_length − block_length, so each block lies inside
  // invocation_inputs.
  for (std::uint32_t i = 0; i < graph->invocations; ++i) {
    // Each invocation gets its own block, cut down to the part that the graph call's input slices
    // reach.
    const auto call_bytes =
        call_input(*graph, invocation_inputs.subspan(i * block_length, block_length));
    if (!call_bytes) return std::unexpected(call_bytes.error());
    const auto streamed = session->invoke_streaming_deferred(graph->name, *call_bytes);
    if (!streamed)
      return std::unexpected(generated_call_error(device, app, *graph, streamed.error()));
    // The completion word is the run's promise that the last output is whole: check it before
    // the output is read.
    if (i + 1 == graph->invocations) {
      // The final acknowledgement comes first; verify_runtime_completion then waits for the
      // completion trap and checks the completion word.
      if (auto finished = finish_host_graph(device, *session, app); !finished)
        return std::unexpected(finished.error());
      if (auto complete = verify_runtime_completion(device, app); !complete)
        return std::unexpected(complete.error());
    }
    const auto output = session->collect(*streamed);
    if (!output) return fail(output.error());
    // A length mismatch stops the run instead of shifting later outputs.
    if (auto appended = append_invocation_output(result, *output, *out_size); !appended) {
      return std::unexpected(appended.error());
    }
  }

  // The summaries read the tiles: only when someone listens.
  QEL_DEBUG(kModule, "host exchange supervisor states",
            {"states", supervisor_state_summary(device, app)});
  QEL_DEBUG(kModule, "host exchange device sources", {"sources", host_source_summary(device, app)});

  // Ends the session while the device stays open, so the inspector and confirm_run see a device
  // with no active session.
  session.reset();
  // The inspector can reject the collected result with its own error.
  if (inspector) {
    if (auto inspected = inspector(device, result); !inspected)
      return std::unexpected(inspected.error());
  }
  // Last, when nothing of the host can change any more: the device's own word on the run.
  if (auto confirmed = device.confirm_run(); !confirmed) return fail(confirmed.error());
  // The result is the invocations' outputs concatenated, out_size bytes each.
  return result;
}

}  // namespace qel_runtime
