// The host exchange session: the page arena, attachment, the start-up rendezvous, write jitter,
// streamed calls and the final acknowledgements over the GS2 handshake.
#include "qel_driver/host_session.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <limits>

#include "host_session_checks.hpp"
#include "qel_driver/card_interface.hpp"
#include "qel_driver/wait.hpp"
#include "qel_support/bytes.hpp"
#include "qel_support/checked.hpp"
#include "qel_support/log.hpp"

namespace qel_driver {

namespace ci = card_interface;

namespace {

constexpr std::string_view kModule = "qel_driver";
// Bounds each single wait on GS2, both during start-up and during each call phase.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// The final acknowledgements: after the last call only the application's end is left, so each
// mark gets a second, polled like the completion checks' own wait.
constexpr int kFinalAcknowledgements = 2;
constexpr auto kFinalAcknowledgementTimeout = std::chrono::seconds(1);

// Wraps an invalid-data error in std::unexpected so it can be returned from any DriverResult.
std::unexpected<DriverError> invalid(std::string text) {
  return std::unexpected(DriverError::invalid(std::move(text)));
}

// Hands what the host wrote into the arena to the card before the register write that follows.

DriverResult<HostPages> lay_out_pages(std::span<const qel_package::HostPage> host_pages,
                                      std::size_t& storage_size) {
  // The arena lays each page on a system page boundary, and the alignment needs a positive
  // power-of-two page size.
  const long system_page = ::sysconf(_SC_PAGESIZE);
  if (system_page <= 0 || !std::has_single_bit(static_cast<unsigned long>(system_page))) {
    return invalid("invalid host page size");
  }
  const auto page_size = static_cast<std::size_t>(system_page);
  HostPages pages;
  storage_size = 0;
  // Example with 4096-byte pages: sizes 100 and 5000 give offsets 0 and 4096 and an arena of 9096
  // bytes. A repeated index keeps only its last range, but the earlier range still takes arena
  // space.
  for (const qel_package::HostPage& page : host_pages) {
    const auto offset = qel_support::checked_align_up(storage_size, page_size);
    const auto size = qel_support::narrow<std::size_t>(page.size);
    // Each step is checked, so an arena that cannot be addressed is refused instead of wrapping
    // around.
    if (!offset || !size) return invalid("host page arena is too large");
    const auto end = qel_support::checked_add(*offset, *size);
    if (!end) return invalid("host page arena is too large");
    pages.insert_or_assign(page.index, HostPageRange{.offset = *offset, .size = *size});
    storage_size = *end;
  }
  return pages;
}

// The last output slice number the call's phases reach (counted from 1), 0 for none: even
// phase 2t carries transfer t, and transfers past the inputs and the empty one are outputs.
std::uint64_t last_output_reached(const qel_package::HostCall& call) {
  // Example: with 2 inputs, 7 phases reach transfer 3, which is output 1; 5 phases reach only
  // transfer 2, the empty one, so the result is 0.
  if (call.phases == 0) return 0;
  const std::uint64_t last_transfer = (std::uint64_t{call.phases} - 1) / 2;
  return last_transfer > call.inputs.size() ? last_transfer - call.inputs.size() : 0;
}

}  // namespace

DriverResult<HostSession> HostSession::create(Device& device, qel_package::HostExchange protocol) {
  std::size_t storage_size = 0;
  auto pages = lay_out_pages(protocol.pages, storage_size);
  if (!pages) return std::unexpected(std::move(pages.error()));
  // An empty page list gives a 0-byte arena; one byte is allocated because the mapping cannot be
  // empty.
  auto storage = HostBuffer::allocate(std::max<std::size_t>(storage_size, 1));
  if (!storage) return std::unexpected(std::move(storage.error()));
  return HostSession(device, std::move(protocol), std::move(*storage), std::move(*pages));
}

// The source keeps no device and no attachment list, so its destructor detaches nothing.
HostSession::HostSession(HostSession&& other) noexcept
    : device_(std::exchange(other.device_, nullptr)),
      protocol_(std::move(other.protocol_)),
      storage_(std::move(other.storage_)),
      pages_(std::move(other.pages_)),
      attached_pages_(std::exchange(other.attached_pages_, {})),
      write_jitter_(std::move(other.write_jitter_)),
      streamed_output_(std::move(other.streamed_output_)) {}

HostSession::~HostSession() {
  // The pages go before the arena that backs them (members are released after this body).
  if (device_ != nullptr) detach_attached_pages();
}

void HostSession::detach_attached_pages() {
  // Pages are detached in reverse attach order; the list is then cleared so a later release does
  // not detach them again.
  for (auto page = attached_pages_.rbegin(); page != attached_pages_.rend(); ++page) {
    device_->detach_buffer(*page);
  }
  attached_pages_.clear();
}

void HostSession::set_write_jitter(std::uint64_t seed, std::chrono::nanoseconds max_delay) {
  // A zero maximum turns jitter off; the seed makes the sequence of delays repeatable.
  if (max_delay == std::chrono::nanoseconds::zero()) {
    write_jitter_.reset();
    return;
  }
  write_jitter_ = HostWriteJitter{.rng = std::mt19937_64(seed), .max_delay = max_delay};
}

void HostSession::delay_host_write() {
  if (!write_jitter_) return;
  // Example: a maximum of 2500 ns truncates to 2 µs, so each draw is 0, 1 or 2 µs. Below 1 µs
  // every delay is 0, and a negative maximum is treated as 0.
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(write_jitter_->max_delay);
  const std::uint64_t max_micros =
      micros.count() < 0 ? 0 : static_cast<std::uint64_t>(micros.count());
  const std::uint64_t delay_micros =
      std::uniform_int_distribution<std::uint64_t>(0, max_micros)(write_jitter_->rng);
  QEL_TRACE(kModule, "delaying host synchronization write", {"delay_micros", delay_micros});
  // Below 2^63 ns: a draw of at most max_delay's microseconds.
  device_->sleep_for(std::chrono::microseconds(static_cast<std::int64_t>(delay_micros)));
}

DriverResult<void> HostSession::acknowledge_device() {
  delay_host_write();
  // Sets GS2 to 1 after the optional jitter; the waits that follow look for the mark to read 0
  // again.
  return device_->write_sync_mark(ci::kGs2, 1);
}

DriverResult<void> HostSession::attach() {
  QEL_INFO(kModule, "attaching host exchange pages", {"pages", protocol_.attach_order.size()});
  // Detaching everything first lets attach be repeated, since the card starts with no pages
  // whatever an earlier attempt left.
  if (auto r = device_->detach_all_buffers(); !r) return r;
  // Nothing stays attached on the card after that: forget the earlier attachments, so that the
  // release does not detach them twice.
  attached_pages_.clear();
  for (const std::uint32_t index : protocol_.attach_order) {
    const auto page = pages_.find(index);
    // A missing page leaves the pages attached so far in attached_pages_, where the destructor or
    // the next attach releases them.
    if (page == pages_.end()) return invalid(fmt::format("missing host page {}", index));
    // The setup register is written again before every single attach.
    if (auto r = device_->write_config(ci::kHostBufferSetup, ci::kHostBufferSetupValue); !r) {
      return r;
    }
    if (auto r =
            device_->attach_buffer(index, storage_.data() + page->second.offset, page->second.size);
        !r) {
      // A failed attach undoes this call's earlier attachments in reverse order.
      detach_attached_pages();
      return r;
    }
    attached_pages_.push_back(index);
  }
  return {};
}

DriverResult<void> HostSession::start() {
  QEL_INFO(kModule, "starting host exchange session", {"startup_mark", protocol_.startup_mark});
  // Start-up order: setup write, GS1 set to 1, wait for GS2 to read 0, attach the pages, set GS2
  // to 1, then wait for GS2 to read 0 again. The pages are attached only after the card's first
  // answer.
  if (auto r = device_->write_config(ci::kHostBufferSetup, ci::kHostBufferSetupValue); !r) return r;
  delay_host_write();
  if (auto r = device_->set_mark(1); !r) return r;
  if (auto r = device_->wait_mark(ci::kGs2, 0, kHandshakeTimeout); !r) return r;
  if (auto r = attach(); !r) return r;
  if (auto r = acknowledge_device(); !r) return r;
  if (auto r = device_->wait_mark(ci::kGs2, 0, kHandshakeTimeout); !r) return r;
  QEL_INFO(kModule, "host exchange session started");
  return {};
}

// The command is a 4-byte little-endian word inside the command page: in a 64-byte page offset 60
// fits, and offset 61 is refused.
DriverResult<void> HostSession::write_command(const qel_package::HostCall& call) {
  const auto page = pages_.find(protocol_.command_page);
  if (page == pages_.end()) return invalid("missing command page");
  const auto end = qel_support::checked_add<std::uint64_t>(protocol_.command_offset, 4);
  if (!end || *end > page->second.size) {
    return invalid(fmt::format("command word at offset {} lies outside page {}",
                               protocol_.command_offset, protocol_.command_page));
  }
  const std::size_t at = page->second.offset + static_cast<std::size_t>(protocol_.command_offset);
  qel_support::store_le<std::uint32_t>(storage_.bytes_mut(), at, call.command);
  // The fence makes the stored word visible to the card before the phase handshake that follows.
  device_->fence();
  return {};
}

DriverResult<qel_package::HostCall> HostSession::invoke_streaming_deferred(
    std::string_view name, std::span<const std::uint8_t> input) {
  // Calls are refused until every page in the attach order is attached.
  if (attached_pages_.size() != protocol_.attach_order.size()) {
    return invalid("host session not attached");
  }
  const auto found = std::ranges::find(protocol_.calls, name, &qel_package::HostCall::name);
  if (found == protocol_.calls.end()) return invalid(fmt::format("unknown host call {}", name));
  // The description is copied, and this copy is what the call returns.
  const qel_package::HostCall call = *found;

  auto expected = call_data_size(call.inputs);
  if (!expected) return std::unexpected(std::move(expected.error()));
  // The input must match the described length exactly, which is the largest input slice end.
  if (input.size() != *expected) {
    return invalid(fmt::format("{} expects {} bytes", call.name, *expected));
  }
  auto output_size = call_data_size(call.outputs);
  if (!output_size) return std::unexpected(std::move(output_size.error()));

  // Everything the phases will touch is checked before the first byte moves, so that a bad
  // description fails the call before the card has seen any of it.
  for (const qel_package::HostSlice& slice : call.inputs) {
    if (auto at = slice_arena_offset(storage_, pages_, slice, "missing input page"); !at) {
      return std::unexpected(std::move(at.error()));
    }
  }
  for (const qel_package::HostSlice& slice : call.outputs) {
    if (auto at = slice_arena_offset(storage_, pages_, slice, "missing output page"); !at) {
      return std::unexpected(std::move(at.error()));
    }
  }
  // This check keeps call.outputs[output - 1] in range for every phase below.
  if (const std::uint64_t last = last_output_reached(call); last > call.outputs.size()) {
    return invalid(fmt::format("host call {} has {} phases, which reach output slice {} of {}",
                               call.name, call.phases, last, call.outputs.size()));
  }

  // Outputs captured during the phases go here, and collect resumes from captured.
  streamed_output_ = StreamedOutput{.bytes = std::vector<std::uint8_t>(*output_size, 0)};
  if (auto r = write_command(call); !r) return std::unexpected(std::move(r.error()));
  QEL_INFO(kModule, "invoking streaming host exchange call", {"call", call.name},
           {"command", call.command}, {"phases", call.phases});

  // In each phase the host waits for GS2 to read 0, moves data on even phases, sets GS2 to 1, and
  // waits for 0 again. With 2 inputs and 7 phases: phase 0 copies input 0, phase 2 copies input 1,
  // phase 4 is the empty transfer, and phase 6 captures output 0.
  for (std::uint32_t phase = 0; phase < call.phases; ++phase) {
    if (auto r = device_->wait_mark(ci::kGs2, 0, kHandshakeTimeout); !r) {
      return std::unexpected(std::move(r.error()));
    }
    if (phase % 2 == 0) {
      const std::size_t transfer = phase / 2;
      if (transfer < call.inputs.size()) {
        if (auto r = copy_input_slice(storage_, pages_, call.inputs[transfer], input); !r) {
          return std::unexpected(std::move(r.error()));
        }
      } else if (transfer > call.inputs.size()) {
        const std::size_t output = transfer - call.inputs.size();
        if (auto r = capture_output_slice(*device_, storage_, pages_, call.outputs[output - 1],
                                          streamed_output_->bytes);
            !r) {
          return std::unexpected(std::move(r.error()));
        }
        ++streamed_output_->captured;
      }
      device_->fence();
    }
    if (auto r = acknowledge_device(); !r) return std::unexpected(std::move(r.error()));
    if (auto r = device_->wait_mark(ci::kGs2, 0, kHandshakeTimeout); !r) {
      // Only the second wait's timeout gets the call and phase in its text, e.g. "host call f
      // phase 3/7: ...".
      return std::unexpected(DriverError::timeout(
          fmt::format("host call {} phase {}/{}", call.name, phase, call.phases), r.error()));
    }
  }
  // The caller passes this call back to collect to gather the outputs.
  return call;
}

DriverResult<std::vector<std::uint8_t>> HostSession::collect(const qel_package::HostCall& call) {
  // Taking the streamed state out means a second collect reads every output again from the arena.
  std::optional<StreamedOutput> streamed = std::exchange(streamed_output_, std::nullopt);
  if (!streamed) return copy_output(*device_, storage_, pages_, call);
  // Slices already captured during the phases are skipped; only the rest are read now.
  for (std::size_t slice = streamed->captured; slice < call.outputs.size(); ++slice) {
    if (auto r =
            capture_output_slice(*device_, storage_, pages_, call.outputs[slice], streamed->bytes);
        !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  return std::move(streamed->bytes);
}

// At most two rounds. If the probe already reports completion, the result is Completed; otherwise
// GS2 is set to 1 without jitter and polled for up to a second until completion or a mark of 0. A
// timeout yields NotConsumed, and two rounds both taken yield Consumed.
DriverResult<FinalAcknowledgement> HostSession::acknowledge_final(
    const CompletionProbe& completed) {
  for (int round = 0; round < kFinalAcknowledgements; ++round) {
    auto reached = completed();
    if (!reached) return std::unexpected(std::move(reached.error()));
    if (*reached) return FinalAcknowledgement::Completed;
    if (auto r = device_->write_sync_mark(ci::kGs2, 1); !r) {
      return std::unexpected(std::move(r.error()));
    }
    enum class Seen { Completed, Taken, Pending };
    const auto seen = poll_until(
        *device_, kFinalAcknowledgementTimeout, kRegisterPollPeriod,
        [&]() -> DriverResult<Seen> {
          auto done = completed();
          if (!done) return std::unexpected(std::move(done.error()));
          if (*done) return Seen::Completed;
          const auto gs2 = device_->read_config(ci::kGs2);
          if (!gs2) return std::unexpected(gs2.error());
          // Only the mark half counts, as in every other wait on GS2: the upper half may carry
          // whatever the card keeps there, and comparing the whole word would make a run whose
          // tiles took the acknowledgement time out.
          return ci::host_sync_mark(*gs2) == 0 ? Seen::Taken : Seen::Pending;
        },
        [](Seen s) { return s != Seen::Pending; });
    // A probe or register failure ends the whole acknowledgement with that error.
    if (!seen) return std::unexpected(seen.error());
    if (!seen->satisfied) return FinalAcknowledgement::NotConsumed;
    if (seen->value == Seen::Completed) return FinalAcknowledgement::Completed;
  }
  return FinalAcknowledgement::Consumed;
}

}  // namespace qel_driver
