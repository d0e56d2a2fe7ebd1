// Fuzzes the log filter parser. A parsed filter must order levels by threshold, let the last
// bare level govern modules that no directive names, and let the longest matching module
// prefix govern the others; appending a directive probes each rule.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "qel_support/log.hpp"

namespace {

using qel_support::log::Filter;
using qel_support::log::Level;

constexpr Level kLevels[] = {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error};
constexpr std::string_view kThresholdNames[] = {"trace", "DEBUG", "Info", "warn", "error", "off"};

// No directive module can be a prefix of this: modules are non-empty and hold no control bytes.
constexpr std::string_view kUnnamedModule = "\x01unnamed";

bool passes(Level level, std::size_t threshold) {
  return static_cast<std::size_t>(level) >= threshold;
}

// Levels are ordered: whatever passes at one level passes at every more severe level.
void check_ordered(const Filter& filter, std::string_view module) {
  bool passed = false;
  for (Level level : kLevels) {
    const bool enabled = filter.enabled(level, module);
    QEL_FUZZ_CHECK(!passed || enabled);
    passed = enabled;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t threshold = data[0] % std::size(kThresholdNames);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::optional<Filter> filter = Filter::parse(text);
  if (!filter) {
    // Whatever made the text unparseable still does with a valid directive after it.
    QEL_FUZZ_CHECK(!Filter::parse(std::string(text) + ",info").has_value() ||
                   text.find_first_not_of(" \t\n\v\f\r,") == std::string_view::npos);
    return 0;
  }
  for (std::string_view module : {kUnnamedModule, std::string_view("qel_runtime"),
                                  std::string_view("qel_mlp_e2e"), std::string_view("q"), text}) {
    check_ordered(*filter, module);
  }

  // Empty directives and blanks around commas change nothing.
  const std::optional<Filter> padded = Filter::parse(" ,\t" + std::string(text) + " ,, ");
  QEL_FUZZ_CHECK(padded.has_value());
  for (Level level : kLevels) {
    for (std::string_view module : {kUnnamedModule, std::string_view("qel_runtime"), text}) {
      QEL_FUZZ_CHECK(padded->enabled(level, module) == filter->enabled(level, module));
    }
  }

  // A bare level at the end governs every module that no directive names.
  const std::string name(kThresholdNames[threshold]);
  const std::optional<Filter> with_default = Filter::parse(std::string(text) + "," + name);
  QEL_FUZZ_CHECK(with_default.has_value());
  for (Level level : kLevels) {
    QEL_FUZZ_CHECK(with_default->enabled(level, kUnnamedModule) == passes(level, threshold));
  }

  // A module directive longer than any text before it is the longest prefix of its own
  // sub-modules, and leaves modules outside it as they were.
  const std::string own_module = "fuzz_" + std::string(text.size(), 'm');
  const std::optional<Filter> with_module =
      Filter::parse(std::string(text) + "," + own_module + "=" + name);
  QEL_FUZZ_CHECK(with_module.has_value());
  for (Level level : kLevels) {
    QEL_FUZZ_CHECK(with_module->enabled(level, own_module + "::inner") == passes(level, threshold));
    QEL_FUZZ_CHECK(with_module->enabled(level, "qel_runtime") ==
                   filter->enabled(level, "qel_runtime"));
    QEL_FUZZ_CHECK(with_module->enabled(level, kUnnamedModule) ==
                   filter->enabled(level, kUnnamedModule));
  }
  return 0;
}
