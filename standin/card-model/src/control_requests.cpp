// The card model's device node: answers and protocol checks of each control request.
#include "qel_standin/card/control_requests.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "qel_driver/card_interface.hpp"

namespace qel_standin::card {

namespace ci = qel_driver::card_interface;

namespace {

// The argument records live in the host's memory; the node copies them as the kernel driver
// would, by the size its code expects.
template <typename Record>
Record copy_from_host(std::uint64_t address) {
  // The host address is used as a pointer in this process, so the record must be readable here.
  // Exactly sizeof(Record) bytes are copied.
  Record record;
  std::memcpy(&record, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(address)),
              sizeof record);
  return record;
}

template <typename Record>
void copy_to_host(std::uint64_t address, const Record& record) {
  std::memcpy(reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), &record,
              sizeof record);
}

// This uses the system-call convention: -1 with errno set.
int fail(int error) {
  errno = error;
  return -1;
}

// The requests whose argument is the address of a record.
bool takes_record(std::uint64_t request) {
  // Only these three requests dereference their argument. The others use it as a plain value;
  // detach, for example, takes the buffer index itself.
  return request == ci::kIcuMailbox || request == ci::kSetSecondaryQelId ||
         request == ci::kAttachHostBuffer;
}

}  // namespace

// Only references are kept, so the trace, faults and registers must outlive this object.
ControlRequests::ControlRequests(HostTrace& trace, const InjectedFaults& faults,
                                 CardRegisters& registers)
    : trace_(trace), faults_(faults), registers_(registers) {}

int ControlRequests::answer(std::uint64_t request, std::uint64_t argument) {
  std::uint64_t traced = argument;
  int result = 0;
  // An injected failure replaces apply entirely. No checks run and no state changes. errno is set
  // only when the injected result is negative.
  if (faults_.failing_request && faults_.failing_request->request == request) {
    result = faults_.failing_request->result;
    if (result < 0) errno = faults_.failing_request->error;
  } else {
    result = apply(request, argument, traced);
  }
  // Recording may change errno, so it is saved and restored. The caller then sees the errno that
  // the request itself produced.
  const int saved = errno;
  trace_.record(
      {.kind = HostAction::Kind::Request, .code = request, .value = traced, .result = result});
  errno = saved;
  return result;
}

// traced starts as the argument. Requests that take a record overwrite it with a value from that
// record, so the trace shows contents rather than an address.
int ControlRequests::apply(std::uint64_t request, std::uint64_t argument, std::uint64_t& traced) {
  // A request before attach is reported but still carried out.
  if (request != ci::kAttachQel && !attached_) {
    trace_.violation(fmt::format("request 0x{:x} before the card was attached", request));
  }
  // The kernel driver's copy of the record would fault.
  if (takes_record(request) && argument == 0) {
    trace_.violation(fmt::format("request 0x{:x} without its argument record", request));
    return fail(EFAULT);
  }
  switch (request) {
    case ci::kAttachQel:
      attached_ = true;
      return 0;
    case ci::kSetQelId:
      id_set_ = true;
      return 0;
    case ci::kStopMonitoring:
      monitoring_ = false;
      return 0;
    case ci::kIcuMailbox:
      return icu_mailbox(argument, traced);
    case ci::kStartMonitoring:
      // Both ordering checks here only report, so monitoring starts and the reset is noted anyway.
      if (!icu_reset_) trace_.violation("monitoring started before the ICU reset");
      monitoring_ = true;
      return 0;
    case ci::kAccumulateErrors:
      errors_accumulated_ = true;
      return 0;
    case ci::kNotifyReset:
      if (!icu_reset_) trace_.violation("reset notified before the ICU reset");
      reset_notified_ = true;
      return 0;
    case ci::kSetSecondaryQelId: {
      // The request declares an 8-byte record: that is what the node copies.
      traced = copy_from_host<qel_driver::SecondaryQelId>(argument);
      // A nonzero ID is reported, but the step still counts as done.
      if (traced != 0) {
        trace_.violation(fmt::format("secondary QEL ID 0x{:x} is not zero", traced));
      }
      secondary_id_set_ = true;
      return 0;
    }
    case ci::kAttachHostBuffer:
      return attach_host_buffer(argument, traced);
    case ci::kDetachHostBuffer:
      return detach_host_buffer(argument);
    case ci::kDetachAllHostBuffers:
      buffers_.clear();
      return 0;
    // An unknown request gets ENOTTY and changes no state.
    default:
      trace_.violation(fmt::format("unknown request 0x{:x}", request));
      return fail(ENOTTY);
  }
}

