/*
 * Tests how the runtime builds its log subscriber from the environment. The filter comes from
 * QEL_LOG, JSON output from QEL_LOG_FORMAT, and colour is controlled by NO_COLOR. A second
 * init_tracing must not replace the subscriber installed by the first. LogEnvironment holds one
 * ScopedEnv per variable, so each case can set them and they are restored when the test ends.
 * emit_info installs a subscriber for the current thread and returns the captured standard output.
 */
#include "qel_runtime/tracing.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qel_support_testing/scoped_env.hpp"

namespace {

using qel_support::log::Level;

// In each field, nullptr means the variable is unset.
struct EnvCase {
  const char* log;     // QEL_LOG, nullptr: unset
  const char* format;  // QEL_LOG_FORMAT
  const char* no_color;
};

// The variables of the log setup, set per case and restored when the test ends.
class LogEnvironment {
 public:
  // All three variables are set on every call, so a value from an earlier case never carries into
  // the next.
  void apply(const EnvCase& c) const {
    log_.set(c.log);
    format_.set(c.format);
    no_color_.set(c.no_color);
  }

 private:
  qel_support_testing::ScopedEnv log_{"QEL_LOG", nullptr};
  qel_support_testing::ScopedEnv format_{"QEL_LOG_FORMAT", nullptr};
  qel_support_testing::ScopedEnv no_color_{"NO_COLOR", nullptr};
};

// Emits one INFO event through the subscriber and returns what reached standard output.
std::string emit_info(std::shared_ptr<qel_support::log::Subscriber> subscriber) {
  qel_support::log::ScopedSubscriber guard(std::move(subscriber));
  testing::internal::CaptureStdout();
  QEL_INFO("qel_mlp_e2e", "hello", {"n", 1});
  return testing::internal::GetCapturedStdout();
}

// An unset or unparseable QEL_LOG falls back to info. A lone "qel_runtime=debug" has no bare
// level, so other modules such as qel_elf stay silent until ",info" adds a default.
TEST(Tracing, FilterComesFromQelLogOrFallsBackToInfo) {
  const LogEnvironment env;
  struct Case {
    const char* log;
    bool debug_runtime;
    bool info_elf;
  };
  const Case cases[] = {
      {nullptr, false, true},
      {"not a filter", false, true},
      {"\xff", false, true},
      {"debug", true, true},
      {"qel_runtime=debug", true, false},
      {"qel_runtime=debug,info", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log == nullptr ? "(unset)" : c.log);
    env.apply({c.log, nullptr, "1"});
    const auto subscriber = qel_runtime::subscriber_from_environment();
    EXPECT_EQ(subscriber->enabled(Level::Debug, "qel_runtime"), c.debug_runtime);
    EXPECT_EQ(subscriber->enabled(Level::Info, "qel_elf"), c.info_elf);
  }
}

// Only lowercase "json" with no whitespace selects JSON. Escape sequences appear when NO_COLOR is
// unset or empty, not when it is "1".
TEST(Tracing, JsonOnlyForTheExactWordAndColourUnlessNoColor) {
  const LogEnvironment env;
  struct Case {
    EnvCase env;
    bool json;
    bool color;
  };
  const Case cases[] = {
      {{nullptr, "json", "1"}, true, false},   {{nullptr, "JSON", "1"}, false, false},
      {{nullptr, "json ", "1"}, false, false}, {{nullptr, nullptr, nullptr}, false, true},
      {{nullptr, nullptr, ""}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.env.format ? c.env.format : "(unset)") + "/" +
                 (c.env.no_color ? c.env.no_color : "(unset)"));
    env.apply(c.env);
    const std::string out = emit_info(qel_runtime::subscriber_from_environment());
    // accept succeeds only if the whole captured output parses as one JSON value.
    EXPECT_EQ(nlohmann::json::accept(out), c.json) << out;
    EXPECT_EQ(out.find("\x1b[") != std::string::npos, c.color) << out;
  }
}

TEST(Tracing, SecondInitLeavesTheFirstSubscriber) {
  const LogEnvironment env;
  env.apply({nullptr, "json", "1"});
  qel_runtime::init_tracing();
  env.apply({nullptr, nullptr, "1"});
  qel_runtime::init_tracing();
  // No ScopedSubscriber is active here, so the event goes through the global subscriber.
  testing::internal::CaptureStdout();
  QEL_INFO("qel_mlp_e2e", "after second init");
  const std::string out = testing::internal::GetCapturedStdout();
  // parse throws if the output is a text line, which would mean the second init replaced the JSON
  // subscriber.
  const auto record = nlohmann::json::parse(out);
  EXPECT_EQ(record["fields"]["message"], "after second init");
  env.apply({nullptr, nullptr, nullptr});
}

}  // namespace
