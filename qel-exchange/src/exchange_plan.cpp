// Point-to-point and multicast plan programs: the sender's delayed send and each receiver's
// source selection, timed so that the receiver listens exactly when the data passes it.
#include "qel_exchange/topology.hpp"

#include "qel_exchange/words.hpp"
#include "qel_support/check.hpp"
#include "qel_support/checked.hpp"
#include "qel_support/log.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <span>
#include <vector>

namespace qel_exchange {
namespace {

// One send carries this many words; the rest goes in a continuation.
constexpr std::uint32_t kPacketWords = format::kSend.count_minus_one.max() + 1;
constexpr std::uint32_t kLargestXpicCount = format::kXpicDelay.count.max();
constexpr std::uint32_t kMulticastPicBits = format::kPicDelay.patch.put(format::kReceivePatched);

// Fills a plan program from word 0; the words not written stay 0.
class ProgramWriter {
 public:
  void push(std::uint32_t word) { program_[size_++] = word; }
  [[nodiscard]] const PlanProgram& program() const { return program_; }

 private:
  PlanProgram program_{};
  std::size_t size_ = 0;
};

// Base word 0: patch_sender_address writes the data address in later.
[[nodiscard]] std::uint32_t send_word(std::uint32_t count_minus_one,
                                      std::uint32_t packet_direction) {
  const auto word = encode_send(count_minus_one, packet_direction, 0);
  // At most 63 words and directions 1 to 3.
  QEL_CHECK(word.has_value(), "send word is encodable", count_minus_one, packet_direction);
  return *word;
}

// Entry, an optional delay before the send, the send of `count` words split into a packet and a
// continuation, and enough trailing delay that the program lasts at least 6 cycles.
[[nodiscard]] PlanProgram sender_program(std::int32_t sender_delay, std::uint32_t count,
                                         std::uint32_t first_direction,
                                         std::uint32_t continuation_direction) {
  ProgramWriter writer;
  writer.push(kPlanEntryWord);
  if (sender_delay >= 0) writer.push(delay(static_cast<std::uint32_t>(sender_delay)));
  const std::uint32_t first_packet = std::min(count, kPacketWords);
  writer.push(send_word(first_packet - 1, first_direction));
  if (count > kPacketWords) {
    writer.push(send_off(count - kPacketWords - 1, continuation_direction, 0));
  }
  const std::int64_t trailing = 4 - std::int64_t{sender_delay} - count;
  if (trailing >= 0) writer.push(delay(static_cast<std::uint32_t>(trailing)));
  writer.push(kReturnWord);
  return writer.program();
}

// The words after a receiver's source-selecting XPIC delay; together they last
// receiver_phase + count + 57 cycles. Multicast receivers mark their PIC operand with the
// bits that patch_receiver_address also sets.
void push_receive_tail(ProgramWriter& writer, std::uint32_t count, std::uint32_t receiver_phase,
                       bool multicast) {
  const std::uint32_t pic_bits = multicast ? kMulticastPicBits : 0;
  if (multicast && count == 1) {
    writer.push(delay_pic(receiver_phase + 51, 0, 0) | pic_bits);
    writer.push(delay(5));
  } else if (count <= 51) {
    writer.push(delay_xpic(count - 1, 0, kIdleSource));
    writer.push(delay_pic(51 - count + receiver_phase, 0, 0) | pic_bits);
    writer.push(delay(count + 4));
  } else if (count == 52) {
    writer.push(delay_pic(receiver_phase + 50, 0, 0) | pic_bits);
    writer.push(delay_xpic(0, 0, kIdleSource));
    writer.push(delay(56));
  } else {
    writer.push(delay_pic(receiver_phase + 51, 0, 0) | pic_bits);
    writer.push(delay_xpic(count - 53, 0, kIdleSource));
    writer.push(delay(56));
  }
  writer.push(kReturnWord);
}

// Twice the receiver's row: rows further up the fabric take longer to settle a receive.
[[nodiscard]] std::uint32_t receiver_phase(std::uint16_t physical) {
  return (std::uint32_t{physical} >> 6) * 2;
}

// True when no tile is among `receivers` twice and the sender is not among them.
[[nodiscard]] bool holds_no_tile_twice(std::uint16_t sender,
                                       std::span<const std::uint16_t> receivers) {
  if (std::ranges::adjacent_find(receivers, std::greater_equal{}) == receivers.end()) {
    return !std::ranges::binary_search(receivers, sender);
  }
  std::vector<std::uint16_t> used(receivers.begin(), receivers.end());
  used.push_back(sender);
  std::ranges::sort(used);
  return std::ranges::adjacent_find(used) == used.end();
}

}  // namespace

ExchangeResult<Plan> Topology::point_to_point(std::uint16_t sender_logical,
                                              std::uint16_t receiver_logical,
                                              std::uint32_t count) const {
  if (auto valid = validate_count(count); !valid) return std::unexpected(valid.error());
  if (sender_logical == receiver_logical) {
    return std::unexpected(ExchangeError::duplicate_tile());
  }
  const auto sender = physical(sender_logical);
  if (!sender) return std::unexpected(sender.error());
  const auto receiver = physical(receiver_logical);
  if (!receiver) return std::unexpected(receiver.error());

  const std::uint32_t send_direction = direction(*sender, *receiver);
  const std::int32_t mux_time = time_to_mux(*sender, *receiver);
  const std::int32_t sender_delay = 111 - mux_time;
  if (sender_delay < -1 || sender_delay > static_cast<std::int32_t>(format::kDelay.count.max())) {
    return std::unexpected(ExchangeError::schedule("sender delay"));
  }

  Plan plan;
  plan.sender = sender_program(sender_delay, count, send_direction, send_direction);
  ProgramWriter receiver_words;
  receiver_words.push(1);  // the word finalize_point_receiver patches: the XPIC below
  receiver_words.push(kPlanEntryWord);
  receiver_words.push(delay_xpic(112, 0, 0));
  push_receive_tail(receiver_words, count, receiver_phase(*receiver), false);
  plan.receiver = receiver_words.program();

  QEL_DEBUG("qel_exchange", "assembled point-to-point exchange", {"sender_logical", sender_logical},
            {"receiver_logical", receiver_logical}, {"count", count});
  return plan;
}

ExchangeResult<MulticastPlan> Topology::multicast(std::uint16_t sender_logical,
                                                  std::span<const std::uint16_t> receiver_logical,
                                                  std::uint32_t count,
                                                  std::uint32_t schedule_offset) const {
  if (auto valid = validate_count(count); !valid) return std::unexpected(valid.error());
  const auto source = physical(sender_logical);
  if (!source) return std::unexpected(source.error());
  if (receiver_logical.empty()) return std::unexpected(ExchangeError::receiver_set());

  // A repeated receiver, the sender among the receivers and an unknown tile all fail alike, so
  // the set is checked whole: the sender and the receivers hold no tile twice. Compilers list
  // the receivers ascending, which shows the receivers distinct without a sorted copy.
  if (!holds_no_tile_twice(sender_logical, receiver_logical)) {
    return std::unexpected(ExchangeError::receiver_set());
  }
  struct Receiver {
    std::uint16_t physical;
    std::int32_t mux_time;
  };
  std::vector<Receiver> receivers;
  receivers.reserve(receiver_logical.size());
  std::int32_t minimum_mux = std::numeric_limits<std::int32_t>::max();
  for (const std::uint16_t logical : receiver_logical) {
    const auto receiver = physical(logical);
    if (!receiver) return std::unexpected(ExchangeError::receiver_set());
    const std::int32_t mux_time = time_to_mux(*source, *receiver);
    receivers.push_back(Receiver{*receiver, mux_time});
    minimum_mux = std::min(minimum_mux, mux_time);
  }
  const auto natural_start = static_cast<std::uint32_t>(std::max(-minimum_mux, 0));
  const auto start_cycle = qel_support::checked_add(natural_start, schedule_offset);
  if (!start_cycle || *start_cycle > kLargestXpicCount) {
    return std::unexpected(ExchangeError::schedule("multicast start cycle"));
  }
  const std::int32_t sender_delay = static_cast<std::int32_t>(*start_cycle) - 1;

  MulticastPlan plan;
  // A lone receiver gets its first packet routed towards it; the continuation always goes out
  // in both directions.
  const std::uint32_t send_direction =
      receivers.size() == 1 ? direction(*source, receivers.front().physical) : 3;
  plan.sender = sender_program(sender_delay, count, send_direction, 3);
  plan.receivers.reserve(receivers.size());
  for (const Receiver& receiver : receivers) {
    const std::int32_t receive_cycle = receiver.mux_time + static_cast<std::int32_t>(*start_cycle);
    if (receive_cycle < 0 || receive_cycle > static_cast<std::int32_t>(kLargestXpicCount)) {
      return std::unexpected(ExchangeError::schedule("multicast receive cycle"));
    }
    ProgramWriter writer;
    writer.push(kPlanEntryWord);
    writer.push(delay_xpic(static_cast<std::uint32_t>(receive_cycle), 0, *source));
    push_receive_tail(writer, count, receiver_phase(receiver.physical), true);
    plan.receivers.push_back(writer.program());
  }

  QEL_DEBUG("qel_exchange", "assembled multicast exchange", {"sender_logical", sender_logical},
            {"receiver_logical", fmt::format("[{}]", fmt::join(receiver_logical, ", "))},
            {"count", count}, {"schedule_offset", schedule_offset});
  return plan;
}

}  // namespace qel_exchange
