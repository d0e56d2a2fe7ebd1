// Exchange resolution: scan every row, match selections with sends through a hash keyed by
// sender and cycle, then move the payloads: receiver by receiver on the worker pool when no read
// of the step can see one of its writes, else in one pass over its reads and writes sorted by
// time.
#include "qel_standin/card/exchange_resolution.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

#include "qel_exchange/topology.hpp"
#include "qel_support/check.hpp"
#include "qel_support/tile_memory_map.hpp"
#include "row_scan.hpp"

namespace qel_standin::card {
namespace {

// The earliest fault of each participant: a tile stops at the first word that fails.
class FaultList {
 public:
  explicit FaultList(std::size_t participants) : faults_(participants) {}

  void add(std::uint32_t tile, FaultCode code, std::uint32_t pc) {
    auto& fault = faults_[tile];
    if (!fault || pc < fault->pc) fault = Fault{.code = code, .pc = pc};
  }

  [[nodiscard]] std::vector<ExchangeFault> by_tile(
      std::span<const ExchangeParticipant> participants) const {
    std::vector<ExchangeFault> out;
    for (std::size_t i = 0; i < faults_.size(); ++i) {
      if (faults_[i]) out.push_back({participants[i].physical_tile, *faults_[i]});
    }
    std::ranges::sort(out, {}, &ExchangeFault::physical_tile);
    return out;
  }

 private:
  std::vector<std::optional<Fault>> faults_;
};

// Cycles stay far below 2^40 (65536 words of at most 2^19 cycles each), so a sender and a cycle
// pack into one key.
[[nodiscard]] std::uint64_t send_key(std::uint16_t physical, std::int64_t cycle) {
  return std::uint64_t{physical} << 40 | static_cast<std::uint64_t>(cycle);
}

// Cycles from a word passing the receive multiplexer to the cycle it lands in tile memory: a
// fixed part, and two cycles for each row that the receiver lies above row 0.
constexpr std::int64_t kLandingLatency = 52;

[[nodiscard]] std::int64_t landing_latency(std::uint16_t receiver) {
  return kLandingLatency + 2 * std::int64_t{receiver >> 6};
}

struct Delivery {
  std::uint32_t send = 0;      // index into the step's sends
  std::uint32_t receiver = 0;  // participant
  std::uint32_t address = 0;
  std::int64_t written_at = 0;
};

// Reads and writes of the step in the order the fabric performs them.
struct Access {
  std::int64_t cycle = 0;
  bool is_read = false;    // writes first at equal cycles
  std::uint32_t item = 0;  // a send for a read, a delivery for a write
  friend auto operator<=>(const Access&, const Access&) = default;
};

// The deliveries grouped by receiver: receiver p's are order[begin[p]] .. order[begin[p + 1] - 1],
// in the order the fabric writes them (by cycle, then as the step found them).
struct ByReceiver {
  std::vector<std::uint32_t> begin;
  std::vector<std::uint32_t> order;

