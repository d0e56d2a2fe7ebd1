// A capture of the log for tests: every event that passes a filter, kept as the line the
// subscriber wrote and, for JSON lines, as the parsed record.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qel_support/log.hpp"

namespace qel_support_testing {

// Collects the events that pass `filter` (a QEL_LOG directive list) while it lives.
class CapturedLog {
 public:
  explicit CapturedLog(std::string_view filter,
                       qel_support::log::Format format = qel_support::log::Format::Json);
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // The lines as written, in emission order.
  [[nodiscard]] const std::vector<std::string>& lines() const { return lines_; }
  // Every line parsed as a JSON record; JSON format only.
  [[nodiscard]] std::vector<nlohmann::json> records() const;
  // The `fields` of every record whose message is `message`, in emission order.
  [[nodiscard]] std::vector<nlohmann::json> fields_of(std::string_view message) const;
  // The message of every record, in emission order.
  [[nodiscard]] std::vector<std::string> messages() const;

  // Forgets what was captured so far; the capture goes on.
  void clear() { lines_.clear(); }

 private:
  std::vector<std::string> lines_;
  qel_support::log::ScopedSubscriber guard_;
};

}  // namespace qel_support_testing
