// Completion checks of a host run and the failure summaries they and the run's other failures
// carry. Every wait polls every 100 µs against one deadline of the device's monotonic clock.
#include "qel_runtime/completion_checks.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "qel_driver/card_interface.hpp"
#include "qel_driver/device.hpp"
#include "qel_driver/error.hpp"
#include "qel_driver/host_session.hpp"
#include "qel_driver/tile_debug.hpp"
#include "qel_driver/tile_exception.hpp"
#include "qel_driver/wait.hpp"
#include "qel_package/application.hpp"

namespace qel_runtime {
namespace {

namespace ci = qel_driver::card_interface;
using qel_driver::DriverError;
using qel_driver::DriverResult;

// The completion poll gives up after one second of the device's clock; a run that has not trapped
// by then is reported with the diagnostic summaries.
constexpr std::chrono::nanoseconds kWait = std::chrono::seconds(1);
namespace td = ci::tile_debug;
using td::kFirstWorker;  // the worker through which a word of an inactive tile is read
using td::kInactive;
using td::kLastWorker;
using td::kRunning;
using td::kSupervisor;
using td::kTrapped;
// Caps on how many tiles per state, exceptions, milestones and source words the summaries list, so
// a failure message stays bounded however many tiles the application has.
constexpr std::size_t kSampledTiles = 8;
constexpr std::size_t kListedExceptions = 8;
constexpr std::size_t kListedMilestones = 8;
constexpr std::size_t kSourceWords = 16;
// A tile's milestone word follows its completion word.
constexpr std::uint32_t kMilestoneOffset = 4;
// Output binding whose first slice gives the tile and address of the completion word;
// host_source_summary leaves it out of its listing.
constexpr std::string_view kCompletionBinding = "runtime-completion";

// Returns the first slice of the first output with the completion name, or null when there is no
// such output or it has no slices; a later output with the same name is never looked at.
const qel_package::RegionSlice* completion_slice(const qel_package::Application& app) {
  for (const qel_package::Binding& binding : app.outputs) {
    if (binding.name == kCompletionBinding)
      return binding.slices.empty() ? nullptr : &binding.slices.front();
  }
  return nullptr;
}

// Turns a missing completion slice into an error, so callers can stop on it before touching the
// device.
Result<const qel_package::RegionSlice*> find_completion(const qel_package::Application& app) {
  const qel_package::RegionSlice* slice = completion_slice(app);
  if (slice == nullptr) return fail("application has no runtime completion binding");
  return slice;
}

// Names the driver error kind in the Err(...) text that result_form builds.
std::string_view kind_name(DriverError::Kind kind) {
  switch (kind) {
    case DriverError::Kind::Io:
      return "Io";
    case DriverError::Kind::Invalid:
      return "Invalid";
    case DriverError::Kind::Timeout:
      return "Timeout";
    case DriverError::Kind::Package:
      return "Package";
    case DriverError::Kind::Elf:
      return "Elf";
  }
  return "Unknown";
}

// A text item of the list form: quoted, with backslash before quote and backslash.
std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Joins items in brackets, separated by comma and space; with text_items each item is quoted, so a
// and b give ["a", "b"], otherwise [a, b]. No items give [].
std::string list(const std::vector<std::string>& items, bool text_items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += text_items ? quote_text(items[i]) : items[i];
  }
  out += ']';
  return out;
}

// Unquoted decimal numbers, for example 3 and 17 give [3, 17].
std::string number_list(const std::vector<std::uint16_t>& numbers) {
  std::vector<std::string> items;
  items.reserve(numbers.size());
  for (const std::uint16_t n : numbers) items.push_back(fmt::format("{}", n));
  return list(items, false);
}

// "Ok(5)" or "Err(Timeout(\"device timeout: TDI instruction\"))".
std::string result_form(const DriverResult<std::uint32_t>& read) {
  if (read) return fmt::format("Ok({})", *read);
  return fmt::format("Err({}({}))", kind_name(read.error().kind()),
                     quote_text(read.error().message()));
}

// Wraps the message unquoted, for example error(device timeout), unlike result_form which quotes
// it.
std::string error_item(const DriverError& error) {
  return fmt::format("error({})", error.message());
}

// Keeps only the low 16 bits of the physical tile number: 0x10005 becomes 5.
std::uint16_t tile_number(std::uint32_t physical_tile) {
  return static_cast<std::uint16_t>(physical_tile);
}

// A word of tile memory through the supervisor, or through the first worker as an inactive
// context while the supervisor has not started: stopping an inactive supervisor would fail.
DriverResult<std::uint32_t> read_source_word(qel_driver::TileDebug& debug, std::uint16_t tile,
                                             std::uint32_t address) {
  const auto state = debug.tile_context_state(tile, kSupervisor);
  if (!state) return std::unexpected(state.error());
  if (*state == kInactive)
    return debug.read_tile_word_from_inactive_context(tile, kFirstWorker, address);
  return debug.read_tile_word(tile, address);
}

// Gives tile:exception@pc for a trapped supervisor, such as 12:<name>@0x1a0; when the status
// cannot be read it gives tile:status=error(...),pc=... instead. A failed pc read appears as an
// error item in either form.
std::string supervisor_exception(qel_driver::TileDebug& debug, std::uint16_t tile) {
  const auto status = debug.read_tile_context_status(tile, kSupervisor);
  const auto pc = debug.read_tile_program_counter(tile, kSupervisor);
  const std::string pc_text = pc ? fmt::format("{:#x}", *pc) : error_item(pc.error());
  if (!status) return fmt::format("{}:status={},pc={}", tile, error_item(status.error()), pc_text);
  return fmt::format("{}:{}@{}", tile,
                     qel_driver::TileException::from_status(*status).architecture_name(), pc_text);
}

// Reads the state of every context from 0 to kLastWorker first and returns a single error item if
// any read fails; then lists each trapped worker as cN:exception@0xpc. The result is the state
// list, a slash and the quoted worker list, such as [1, 0, 3]/["c2:<name>@0x40"].
std::string active_contexts(qel_driver::TileDebug& debug, std::uint16_t tile) {
  std::array<std::uint32_t, kLastWorker + 1> states{};
  for (std::uint32_t context = 0; context <= kLastWorker; ++context) {
    const auto state = debug.tile_context_state(tile, context);
    if (!state) return error_item(state.error());
    states[context] = *state;
  }
  std::vector<std::string> exceptions;
  for (std::uint32_t context = kFirstWorker; context <= kLastWorker; ++context) {
    if (states[context] != kTrapped) continue;
    const auto status = debug.read_tile_worker_status(tile, context);
    const auto pc = debug.read_tile_program_counter(tile, context);
    if (status && pc) {
      exceptions.push_back(
          fmt::format("c{}:{}@0x{:x}", context,
                      qel_driver::TileException::from_status(*status).architecture_name(), *pc));
    } else {
      // A worker whose status or pc read fails shows both reads in result form, so the one that
      // succeeded is not lost.
      exceptions.push_back(
          fmt::format("c{}:status={},pc={}", context, result_form(status), result_form(pc)));
    }
  }
  std::vector<std::string> state_items;
  for (const std::uint32_t state : states) state_items.push_back(fmt::format("{}", state));
  return list(state_items, false) + "/" + list(exceptions, true);
}

std::string milestone(qel_driver::TileDebug& debug, std::uint16_t tile,
                      std::uint32_t diagnostic_address) {
  // Wraps like the tile's own address arithmetic; a wrapped address reads as an error item.
  const auto word = read_source_word(debug, tile, diagnostic_address + kMilestoneOffset);
  // Gives tile:word in hex, for example 7:0x2a, or tile:error(...).
  return fmt::format("{}:{}", tile, word ? fmt::format("{:#x}", *word) : error_item(word.error()));
}

// Whether the tile's supervisor stopped at a trap; a timed-out state read counts as not yet.
DriverResult<bool> supervisor_trapped(qel_driver::TileDebug& debug, std::uint16_t tile) {
  const auto state = debug.tile_context_state(tile, kSupervisor);
  if (state) return *state == kTrapped;
  // Treating a timeout as not trapped gives a polling caller the same answer as a supervisor that
  // has not trapped yet; any other read error is returned.
  if (state.error().kind() == DriverError::Kind::Timeout) return false;
  return std::unexpected(state.error());
}

}  // namespace

