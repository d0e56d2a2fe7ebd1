// The host's side of a running application's host exchange: every host page of the package in
// one pinned arena, attached to the card in the package's order, the start-up rendezvous,
// streamed calls whose phases move in lockstep with the card through GS2, and the final
// acknowledgements after a run's last call. Output slices that no phase captured stay in the
// pages until the call is collected. Each host write of a synchronisation register in the
// rendezvous and the calls may be preceded by a seeded random delay (write jitter).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "qel_driver/device.hpp"
#include "qel_driver/host_buffer.hpp"
#include "qel_package/application.hpp"

namespace qel_driver {

// Where one host page lies in the arena.
struct HostPageRange {
  std::size_t offset = 0;
  std::size_t size = 0;  // as the package declares it
  friend bool operator==(const HostPageRange&, const HostPageRange&) = default;
};

using HostPages = std::map<std::uint32_t, HostPageRange>;

// The delay before each host synchronisation write: uniform from 0 to `max_delay`, repeatable by
// seed.
struct HostWriteJitter {
  std::mt19937_64 rng;
  std::chrono::nanoseconds max_delay;  // never zero
};

// What the card made of the final acknowledgements.
enum class FinalAcknowledgement {
  Completed,    // the application had ended, before an acknowledgement or while one was pending
  Consumed,     // the card took every acknowledgement
  NotConsumed,  // the card left one in GS2 past its deadline
};

// Whether the application on the card has reached its end; an error ends the caller's wait.
using CompletionProbe = std::function<DriverResult<bool>()>;

class HostSession {
 public:
  // Lays out the arena; touches no register.
  [[nodiscard]] static DriverResult<HostSession> create(Device& device,
                                                        qel_package::HostExchange protocol);

  HostSession(HostSession&& other) noexcept;
  HostSession& operator=(HostSession&&) = delete;
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;
  // Detaches the attached pages, newest first; the arena is unmapped after them.
  ~HostSession();

  // A zero `max_delay` removes the jitter.
  void set_write_jitter(std::uint64_t seed, std::chrono::nanoseconds max_delay);
  // The start-up rendezvous, which attaches the pages.
  [[nodiscard]] DriverResult<void> start();
  // Attaches the pages in attach order; a failing attachment detaches what it attached.
  [[nodiscard]] DriverResult<void> attach();
  // The jitter delay, then 1 into GS2.
  [[nodiscard]] DriverResult<void> acknowledge_device();
  void delay_host_write();
  [[nodiscard]] DriverResult<void> write_command(const qel_package::HostCall& call);
  // Streams the named call with `input`; returns the call for collect().
  [[nodiscard]] DriverResult<qel_package::HostCall> invoke_streaming_deferred(
      std::string_view name, std::span<const std::uint8_t> input);
  // The call's output bytes: what its phases captured, completed from the pages.
  [[nodiscard]] DriverResult<std::vector<std::uint8_t>> collect(const qel_package::HostCall& call);
  // After the last call of a run: up to two marks of 1 into GS2, without jitter, each to be
  // taken by the card (its mark half reading 0) within 1 s. Asks `completed` before each mark
  // and at each poll, and ends as soon as it says yes: a card already at its end gets no mark.
  [[nodiscard]] DriverResult<FinalAcknowledgement> acknowledge_final(
      const CompletionProbe& completed);

  [[nodiscard]] const HostPages& pages() const { return pages_; }
  [[nodiscard]] std::span<const std::uint32_t> attached_pages() const { return attached_pages_; }
  [[nodiscard]] const HostBuffer& storage() const { return storage_; }
  [[nodiscard]] HostBuffer& storage() { return storage_; }

 private:
  struct StreamedOutput {
    std::vector<std::uint8_t> bytes;
    std::size_t captured = 0;  // output slices captured so far, in order
  };

  HostSession(Device& device, qel_package::HostExchange protocol, HostBuffer storage,
              HostPages pages)
      : device_(&device),
        protocol_(std::move(protocol)),
        storage_(std::move(storage)),
        pages_(std::move(pages)) {}

  void detach_attached_pages();

  Device* device_;  // borrowed; null once moved from
  qel_package::HostExchange protocol_;
  HostBuffer storage_;
  HostPages pages_;
  std::vector<std::uint32_t> attached_pages_;
  std::optional<HostWriteJitter> write_jitter_;
  std::optional<StreamedOutput> streamed_output_;
};

// A slice's bytes between the call's byte string and the arena. Each checks that both ranges
// lie inside their page, the arena and the byte string before it copies anything.
[[nodiscard]] DriverResult<void> copy_input_slice(HostBuffer& storage, const HostPages& pages,
                                                  const qel_package::HostSlice& slice,
                                                  std::span<const std::uint8_t> input);
// Fences (through the device's port) before it reads what the card wrote.
[[nodiscard]] DriverResult<void> capture_output_slice(Device& device, const HostBuffer& storage,
                                                      const HostPages& pages,
                                                      const qel_package::HostSlice& slice,
                                                      std::span<std::uint8_t> output);
// Every output slice of the call, read from the arena.
[[nodiscard]] DriverResult<std::vector<std::uint8_t>> copy_output(
    Device& device, const HostBuffer& storage, const HostPages& pages,
    const qel_package::HostCall& call);

}  // namespace qel_driver
