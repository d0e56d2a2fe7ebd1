// Test fixtures of the driver tests: a card model registered under a name of its own and opened
// through the driver, and the records of the events the driver logged.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "qel_driver/device.hpp"
#include "qel_standin/card/sim_card.hpp"
#include "qel_support_testing/captured_log.hpp"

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

// The whole records (level, fields) of the captured events whose message is `message`.
inline std::vector<nlohmann::json> records_named(const qel_support_testing::CapturedLog& log,
                                                 std::string_view message) {
  std::vector<nlohmann::json> found;
  for (nlohmann::json& record : log.records()) {
    if (record["fields"]["message"] == message) found.push_back(std::move(record));
  }
  return found;
}

}  // namespace qel_driver::testing