// Builds a fresh TileDebug for each call; this is the probe that verify_runtime_completion polls.
Result<bool> completion_reached(qel_driver::Device& device, std::uint16_t physical_tile) {
  qel_driver::TileDebug debug(device);
  auto trapped = supervisor_trapped(debug, physical_tile);
  if (!trapped) return fail(trapped.error());
  return *trapped;
}

// Lets the session send its final acknowledgement while it checks whether the completion tile's
// supervisor has trapped. A NotConsumed answer is an error. host_run calls this after the last
// graph invocation and before verify_runtime_completion.
Result<void> finish_host_graph(qel_driver::Device& device, qel_driver::HostSession& session,
                               const qel_package::Application& app) {
  const auto slice = find_completion(app);
  if (!slice) return std::unexpected(slice.error());
  const std::uint16_t tile = tile_number((*slice)->tile);
  qel_driver::TileDebug debug(device);
  const auto acknowledged =
      session.acknowledge_final([&] { return supervisor_trapped(debug, tile); });
  if (!acknowledged) return fail(acknowledged.error());
  if (*acknowledged == qel_driver::FinalAcknowledgement::NotConsumed) {
    return fail("host graph did not consume its final acknowledgement");
  }
  return {};
}

// Polls, every register poll period until kWait passes, for the completion tile's supervisor to
// trap. A trap counts as success only when the completion word at the slice's address reads 1.
// Without a trap it fails with the GS1 and GS2 config reads and both summaries.
Result<void> verify_runtime_completion(qel_driver::Device& device,
                                       const qel_package::Application& app) {
  const auto slice = find_completion(app);
  if (!slice) return std::unexpected(slice.error());
  const std::uint16_t tile = tile_number((*slice)->tile);
  const auto reached = qel_driver::poll_until(
      device, kWait, qel_driver::kRegisterPollPeriod,
      [&] { return completion_reached(device, tile); }, [](bool trapped) { return trapped; });
  if (!reached) return std::unexpected(reached.error());
  if (reached->satisfied) {
    const auto word = qel_driver::TileDebug(device).read_tile_word(tile, (*slice)->tile_address);
    if (!word) return fail(word.error());
    // Any value other than 1, such as 0, means the trap came before the completion store.
    if (*word != 1) return fail("host graph reached its completion trap before storing completion");
    return {};
  }
  // Failed register reads still appear, as Err(...) text, next to the other diagnostics instead of
  // replacing them.
  const auto gs1 = device.read_config(ci::kGs1);
  const auto gs2 = device.read_config(ci::kGs2);
  const std::string states = supervisor_state_summary(device, app);
  const std::string sources = host_source_summary(device, app);
  return fail(fmt::format(
      "host graph did not complete; HSP GS1={} GS2={}; supervisor states: {}; device outputs: {}",
      result_form(gs1), result_form(gs2), states, sources));
}

