/*
 * Implements structured logging. A Filter parsed from a directive list decides which levels and
 * modules pass, a Subscriber formats each event as a text or JSON line and writes it to its sink
 * or to stdout, and emit hands events to the current subscriber. The current subscriber is the
 * thread's scoped one if one is set, otherwise the process-wide one installed once. One mutex
 * shared by all subscribers keeps each line whole, and emit does not consult the filter; only
 * enabled() does.
 */
#include "qel_support/log.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

namespace qel_support::log {
namespace {

// The least severe level a directive passes; "off" is one past the most severe.
std::optional<int> parse_threshold(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // A threshold is the name's index here, which Filter::enabled compares with the level's integer
  // value; matching ignores case, so "WARN" gives 3 and "off" gives 5.
  static constexpr std::string_view kNames[] = {"trace", "debug", "info", "warn", "error", "off"};
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    if (lower == kNames[i]) return static_cast<int>(i);
  }
  return std::nullopt;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

// A module name must be non-empty and use only letters, digits, '_', ':' and '-'.
bool valid_module(std::string_view module) {
  return !module.empty() && std::ranges::all_of(module, [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-';
  });
}

// Gives one ANSI colour escape per level; a value outside the enumerators gets none.
std::string_view level_color(Level level) {
  switch (level) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Error:
      return "\x1b[31m";
  }
  return "";
}

// Booleans print as true or false and strings print unquoted; every other alternative goes through
// fmt.
void append_value(std::string& out, const Value& value) {
  std::visit(
      [&out](const auto& v) {
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::same_as<V, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::same_as<V, std::string>) {
          out += v;
        } else {
          fmt::format_to(std::back_inserter(out), "{}", v);
        }
      },
      value);
}

nlohmann::ordered_json json_value(const Value& value) {
  return std::visit([](const auto& v) { return nlohmann::ordered_json(v); }, value);
}

// Serialises whole lines so that events from packaging's workers never interleave.
std::mutex& output_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The global subscriber is installed once and lives until exit, so readers need no reference
// count: every event check is one atomic load.
std::atomic<const Subscriber*> global_subscriber{nullptr};

// This is per thread: a scoped subscriber affects only the thread that set it, and other threads
// fall back to the global one.
thread_local std::shared_ptr<const Subscriber> scoped_subscriber;

const Subscriber* current() {
  if (scoped_subscriber) return scoped_subscriber.get();
  return global_subscriber.load(std::memory_order_acquire);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "";
}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  bool any = false;
  while (true) {
    const auto comma = text.find(',');
    // Empty pieces, as in "info,,warn", are skipped. A bare level sets the default, with the last
    // one winning, and any malformed piece rejects the whole text. For example, "info, pack=debug"
    // gives default 2 and a directive for pack at 1.
    const std::string_view directive = trim(text.substr(0, comma));
    if (!directive.empty()) {
      any = true;
      const auto equals = directive.find('=');
      if (equals == std::string_view::npos) {
        const auto threshold = parse_threshold(directive);
        if (!threshold) return std::nullopt;
        filter.default_threshold_ = *threshold;
      } else {
        const std::string_view module = trim(directive.substr(0, equals));
        const auto threshold = parse_threshold(trim(directive.substr(equals + 1)));
        if (!valid_module(module) || !threshold) return std::nullopt;
        filter.directives_.push_back({std::string(module), *threshold});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Text with no directive at all, such as "" or " , ", is rejected rather than turned into a
  // filter.
  if (!any) return std::nullopt;
  return filter;
}

Filter Filter::info() {
  Filter filter;
  filter.default_threshold_ = static_cast<int>(Level::Info);
  return filter;
}

// The most specific directive is the longest module that is a plain prefix of the given module.
// With pack=debug and pack::tile=trace, module pack::tile::io uses trace; when nothing matches,
// the default threshold applies.
bool Filter::enabled(Level level, std::string_view module) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    // A later directive for the same module overrides an earlier one.
    if (module.starts_with(d.module) &&
        (best == nullptr || d.module.size() >= best->module.size())) {
      best = &d;
    }
  }
  const int threshold = best != nullptr ? best->threshold : default_threshold_;
  return static_cast<int>(level) >= threshold;
}