int ControlRequests::icu_mailbox(std::uint64_t argument, std::uint64_t& traced) {
  const auto record = copy_from_host<qel_driver::MailboxArgument>(argument);
  // If either message pointer is null, the call fails with EFAULT before anything is read or
  // written.
  if (record.sent == 0 || record.received == 0) {
    trace_.violation("ICU mailbox transaction without its messages");
    return fail(EFAULT);
  }
  std::array<std::uint32_t, ci::kMailboxWords> sent{};
  // kMailboxWords words are read from the sent message, and the same number are always written
  // back to the received buffer.
  std::memcpy(sent.data(), reinterpret_cast<const void*>(static_cast<std::uintptr_t>(record.sent)),
              sizeof sent);
  traced = sent[0];
  if (monitoring_) trace_.violation("ICU mailbox transaction while monitoring runs");
  std::array<std::uint32_t, ci::kMailboxWords> reply{};
  // Only the reset request is recognized. Any other first word is reported and gets an all-zero
  // reply.
  if (sent[0] == ci::kIcuResetRequest) {
    icu_reset_ = true;
    // The ICU echoes the message's tag and reports success in the low half.
    reply[0] = ci::kMailboxTag.put(ci::mailbox_tag(sent[0]));
  } else {
    trace_.violation(fmt::format("unexpected ICU mailbox word 0x{:x}", sent[0]));
  }
  // The injected reply word overrides word 0 in both cases, after the normal reply has been built.
  if (faults_.mailbox_reply_word0) reply[0] = *faults_.mailbox_reply_word0;
  copy_to_host(record.received, reply);
  return 0;
}

int ControlRequests::attach_host_buffer(std::uint64_t argument, std::uint64_t& traced) {
  const auto data = copy_from_host<qel_driver::AttachBufferData>(argument);
  traced = data.index;
  // The setup flag is consumed before the other checks, so a failing attach still uses up the
  // setup write.
  if (!registers_.take_host_buffer_setup()) {
    trace_.violation(fmt::format("host buffer {} attached without writing {} to 0x{:x} first",
                                 data.index, ci::kHostBufferSetupValue, ci::kHostBufferSetup));
  }
  if (data.size == 0 || data.address == 0) {
    trace_.violation(fmt::format("host buffer {} attached without memory", data.index));
    return fail(EINVAL);
  }
  // On a second attach of the same index, the first buffer is kept and the call fails with EBUSY.
  if (buffers_.contains(data.index)) {
    trace_.violation(fmt::format("host buffer {} attached twice", data.index));
    return fail(EBUSY);
  }
  buffers_.emplace(data.index, Buffer{data.address, data.size});
  return 0;
}

int ControlRequests::detach_host_buffer(std::uint64_t index) {
  // The argument is the index itself. Values above UINT32_MAX cannot match a 32-bit key, and erase
  // returning 0 means the index was not attached.
  if (index > UINT32_MAX || buffers_.erase(static_cast<std::uint32_t>(index)) == 0) {
    trace_.violation(fmt::format("host buffer {} detached but not attached", index));
    return fail(EINVAL);
  }
  return 0;
}

std::optional<std::span<std::uint8_t>> ControlRequests::attached_buffer(std::uint32_t index) const {
  const auto found = buffers_.find(index);
  if (found == buffers_.end()) return std::nullopt;
  // The span views host memory at the address given to attach; it stays valid only while the host
  // keeps that memory.
  return std::span<std::uint8_t>(
      reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(found->second.address)),
      found->second.size);
}

std::vector<std::span<std::uint8_t>> ControlRequests::attached_buffers() const {
  std::vector<std::span<std::uint8_t>> out;
  out.reserve(buffers_.size());
  // Each index comes from buffers_ itself, so attached_buffer always finds it. The order follows
  // the map's iteration order.
  for (const auto& [index, buffer] : buffers_) out.push_back(*attached_buffer(index));
  return out;
}

bool ControlRequests::initialized() const {
  // Every bring-up step must have been seen. kStopMonitoring clears monitoring_, which makes this
  // false again.
  return attached_ && id_set_ && icu_reset_ && monitoring_ && errors_accumulated_ &&
         reset_notified_ && secondary_id_set_;
}

}  // namespace qel_standin::card
