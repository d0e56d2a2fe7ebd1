// Structured event logging: events with a level, a module, a message and typed fields, written
// to standard output as text lines or JSON lines.
//
//   QEL_INFO("qel_elf", "kernel cache hit", {"key", key}, {"path", path});
//
// The module selects the filter directive and is never printed. Fields are only built when
// the event passes the filter, so a filtered-out event costs one filter lookup.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qel_support::log {

// Ordered from most to least verbose; a filter at level L passes L and everything after it.
enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

[[nodiscard]] std::string_view level_name(Level level);  // "TRACE", "DEBUG", "INFO", ...

using Value = std::variant<std::int64_t, std::uint64_t, double, bool, std::string>;

struct Field {
  std::string name;
  Value value;

  template <typename T>
  Field(std::string_view field_name, T&& v)
      : name(field_name), value(to_value(std::forward<T>(v))) {}

 private:
  template <typename T>
  static Value to_value(T&& v) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::same_as<U, bool>) {
      return v;
    } else if constexpr (std::signed_integral<U>) {
      return static_cast<std::int64_t>(v);
    } else if constexpr (std::unsigned_integral<U>) {
      return static_cast<std::uint64_t>(v);
    } else if constexpr (std::floating_point<U>) {
      return static_cast<double>(v);
    } else {
      static_assert(std::convertible_to<T, std::string_view>, "unsupported log field type");
      return std::string(std::string_view(v));
    }
  }
};

struct Event {
  Level level;
  std::string_view module;
  std::string_view message;
  std::span<const Field> fields;
};

// Comma-separated directives, each a level or module=level (trace, debug, info, warn, error,
// off, in any case). The last bare level applies to modules that no directive names; without
// one those modules are silent. The longest module prefix that matches wins.
class Filter {
 public:
  [[nodiscard]] static std::optional<Filter> parse(std::string_view text);
  [[nodiscard]] static Filter info();

  [[nodiscard]] bool enabled(Level level, std::string_view module) const;

 private:
  static constexpr int kOff = 5;  // one past Level::Error

  struct Directive {
    std::string module;
    int threshold;  // the least severe Level that passes, or kOff
  };
  int default_threshold_ = kOff;
  std::vector<Directive> directives_;
};

enum class Format { Text, Json };

using Timestamp = std::chrono::system_clock::time_point;

// "2026-12-12T13:21:27.123456Z"
[[nodiscard]] std::string format_timestamp(Timestamp time);
[[nodiscard]] std::string format_text(const Event& event, Timestamp time, bool color);
[[nodiscard]] std::string format_json(const Event& event, Timestamp time);

// Where formatted lines go; each call receives one whole line including its newline.
using Sink = std::function<void(std::string_view line)>;

class Subscriber {
 public:
  Subscriber(Filter filter, Format format, bool color, Sink sink = {});

  [[nodiscard]] bool enabled(Level level, std::string_view module) const {
    return filter_.enabled(level, module);
  }
  void write(const Event& event) const;

 private:
  Filter filter_;
  Format format_;
  bool color_;
  Sink sink_;  // empty: standard output
};

// Installs the process-wide subscriber; returns false and changes nothing if one is installed.
bool install_global(std::shared_ptr<const Subscriber> subscriber);

// Replaces the subscriber for the current thread while the guard lives (for tests).
class ScopedSubscriber {
 public:
  explicit ScopedSubscriber(std::shared_ptr<const Subscriber> subscriber);
  ~ScopedSubscriber();
  ScopedSubscriber(const ScopedSubscriber&) = delete;
  ScopedSubscriber& operator=(const ScopedSubscriber&) = delete;

 private:
  std::shared_ptr<const Subscriber> previous_;
};

[[nodiscard]] bool enabled(Level level, std::string_view module);
void emit(Level level, std::string_view module, std::string_view message,
          std::initializer_list<Field> fields);
// For events whose fields are chosen at run time (some only present with a value).
void emit_fields(Level level, std::string_view module, std::string_view message,
                 std::span<const Field> fields);

}  // namespace qel_support::log

#define QEL_EVENT(LEVEL, MODULE, MESSAGE, ...)                               \
  do {                                                                       \
    if (::qel_support::log::enabled((LEVEL), (MODULE))) {                    \
      ::qel_support::log::emit((LEVEL), (MODULE), (MESSAGE), {__VA_ARGS__}); \
    }                                                                        \
  } while (false)

#define QEL_TRACE(MODULE, MESSAGE, ...) \
  QEL_EVENT(::qel_support::log::Level::Trace, MODULE, MESSAGE __VA_OPT__(, ) __VA_ARGS__)
#define QEL_DEBUG(MODULE, MESSAGE, ...) \
  QEL_EVENT(::qel_support::log::Level::Debug, MODULE, MESSAGE __VA_OPT__(, ) __VA_ARGS__)
#define QEL_INFO(MODULE, MESSAGE, ...) \
  QEL_EVENT(::qel_support::log::Level::Info, MODULE, MESSAGE __VA_OPT__(, ) __VA_ARGS__)
