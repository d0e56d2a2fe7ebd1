// Small schedule pieces for the exchange and tile-program lowering tests: allocations and
// transfers built in one line, and a capture of the compiler's log events as JSON.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qel_compiler/schedule.hpp"
#include "qel_support/log.hpp"

namespace qel_compiler::testing {

inline constexpr std::uint32_t kStaging = 0x50000;

inline Allocation home(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address,
                       std::uint32_t size = 64) {
  return Allocation{TensorId{tensor}, tile, address, size, 0, kForever, AllocationKind::Home{}};
}

// A receive area of exchange phase `phase`, live from that phase until the next one, unless
// the lifetime is given.
inline Allocation staging(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address,
                          std::uint64_t phase, std::uint32_t size = 64) {
  return Allocation{TensorId{tensor}, tile, address, size, phase, phase + 1,
                    AllocationKind::ExchangeStaging{phase}};
}
inline Allocation staging(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address,
                          std::uint64_t phase, std::uint64_t live_from, std::uint64_t live_until) {
  return Allocation{TensorId{tensor}, tile, address, 64, live_from, live_until,
                    AllocationKind::ExchangeStaging{phase}};
}

inline Transfer transfer(std::uint16_t source, std::uint16_t destination, std::uint64_t tensor,
                         std::uint32_t bytes = 64) {
  return Transfer{source, destination, TensorId{tensor}, bytes};
}

// Collects the events of `module` at DEBUG and above while it lives, one JSON object each.
class CapturedEvents {
 public:
  explicit CapturedEvents(std::string_view module = "qel_compiler")
      : guard_(std::make_shared<const qel_support::log::Subscriber>(
            *qel_support::log::Filter::parse(std::string(module) + "=debug"),
            qel_support::log::Format::Json, false,
            [this](std::string_view line) { events_.push_back(nlohmann::json::parse(line)); })) {}

  // The fields of every event with this message, in emission order.
  [[nodiscard]] std::vector<nlohmann::json> fields_of(std::string_view message) const {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& e : events_) {
      if (e["fields"]["message"] == message) out.push_back(e["fields"]);
    }
    return out;
  }

 private:
  std::vector<nlohmann::json> events_;
  qel_support::log::ScopedSubscriber guard_;
};

}  // namespace qel_compiler::testing