  [[nodiscard]] std::span<const std::uint32_t> of(std::uint32_t receiver) const {
    return std::span(order).subspan(begin[receiver], begin[receiver + 1] - begin[receiver]);
  }
};

ByReceiver group_by_receiver(std::size_t participants, std::span<const Delivery> deliveries) {
  ByReceiver out;
  out.begin.assign(participants + 1, 0);
  for (const Delivery& delivery : deliveries) ++out.begin[delivery.receiver + 1];
  for (std::size_t p = 0; p < participants; ++p) out.begin[p + 1] += out.begin[p];
  out.order.resize(deliveries.size());
  std::vector<std::uint32_t> next(out.begin.begin(), out.begin.end() - 1);
  for (std::uint32_t d = 0; d < deliveries.size(); ++d) {
    out.order[next[deliveries[d].receiver]++] = d;
  }
  for (std::uint32_t p = 0; p < participants; ++p) {
    const auto run = std::span(out.order).subspan(out.begin[p], out.begin[p + 1] - out.begin[p]);
    std::ranges::stable_sort(run, {}, [&](std::uint32_t d) { return deliveries[d].written_at; });
  }
  return out;
}

[[nodiscard]] bool overlap(std::uint32_t a, std::uint64_t a_bytes, std::uint32_t b,
                           std::uint64_t b_bytes) {
  return a < b + b_bytes && b < a + a_bytes;
}

// Whether a delivered send reads bytes of its tile that a delivery of the same step writes.
// Only then can a read have to see what an earlier slot delivered (a forward), or a write land
// in what a later read takes; otherwise every read takes what the step found in memory, and the
// writes to one receiver are ordered among themselves only.
bool reads_meet_writes(const StepEvents& events, std::span<const Delivery> deliveries,
                       const ByReceiver& by_receiver) {
  std::vector<bool> looked(events.sends.size(), false);
  for (const Delivery& delivery : deliveries) {
    if (looked[delivery.send]) continue;
    looked[delivery.send] = true;
    const ScannedSend& send = events.sends[delivery.send];
    const std::uint64_t bytes = std::uint64_t{send.words} * 4;
    for (const std::uint32_t w : by_receiver.of(send.tile)) {
      const Delivery& write = deliveries[w];
      if (overlap(send.source_address, bytes, write.address,
                  std::uint64_t{events.sends[write.send].words} * 4)) {
        return true;
      }
    }
  }
  return false;
}

// Each delivered send is read once into its own piece of one buffer; `offsets` gets where.
std::vector<std::uint8_t> buffer_for(const StepEvents& events, std::span<const Delivery> deliveries,
                                     std::vector<std::uint64_t>& offsets) {
  constexpr std::uint64_t kUnread = ~std::uint64_t{0};
  offsets.assign(events.sends.size(), kUnread);
  std::uint64_t bytes = 0;
  for (const Delivery& delivery : deliveries) {
    if (offsets[delivery.send] != kUnread) continue;
    offsets[delivery.send] = bytes;
    bytes += std::uint64_t{events.sends[delivery.send].words} * 4;
  }
  return std::vector<std::uint8_t>(bytes);
}

void read_send(std::span<const ExchangeParticipant> participants, const ScannedSend& send,
               std::span<std::uint8_t> to) {
  // The source range was checked when the delivery was accepted.
  const bool read = participants[send.tile].memory->read(send.source_address, to);
  QEL_CHECK(read, "accepted send reads its source", send.tile, send.source_address, send.words);
}

void write_delivery(std::span<const ExchangeParticipant> participants, const Delivery& delivery,
                    std::span<const std::uint8_t> from) {
  // Inside the receive window, checked when the delivery was accepted.
  const bool written = participants[delivery.receiver].memory->write(delivery.address, from);
  QEL_CHECK(written, "accepted delivery writes its receive window", delivery.receiver,
            delivery.address, from.size());
}

// Every read and write of the step in the order the fabric performs them.
void move_in_time_order(std::span<const ExchangeParticipant> participants, const StepEvents& events,
                        std::span<const Delivery> deliveries) {
  std::vector<std::uint64_t> offset;
  std::vector<std::uint8_t> buffer = buffer_for(events, deliveries, offset);
  std::vector<Access> accesses;
  accesses.reserve(deliveries.size() * 2);
  std::vector<bool> read(events.sends.size(), false);
  for (std::uint32_t d = 0; d < deliveries.size(); ++d) {
    const Delivery& delivery = deliveries[d];
    accesses.push_back({delivery.written_at, false, d});
    if (!read[delivery.send]) {
      read[delivery.send] = true;
      accesses.push_back({events.sends[delivery.send].cycle, true, delivery.send});
    }
  }
  std::ranges::sort(accesses);
  for (const Access& access : accesses) {
    const std::uint32_t send = access.is_read ? access.item : deliveries[access.item].send;
    const auto piece =
        std::span(buffer).subspan(offset[send], std::size_t{events.sends[send].words} * 4);
    if (access.is_read) {
      read_send(participants, events.sends[send], piece);
    } else {
      write_delivery(participants, deliveries[access.item], piece);
    }
  }
}

// Rows scanned one after the other by one worker.
constexpr std::size_t kRowsPerRun = 32;
// Steps with fewer deliveries move their payloads on the calling thread.
constexpr std::size_t kPoolDeliveries = 64;

void move_payloads(std::span<const ExchangeParticipant> participants, const StepEvents& events,
                   std::span<const Delivery> deliveries) {
  const ByReceiver by_receiver = group_by_receiver(participants.size(), deliveries);
  if (reads_meet_writes(events, deliveries, by_receiver)) {
    move_in_time_order(participants, events, deliveries);
    return;
  }
  // No read sees a write of the step: all reads first, then each receiver's writes in their
  // order. Receivers own their memories, so they take their writes side by side, with the same
  // bytes landing wherever the pool puts them.
  std::vector<std::uint64_t> offset;
  std::vector<std::uint8_t> buffer = buffer_for(events, deliveries, offset);
  std::vector<bool> read(events.sends.size(), false);
  for (const Delivery& delivery : deliveries) {
    if (read[delivery.send]) continue;
    read[delivery.send] = true;
    const ScannedSend& send = events.sends[delivery.send];
    read_send(participants, send,
              std::span(buffer).subspan(offset[delivery.send], std::size_t{send.words} * 4));
  }
  const auto receivers = static_cast<long long>(participants.size());
#pragma omp parallel for schedule(dynamic, 8) if (deliveries.size() >= kPoolDeliveries)
  for (long long p = 0; p < receivers; ++p) {
    for (const std::uint32_t d : by_receiver.of(static_cast<std::uint32_t>(p))) {
      const Delivery& delivery = deliveries[d];
      write_delivery(
          participants, delivery,
          std::span<const std::uint8_t>(buffer).subspan(
              offset[delivery.send], std::size_t{events.sends[delivery.send].words} * 4));
    }
  }
}

}  // namespace

std::vector<ExchangeFault> resolve_exchange_step(std::span<const ExchangeParticipant> participants,
                                                 const qel_exchange::Topology& topology) {
  FaultList faults(participants.size());

  // 1. Scan every row. Rows are read from their own tiles only, so runs of participants are
  // scanned side by side, each into events of its own, and the runs' events joined in
  // participant order, as one scan after the other would list them. The runs are cut the same
  // way whatever the number of workers.
  const std::size_t runs = (participants.size() + kRowsPerRun - 1) / kRowsPerRun;
  std::vector<StepEvents> run_events(runs);
  std::vector<std::optional<Fault>> row_faults(participants.size());
  const auto run_count = static_cast<long long>(runs);
#pragma omp parallel for schedule(dynamic, 1) if (run_count > 1)
  for (long long r = 0; r < run_count; ++r) {
    const auto run = static_cast<std::size_t>(r);
    const std::size_t end = std::min(participants.size(), (run + 1) * kRowsPerRun);
    for (std::size_t i = run * kRowsPerRun; i < end; ++i) {
      const ExchangeParticipant& p = participants[i];
      row_faults[i] =
          scan_exchange_row(*p.memory, p.physical_tile, p.sync_address,
                            static_cast<std::uint32_t>(i), topology.tile_count(), run_events[run]);
    }
  }
  StepEvents events;
  if (runs == 1) {
    events = std::move(run_events.front());
  } else {
    std::size_t sends = 0;
    std::size_t selects = 0;
    for (const StepEvents& run : run_events) {
      sends += run.sends.size();
      selects += run.selects.size();
    }
    events.sends.reserve(sends);
    events.selects.reserve(selects);
    for (const StepEvents& run : run_events) {
      events.sends.insert(events.sends.end(), run.sends.begin(), run.sends.end());
      events.selects.insert(events.selects.end(), run.selects.begin(), run.selects.end());
    }
  }
  // Participants by physical tile number; the first one of a number stands for it.
  constexpr std::uint32_t kNoParticipant = ~std::uint32_t{0};
  std::uint16_t top = 0;
  for (const ExchangeParticipant& p : participants) top = std::max(top, p.physical_tile);
  std::vector<std::uint32_t> participant_of(std::size_t{top} + 1, kNoParticipant);
  std::vector<bool> malformed(participants.size(), false);
  bool any_malformed = false;
  for (std::uint32_t i = 0; i < participants.size(); ++i) {
    auto& of = participant_of[participants[i].physical_tile];
    if (of == kNoParticipant) of = i;
    if (const auto& fault = row_faults[i]) {
      faults.add(i, fault->code, fault->pc);
      malformed[i] = any_malformed = true;
    }
  }

  // 2. Sends by sender and starting cycle.
  std::unordered_map<std::uint64_t, std::uint32_t> send_at;
  send_at.reserve(events.sends.size());
  for (std::uint32_t s = 0; s < events.sends.size(); ++s) {
    const ScannedSend& send = events.sends[s];
    send_at.emplace(send_key(participants[send.tile].physical_tile, send.cycle), s);
  }

  // 3. Each selection finds the send it listens to. A malformed row took part up to its fault:
  // its earlier words are checked too, since a tile reports the first word that broke a rule of
  // either kind, but it moves no data.
  std::vector<bool> heard(events.sends.size(), false);
  std::vector<Delivery> deliveries;
  deliveries.reserve(events.selects.size());
  // A tile's selects come one after the other, in row order: the cycle by which the words of
  // the tile's previous receive have all landed, if it heard a send.
  std::uint32_t previous_tile = kNoParticipant;
  std::optional<std::int64_t> previous_landed;
  for (const ScannedSelect& select : events.selects) {
    if (select.tile != previous_tile) {
      previous_tile = select.tile;
      previous_landed.reset();
    }
    const std::uint16_t receiver = participants[select.tile].physical_tile;
    const std::uint32_t sender = select.sender_physical < participant_of.size()
                                     ? participant_of[select.sender_physical]
                                     : kNoParticipant;
    // The sender's own fault already explains why nothing, or too little, comes.
    const bool sender_sound = sender == kNoParticipant || !malformed[sender];
    const bool receiver_sound = !malformed[select.tile];
    const std::int64_t send_cycle =
        select.cycle - qel_exchange::time_to_mux(select.sender_physical, receiver);
    const auto found =
        send_cycle < 0 ? send_at.end() : send_at.find(send_key(select.sender_physical, send_cycle));
    if (found == send_at.end()) {
      if (sender_sound) faults.add(select.tile, FaultCode::ExchangeError, select.xpic_address);
      previous_landed.reset();
      continue;
    }
    heard[found->second] = true;
    const ScannedSend& send = events.sends[found->second];
    const std::uint32_t bytes = send.words * 4;
    // Word i lands in cycle first_landing + i; all have landed at the end of the last one's.
    const std::int64_t first_landing = select.cycle + landing_latency(receiver);
    const std::int64_t landed = first_landing + send.words;
    // How many words a malformed sender's stream holds says nothing about the receiver.
    const std::optional<std::int64_t> before = std::exchange(
        previous_landed, sender_sound ? std::optional(landed) : std::optional<std::int64_t>());
    if (sender_sound) {
      bool refused = false;
      const auto refuse = [&](FaultCode code, std::uint32_t pc) {
        faults.add(select.tile, code, pc);
        refused = true;
      };
      // Data cut off by the receiver's next selection, or a second sender on its multiplexer.
      if (select.next_change && *select.next_change < select.cycle + send.words) {
        refuse(FaultCode::ExchangeError, select.xpic_address);
      }
      if (std::uint64_t{select.receive_address} + bytes >
          qel_support::tile_memory::kReceiveWindowEnd) {
        refuse(FaultCode::InvalidExchangeConfiguration, select.pic_address);
      }
      // The address binds too late for the first words, or so early that the previous
      // receive's last words land at it.
      if (select.pic_effect > first_landing || (before && select.pic_effect < *before)) {
        refuse(FaultCode::ExchangeError, select.pic_address);
      }
      // The last word lands at the end of its cycle; the receiver's row must still be running.
      // A malformed row has no end: its fault comes before its return word anyway.
      if (receiver_sound && landed > select.row_end) {
        refuse(FaultCode::ExchangeError, select.return_address);
      }
      if (refused) continue;
    }
    const std::uint32_t routes =
        1u << 3 | 1u << qel_exchange::direction(select.sender_physical, receiver);
    if ((send.directions & ~routes) != 0) {
      faults.add(send.tile, FaultCode::ExchangeError, send.word_address);
      continue;
    }
    if (!participants[send.tile].memory->contains(send.source_address, bytes)) {
      faults.add(send.tile, FaultCode::InvalidMemoryAddress, send.word_address);
      continue;
    }
    if (!sender_sound || !receiver_sound) continue;
    // Every pair of the card's tiles puts at least 18 cycles between a word leaving its sender
    // and landing, so the payload is read before it is written.
    QEL_CHECK(landed > send.cycle + send.words, "a delivery lands after its send", send.cycle,
              landed);
    deliveries.push_back({found->second, select.tile, select.receive_address, landed});
  }

  // 4. A send that no one hears, unless a malformed row hid who would have.
  if (!any_malformed) {
    for (std::uint32_t s = 0; s < events.sends.size(); ++s) {
      if (!heard[s]) {
        faults.add(events.sends[s].tile, FaultCode::ExchangeError, events.sends[s].word_address);
      }
    }
  }

  // 5. The data, in time order.
  move_payloads(participants, events, deliveries);
  return faults.by_tile(participants);
}

}  // namespace qel_standin::card
