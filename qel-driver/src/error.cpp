// Messages and chain sources of DriverError.
#include "qel_driver/error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <utility>

namespace qel_driver {

namespace {

// The platform's rendering of a system error: its description, then "(os error N)".
std::string render_os_error(std::error_code code) {
  // Puts the platform's text before the raw code, so an error code of value 2 renders as its
  // description followed by "(os error 2)".
  return fmt::format("{} (os error {})", code.message(), code.value());
}

// Merges several lambdas into one callable, so std::visit below picks the lambda whose parameter
// matches the alternative payload_ holds; leaving an alternative without a lambda fails to
// compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

DriverError DriverError::io(std::string operation, std::error_code source) {
  return DriverError(Io{std::move(operation), source});
}
DriverError DriverError::invalid(std::string text) { return DriverError(Invalid{std::move(text)}); }
DriverError DriverError::timeout(std::string text) { return DriverError(Timeout{std::move(text)}); }
// Flattens the failure into text: step "boot" over an Io error reads "device timeout: boot:
// <operation>: <os text>". The failure's kind is not kept, so os_error() on the result is empty.
DriverError DriverError::timeout(std::string_view step, const DriverError& failure) {
  return timeout(fmt::format("{}: {}", step, failure.message()));
}
DriverError::DriverError(qel_package::PackageError error) : payload_(std::move(error)) {}
DriverError::DriverError(qel_elf::ElfError error) : payload_(std::move(error)) {}

// The cast requires Kind's enumerators to follow the order of payload_'s alternatives; reordering
// either one changes every kind() result.
DriverError::Kind DriverError::kind() const { return static_cast<Kind>(payload_.index()); }

std::string DriverError::message() const {
  return std::visit(
      Overloaded{
          [](const Io& e) { return e.operation + ": " + render_os_error(e.source); },
          [](const Invalid& e) { return "invalid device data: " + e.text; },
          [](const Timeout& e) { return "device timeout: " + e.text; },
          [](const qel_package::PackageError& e) { return "package error: " + e.message(); },
          [](const qel_elf::ElfError& e) { return "ELF error: " + e.message(); },
      },
      payload_);
}

// Unlike message(), gives only the underlying cause with no kind prefix; for Io that drops the
// operation name and keeps the OS text.
std::optional<std::string> DriverError::source() const {
  return std::visit(
      Overloaded{
          [](const Io& e) -> std::optional<std::string> { return render_os_error(e.source); },
          [](const Invalid&) -> std::optional<std::string> { return std::nullopt; },
          [](const Timeout&) -> std::optional<std::string> { return std::nullopt; },
          [](const qel_package::PackageError& e) -> std::optional<std::string> {
            return e.message();
          },
          [](const qel_elf::ElfError& e) -> std::optional<std::string> { return e.message(); },
      },
      payload_);
}

// Only Io carries a code; a timeout built from an Io failure reports none.
std::optional<std::error_code> DriverError::os_error() const {
  if (const auto* io = std::get_if<Io>(&payload_)) return io->source;
  return std::nullopt;
}

DriverError io_error(std::string_view operation) {
  // errno is saved before the string is built, since building it may allocate and library calls
  // may overwrite errno; call this right after the failing system call.
  const int saved = errno;
  return DriverError::io(std::string(operation), std::error_code(saved, std::system_category()));
}

}  // namespace qel_driver