// Adds both device summaries to a failed generated call's driver message, so the caller gets the
// tile state at the moment of failure.
Error generated_call_error(qel_driver::Device& device, const qel_package::Application& app,
                           const qel_package::HostCall& call, const DriverError& error) {
  const std::string states = supervisor_state_summary(device, app);
  const std::string sources = host_source_summary(device, app);
  return Error(fmt::format("generated host call {}: {}; supervisor states: {}; device outputs: {}",
                           call.name, error.message(), states, sources));
}

// Makes four passes over app.tiles, each reading the supervisor state again. The first counts
// tiles by state, keeps up to kSampledTiles tile numbers for each state and counts failed reads
// separately. The second lists up to kListedExceptions trapped supervisors. The third gives the
// milestones of the first kListedMilestones tiles, and the fourth the contexts of every running
// tile. The output begins like 0=3 [1, 2, 4], 1=0 [], ...
std::string supervisor_state_summary(qel_driver::Device& device,
                                     const qel_package::Application& app) {
  qel_driver::TileDebug debug(device);
  std::array<std::size_t, 4> counts{};
  std::array<std::vector<std::uint16_t>, 4> samples;
  std::size_t read_errors = 0;
  for (const qel_package::TileImage& image : app.tiles) {
    const std::uint16_t tile = tile_number(image.physical_tile);
    const auto state = debug.tile_context_state(tile, kSupervisor);
    if (!state) {
      ++read_errors;
      continue;
    }
    // The run state is two bits wide.
    const std::uint32_t s = td::context_state(kSupervisor).get(*state);
    // The two-bit field keeps s within 0 to 3, the four slots of counts and samples.
    ++counts[s];
    if (samples[s].size() < kSampledTiles) samples[s].push_back(tile);
  }

  std::vector<std::string> exceptions;
  for (const qel_package::TileImage& image : app.tiles) {
    // The cap is checked before the push, so at most kListedExceptions entries are ever listed.
    if (exceptions.size() == kListedExceptions) break;
    const std::uint16_t tile = tile_number(image.physical_tile);
    const auto state = debug.tile_context_state(tile, kSupervisor);
    if (state && *state == kTrapped) exceptions.push_back(supervisor_exception(debug, tile));
  }

  std::vector<std::string> milestones;
  for (const qel_package::TileImage& image : app.tiles) {
    // Milestones are read for the first tiles whatever their state, unlike the exception and
    // active lists.
    if (milestones.size() == kListedMilestones) break;
    milestones.push_back(
        milestone(debug, tile_number(image.physical_tile), image.diagnostic_address));
  }

  std::vector<std::string> active;
  for (const qel_package::TileImage& image : app.tiles) {
    const std::uint16_t tile = tile_number(image.physical_tile);
    const auto state = debug.tile_context_state(tile, kSupervisor);
    // Only tiles whose supervisor is running have their contexts listed; a failed state read
    // leaves the tile out.
    if (state && *state == kRunning)
      active.push_back(fmt::format("{}:{}", tile, active_contexts(debug, tile)));
  }

  return fmt::format(
      "0={} {}, 1={} {}, 2={} {}, 3={} {}, errors={}, supervisor_exceptions={}, active_contexts={}, milestones={}",
      counts[0], number_list(samples[0]), counts[1], number_list(samples[1]), counts[2],
      number_list(samples[2]), counts[3], number_list(samples[3]), read_errors,
      list(exceptions, true), list(active, true), list(milestones, true));
}

