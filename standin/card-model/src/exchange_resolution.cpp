// Exchange resolution: scan every row, match selections with sends through a hash keyed by
// sender and cycle, then move the payloads in one pass over the step's reads and writes sorted
// by time.
#include "qel_standin/card/exchange_resolution.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>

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

void move_payloads(std::span<const ExchangeParticipant> participants, const StepEvents& events,
                   std::span<const Delivery> deliveries) {
  // Each delivered send is read once into its own piece of one buffer.
  constexpr std::uint64_t kUnread = ~std::uint64_t{0};
  std::vector<std::uint64_t> buffer_offset(events.sends.size(), kUnread);
  std::vector<Access> accesses;
  accesses.reserve(deliveries.size() * 2);
  std::uint64_t buffer_bytes = 0;
  for (std::uint32_t d = 0; d < deliveries.size(); ++d) {
    const Delivery& delivery = deliveries[d];
    accesses.push_back({delivery.written_at, false, d});
    if (buffer_offset[delivery.send] == kUnread) {
      buffer_offset[delivery.send] = buffer_bytes;
      buffer_bytes += std::uint64_t{events.sends[delivery.send].words} * 4;
      accesses.push_back({events.sends[delivery.send].cycle, true, delivery.send});
    }
  }
  std::ranges::sort(accesses);

  std::vector<std::uint8_t> buffer(buffer_bytes);
  for (const Access& access : accesses) {
    if (access.is_read) {
      const ScannedSend& send = events.sends[access.item];
      // The source range was checked when the delivery was accepted.
      const bool read = participants[send.tile].memory->read(
          send.source_address,
          std::span(buffer).subspan(buffer_offset[access.item], std::size_t{send.words} * 4));
      QEL_CHECK(read, "accepted send reads its source", send.tile, send.source_address, send.words);
    } else {
      const Delivery& delivery = deliveries[access.item];
      const ScannedSend& send = events.sends[delivery.send];
      // Inside the receive window, checked when the delivery was accepted.
      const bool written = participants[delivery.receiver].memory->write(
          delivery.address,
          std::span(buffer).subspan(buffer_offset[delivery.send], std::size_t{send.words} * 4));
      QEL_CHECK(written, "accepted delivery writes its receive window", delivery.receiver,
                delivery.address, send.words);
    }
  }
}

}  // namespace

std::vector<ExchangeFault> resolve_exchange_step(std::span<const ExchangeParticipant> participants,
                                                 const qel_exchange::Topology& topology) {
  FaultList faults(participants.size());

  // 1. Scan every row.
  StepEvents events;
  std::unordered_map<std::uint16_t, std::uint32_t> participant_of;
  std::vector<bool> malformed(participants.size(), false);
  bool any_malformed = false;
  for (std::uint32_t i = 0; i < participants.size(); ++i) {
    const ExchangeParticipant& p = participants[i];
    participant_of.emplace(p.physical_tile, i);
    if (const auto fault = scan_exchange_row(*p.memory, p.physical_tile, p.sync_address, i,
                                             topology.tile_count(), events)) {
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
  for (const ScannedSelect& select : events.selects) {
    const std::uint16_t receiver = participants[select.tile].physical_tile;
    const auto sender = participant_of.find(select.sender_physical);
    // The sender's own fault already explains why nothing, or too little, comes.
    const bool sender_sound = sender == participant_of.end() || !malformed[sender->second];
    const bool receiver_sound = !malformed[select.tile];
    const std::int64_t send_cycle =
        select.cycle - qel_exchange::time_to_mux(select.sender_physical, receiver);
    const auto found =
        send_cycle < 0 ? send_at.end() : send_at.find(send_key(select.sender_physical, send_cycle));
    if (found == send_at.end()) {
      if (sender_sound) faults.add(select.tile, FaultCode::ExchangeError, select.xpic_address);
      continue;
    }
    heard[found->second] = true;
    const ScannedSend& send = events.sends[found->second];
    const std::uint32_t bytes = send.words * 4;
    if (sender_sound) {
      // Data cut off by the receiver's next selection, or a second sender on its multiplexer.
      if (select.next_change && *select.next_change < select.cycle + send.words) {
        faults.add(select.tile, FaultCode::ExchangeError, select.xpic_address);
        continue;
      }
      // The last word lands at the end of its cycle; the receiver's row must still be running.
      // A malformed row has no end: its fault comes before its return word anyway.
      const std::int64_t landed = select.cycle + send.words;
      if (receiver_sound && landed > select.row_end) {
        faults.add(select.tile, FaultCode::ExchangeError, select.return_address);
        continue;
      }
      if (std::uint64_t{select.receive_address} + bytes >
          qel_support::tile_memory::kReceiveWindowEnd) {
        faults.add(select.tile, FaultCode::InvalidExchangeConfiguration, select.pic_address);
        continue;
      }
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
    deliveries.push_back({found->second, select.tile, select.receive_address,
                          std::max(send.cycle, select.cycle) + send.words});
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
