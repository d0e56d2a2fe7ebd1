// Test fixtures of the driver tests: a card model registered under a name of its own and opened
// through the driver, and the events the driver logs while a test runs.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "qel_driver/device.hpp"
#include "qel_standin/card/sim_card.hpp"
#include "qel_support/log.hpp"

namespace qel_driver::testing {

inline constexpr const char* kSimPath = "sim:driver-test";

// A card prepared before the driver opens it, and the device opened on it (not initialised).
struct SimDevice {
  std::shared_ptr<qel_standin::card::SimCard> card = std::make_shared<qel_standin::card::SimCard>();
  qel_standin::card::SimCardRegistration registration{"driver-test", card};
  Device device = Device::open(kSimPath).value();

  [[nodiscard]] qel_standin::card::HostTrace& trace() { return card->trace(); }
  [[nodiscard]] std::uint32_t peek(std::uint32_t offset) { return card->registers().peek(offset); }
};

// Every event of any level, as parsed JSON records, while the capture lives.
class CapturedEvents {
 public:
  CapturedEvents()
      : guard_(std::make_shared<qel_support::log::Subscriber>(
            qel_support::log::Filter::parse("trace").value(), qel_support::log::Format::Json, false,
            [this](std::string_view line) { lines_.emplace_back(line); })) {}

  // The records whose message is `message`.
  [[nodiscard]] std::vector<nlohmann::json> named(std::string_view message) const {
    std::vector<nlohmann::json> found;
    for (const std::string& line : lines_) {
      auto record = nlohmann::json::parse(line);
      if (record["fields"]["message"] == message) found.push_back(record);
    }
    return found;
  }

 private:
  std::vector<std::string> lines_;
  qel_support::log::ScopedSubscriber guard_;
};

}  // namespace qel_driver::testing
