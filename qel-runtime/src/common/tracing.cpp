/*
 * Builds a log subscriber from environment variables and installs it as the process's global
 * subscriber.
 */
#include "qel_runtime/tracing.hpp"

#include "qel_support/environment.hpp"

namespace qel_runtime {

std::shared_ptr<qel_support::log::Subscriber> subscriber_from_environment() {
  using namespace qel_support::log;
  std::optional<Filter> filter;
  // A set QEL_LOG replaces the default info filter with its parsed text.
  if (const auto text = qel_support::env_text("QEL_LOG")) filter = Filter::parse(*text);
  const auto format_text = qel_support::env_text("QEL_LOG_FORMAT");
  // Only the exact text json selects JSON output; any other value, or an unset variable, gives
  // text.
  const Format format = format_text == "json" ? Format::Json : Format::Text;
  const auto no_color = qel_support::raw_env("NO_COLOR");
  // Color stays on when NO_COLOR is unset or set to an empty value; any other value turns it off.
  const bool color = !no_color || no_color->empty();
  return std::make_shared<Subscriber>(filter ? std::move(*filter) : Filter::info(), format, color);
}

void init_tracing() { (void)qel_support::log::install_global(subscriber_from_environment()); }

}  // namespace qel_runtime
