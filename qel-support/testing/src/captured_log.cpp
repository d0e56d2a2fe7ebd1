// The log capture for tests: a subscriber that appends each line to the capture.
#include "qel_support_testing/captured_log.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace qel_support_testing {

namespace log = qel_support::log;

namespace {

std::shared_ptr<const log::Subscriber> appending_to(std::vector<std::string>& lines,
                                                    std::string_view filter, log::Format format) {
  auto parsed = log::Filter::parse(filter);
  if (!parsed) {
    // A bad filter is a mistake in the test itself; stop where it is made.
    std::fprintf(stderr, "captured log: bad filter %.*s\n", static_cast<int>(filter.size()),
                 filter.data());
    std::abort();
  }
  return std::make_shared<const log::Subscriber>(
      std::move(*parsed), format, false,
      [&lines](std::string_view line) { lines.emplace_back(line); });
}

}  // namespace

CapturedLog::CapturedLog(std::string_view filter, log::Format format)
    : guard_(appending_to(lines_, filter, format)) {}

std::vector<nlohmann::json> CapturedLog::records() const {
  std::vector<nlohmann::json> out;
  out.reserve(lines_.size());
  for (const std::string& line : lines_) out.push_back(nlohmann::json::parse(line));
  return out;
}

std::vector<nlohmann::json> CapturedLog::fields_of(std::string_view message) const {
  std::vector<nlohmann::json> out;
  for (nlohmann::json& record : records()) {
    if (record["fields"]["message"] == message) out.push_back(std::move(record["fields"]));
  }
  return out;
}

std::vector<std::string> CapturedLog::messages() const {
  std::vector<std::string> out;
  for (const nlohmann::json& record : records()) {
    out.push_back(record["fields"]["message"].get<std::string>());
  }
  return out;
}

}  // namespace qel_support_testing
