/*
 * Tests qel_support's logging: the text and JSON line formats against one fixed timestamp, the
 * parsing and matching of filter directives, and dispatch through a Subscriber installed with
 * ScopedSubscriber. The dispatch tests check that fields of filtered-out events are never
 * evaluated. They also check that lines written from several threads each arrive whole.
 */
#include "qel_support/log.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace qel_support::log {
namespace {

using namespace std::chrono_literals;

// 2026-12-12T13:21:27.012345Z
const Timestamp kTime =
    std::chrono::sys_days{std::chrono::year{2026} / 12 / 12} + 13h + 21min + 27s + 12345us;

TEST(LogFormat, TextLines) {
  // There is one field of each kind (unsigned, string, signed and bool), and each is printed as
  // key=value after the message.
  const Field fields[] = {{"tile", 7u}, {"address", "0x4c000"}, {"delta", -3}, {"ok", true}};
  const Event event{Level::Info, "qel_elf", "kernel cache hit", fields};
  // The level is padded to five characters, hence two spaces before INFO and one before DEBUG. The
  // module name does not appear in text lines.
  EXPECT_EQ(format_text(event, kTime, false),
            "2026-12-12T13:21:27.012345Z  INFO kernel cache hit tile=7 address=0x4c000 "
            "delta=-3 ok=true\n");
  EXPECT_EQ(format_text(Event{Level::Debug, "m", "plain", {}}, kTime, false),
            "2026-12-12T13:21:27.012345Z DEBUG plain\n");
  // With colour on, the timestamp is dim, TRACE is magenta, and each field key is italic with a
  // dim equals sign; each span ends with a reset.
  EXPECT_EQ(format_text(Event{Level::Trace, "m", "t", std::span(fields, 1)}, kTime, true),
            "\x1b[2m2026-12-12T13:21:27.012345Z\x1b[0m \x1b[35mTRACE\x1b[0m t "
            "\x1b[3mtile\x1b[0m\x1b[2m=\x1b[0m7\n");
}

TEST(LogFormat, JsonLinesKeepKeyOrderAndFieldTypes) {
  const Field fields[] = {{"zeta", 1u}, {"alpha", "0x58000"}, {"ratio", 0.5}, {"neg", -2}};
  const std::string line =
      format_json(Event{Level::Info, "qel_runtime", "packaged", fields}, kTime);
  // There must be exactly one newline, at the end, so each record is a single line.
  ASSERT_TRUE(line.ends_with("\n"));
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  // ordered_json keeps keys in the order they were written, which the next checks compare; plain
  // nlohmann::json would sort them.
  const auto record = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields"}));
  EXPECT_EQ(record["timestamp"], "2026-12-12T13:21:27.012345Z");
  EXPECT_EQ(record["level"], "INFO");
  std::vector<std::string> field_keys;
  for (const auto& item : record["fields"].items()) field_keys.push_back(item.key());
  // message comes first, then the fields in the order given, not sorted, so zeta comes before
  // alpha.
  EXPECT_EQ(field_keys, (std::vector<std::string>{"message", "zeta", "alpha", "ratio", "neg"}));
  EXPECT_EQ(record["fields"]["message"], "packaged");
  // Field types carry through: 1u stays unsigned, 0.5 stays a float and the hex address stays a
  // string.
  EXPECT_TRUE(record["fields"]["zeta"].is_number_unsigned());
  EXPECT_TRUE(record["fields"]["alpha"].is_string());
  EXPECT_TRUE(record["fields"]["ratio"].is_number_float());
  EXPECT_EQ(record["fields"]["neg"], -2);
}

TEST(LogFilter, Directives) {
  struct Case {
    std::string filter;
    Level level;
    std::string module;
    bool enabled;
  };
  // A bare level is the default, and module=level overrides it for that module. Modules that are
  // not named, with no default, are off. Level names match in any case, and qel=trace also reaches
  // qel_elf, but for qel_runtime its own directive decides.
  const Case cases[] = {
      {"info", Level::Info, "qel_elf", true},
      {"info", Level::Debug, "qel_elf", false},
      {"DEBUG", Level::Debug, "qel_elf", true},
      {"qel_runtime=debug", Level::Debug, "qel_runtime", true},
      {"qel_runtime=debug", Level::Info, "qel_elf", false},
      {"qel_runtime=debug,info", Level::Debug, "qel_elf", false},
      {"qel_runtime=debug,info", Level::Info, "qel_elf", true},
      {"qel_runtime=debug,info", Level::Debug, "qel_runtime", true},
      {"qel=trace,qel_runtime=info", Level::Debug, "qel_runtime", false},
      {"qel=trace,qel_runtime=info", Level::Trace, "qel_elf", true},
      {"trace,qel_driver=off", Level::Info, "qel_driver", false},
      {"off", Level::Info, "qel_elf", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter + " " + c.module);
    const auto filter = Filter::parse(c.filter);
    ASSERT_TRUE(filter.has_value());
    EXPECT_EQ(filter->enabled(c.level, c.module), c.enabled);
  }
}

TEST(LogFilter, MalformedFiltersDoNotParse) {
  // Each of these is refused: empty or separator-only text, unknown level names, a directive with
  // no module before =, and a module name containing a space.
  for (const char* text : {"", " , ", "verbose", "qel_runtime=loud", "=debug", "a b=info"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Filter::parse(text).has_value());
  }
}

TEST(LogDispatch, FilteredEventsBuildNoFields) {
  std::vector<std::string> lines;
  // Only qel_runtime is enabled, at Debug and above.
  auto subscriber =
      std::make_shared<Subscriber>(*Filter::parse("qel_runtime=debug"), Format::Text, false,
                                   [&lines](std::string_view line) { lines.emplace_back(line); });
  ScopedSubscriber guard(subscriber);
  int built = 0;
  // This counts evaluations. The field of a filtered-out event must never be built.
  auto field = [&built] {
    ++built;
    return 1;
  };
  QEL_DEBUG("qel_elf", "skipped", {"n", field()});
  QEL_DEBUG("qel_runtime", "kept", {"n", field()});
  QEL_INFO("qel_runtime", "bare");
  // Only the kept event built its field; the skipped event never called field().
  EXPECT_EQ(built, 1);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" DEBUG kept n=1\n"));
  EXPECT_TRUE(lines[1].ends_with("  INFO bare\n"));
}

TEST(LogDispatch, LinesFromManyThreadsNeverInterleave) {
  std::string all;
  // One Info-level JSON subscriber is shared by all eight threads.
  auto subscriber = std::make_shared<Subscriber>(Filter::info(), Format::Json, false,
                                                 [&all](std::string_view line) {
                                                   // Written piecewise so that unserialised writers
                                                   // would visibly interleave.
                                                   for (char c : line) all.push_back(c);
                                                 });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([subscriber, t] {
      // Each thread makes its own guard inside the thread body, and the guard ends with that
      // thread's loop.
      ScopedSubscriber guard(subscriber);
      for (int i = 0; i < 200; ++i) QEL_INFO("m", "event", {"thread", t}, {"i", i});
    });
  }
  for (auto& thread : threads) thread.join();
  std::size_t count = 0;
  std::size_t start = 0;
  // The output is split at newlines, and every piece must be a complete JSON document. 8 threads ·
  // 200 events = 1600 lines, so no line was lost or merged.
  while (start < all.size()) {
    const auto end = all.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(nlohmann::json::accept(all.substr(start, end - start)));
    start = end + 1;
    ++count;
  }
  EXPECT_EQ(count, 1600u);
}

}  // namespace
}  // namespace qel_support::log