// Reads the current word at each slice address of the inputs, then of the outputs, skipping the
// completion binding and stopping after kSourceWords words in all. Items look like
// name@3:0x100=0x0000002a and are joined without brackets; no items give an empty string.
std::string host_source_summary(qel_driver::Device& device, const qel_package::Application& app) {
  qel_driver::TileDebug debug(device);
  std::vector<std::string> items;
  const auto add_binding = [&](const qel_package::Binding& binding) {
    if (binding.name == kCompletionBinding) return;
    for (const qel_package::RegionSlice& slice : binding.slices) {
      // Returning leaves only this binding, but each later binding then returns at its first
      // slice, so the cap holds across all bindings.
      if (items.size() == kSourceWords) return;
      const std::uint16_t tile = tile_number(slice.tile);
      const auto word = read_source_word(debug, tile, slice.tile_address);
      items.push_back(
          fmt::format("{}@{}:{:#x}={}", binding.name, tile, slice.tile_address,
                      word ? fmt::format("{:#010x}", *word) : error_item(word.error())));
    }
  };
  for (const qel_package::Binding& binding : app.inputs) add_binding(binding);
  for (const qel_package::Binding& binding : app.outputs) add_binding(binding);
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += items[i];
  }
  return out;
}

}  // namespace qel_runtime