std::string format_timestamp(Timestamp time) {
  const auto micros = std::chrono::floor<std::chrono::microseconds>(time);
  const auto seconds = std::chrono::floor<std::chrono::seconds>(micros);
  // Floors the time to microseconds and prints the fraction as six digits, so 1.5 s past a minute
  // gives :01.500000Z.
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06d}Z", seconds, (micros - seconds).count());
}

std::string format_text(const Event& event, Timestamp time, bool color) {
  std::string out;
  const std::string_view reset = color ? "\x1b[0m" : "";
  const std::string_view dim = color ? "\x1b[2m" : "";
  const std::string_view italic = color ? "\x1b[3m" : "";
  // The level name is right-aligned in five columns so that messages line up; fields follow as
  // space-separated name=value pairs, with the name in italic and '=' dimmed.
  fmt::format_to(std::back_inserter(out), "{}{}{} {}{:>5}{} {}", dim, format_timestamp(time), reset,
                 color ? level_color(event.level) : "", level_name(event.level), reset,
                 event.message);
  for (const Field& field : event.fields) {
    fmt::format_to(std::back_inserter(out), " {}{}{}{}={}", italic, field.name, reset, dim, reset);
    append_value(out, field.value);
  }
  out += '\n';
  return out;
}

std::string format_json(const Event& event, Timestamp time) {
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  fields["message"] = std::string(event.message);
  // A field that repeats a name overwrites the earlier value in place and keeps its position.
  for (const Field& field : event.fields) fields[field.name] = json_value(field.value);
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["timestamp"] = format_timestamp(time);
  record["level"] = std::string(level_name(event.level));
  record["fields"] = std::move(fields);
  // Replacement keeps a line writable even when a field carries bytes that are not UTF-8.
  return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

Subscriber::Subscriber(Filter filter, Format format, bool color, Sink sink)
    : filter_(std::move(filter)), format_(format), color_(color), sink_(std::move(sink)) {}

void Subscriber::write(const Event& event) const {
  // The line is formatted before the lock is taken, so workers wait only for the write itself; the
  // sink is called while the lock is held.
  const auto now = std::chrono::system_clock::now();
  const std::string line =
      format_ == Format::Json ? format_json(event, now) : format_text(event, now, color_);
  std::lock_guard lock(output_mutex());
  if (sink_) {
    sink_(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

bool install_global(std::shared_ptr<const Subscriber> subscriber) {
  static std::mutex install_mutex;
  // The installed subscriber is held here until exit, so the raw pointer in global_subscriber
  // stays valid; a second install returns false and drops its argument.
  static std::shared_ptr<const Subscriber> installed;
  std::lock_guard lock(install_mutex);
  if (installed) return false;
  installed = std::move(subscriber);
  // The release store pairs with the acquire load in current(), so a reader that sees the pointer
  // also sees a fully built subscriber.
  global_subscriber.store(installed.get(), std::memory_order_release);
  return true;
}

ScopedSubscriber::ScopedSubscriber(std::shared_ptr<const Subscriber> subscriber)
    : previous_(std::exchange(scoped_subscriber, std::move(subscriber))) {}

ScopedSubscriber::~ScopedSubscriber() { scoped_subscriber = std::move(previous_); }

bool enabled(Level level, std::string_view module) {
  const Subscriber* subscriber = current();
  return subscriber != nullptr && subscriber->enabled(level, module);
}

void emit(Level level, std::string_view module, std::string_view message,
          std::initializer_list<Field> fields) {
  const Subscriber* subscriber = current();
  if (subscriber == nullptr) return;
  subscriber->write(
      Event{level, module, message, std::span<const Field>(fields.begin(), fields.size())});
}

void emit_fields(Level level, std::string_view module, std::string_view message,
                 std::span<const Field> fields) {
  const Subscriber* subscriber = current();
  if (subscriber == nullptr) return;
  subscriber->write(Event{level, module, message, fields});
}

}  // namespace qel_support::log
